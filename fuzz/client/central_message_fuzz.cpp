// The Steam link's reading of the central service's messages: any text gives
// one message kind; a ticket request always has an id and a secure flag of
// 0 or 1, and reads the same when its fields are written back as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "steam/messages.h"

using namespace quarnel::steam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Message m = parse_message(text);
    auto* req = std::get_if<msg::TicketRequest>(&m);
    if (!req) return 0;
    CHECK(!req->id.empty());
    CHECK(req->secure <= 1);
    nlohmann::json j = {{"t", "steam_ticket_req"},     {"id", req->id},           {"server", req->server},
                        {"challenge", req->challenge}, {"steamid", req->steamid}, {"secure", req->secure}};
    if (req->gamedir) j["gamedir"] = *req->gamedir;
    // Texts that came in as JSON are valid UTF-8 and write back unchanged.
    Message again = parse_message(j.dump());
    auto* same = std::get_if<msg::TicketRequest>(&again);
    CHECK(same);
    CHECK(same->id == req->id && same->server == req->server && same->challenge == req->challenge &&
          same->steamid == req->steamid && same->secure == req->secure && same->gamedir == req->gamedir);
    return 0;
}
