// Fuzzes the child's request handler against the Steamworks stand-in in
// test mode: every request gets one well-formed reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "args.h"
#include "check.h"
#include "child.h"

using namespace quarnel::keltrim;
namespace wire = quarnel::wire;

namespace {

ISteamUser* g_user = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Steamworks reads steam_appid.txt from the current directory.
    char dir[] = "/tmp/keltrim-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    FILE* f = fopen("steam_appid.txt", "w");
    if (!f) abort();
    fputs("10", f);
    fclose(f);
    setenv("KELTRIM_FAKE_STEAM", "1", 1);
    unsetenv("KELTRIM_FAKE_STEAM_TRACE");
    unsetenv("KELTRIM_FAKE_STEAM_TICKET_DELAY_MS");
    SteamInitErrMsg msg{};
    if (SteamAPI_InitFlat(&msg) != kSteamInitOk) abort();
    SteamAPI_ManualDispatch_Init();
    g_user = SteamAPI_SteamUser_v023();
    unlink("steam_appid.txt");
    rmdir(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> request(data, size);
    const transport::Bytes reply = child::handle(g_user, request);
    CHECK(reply.size() <= wire::kMaxPayload);

    if (args::utf8_error(request)) {
        CHECK(args::text_of(reply) == "err non-utf8 request");
        return 0;
    }
    args::Args a(args::text_of(request));
    const auto command = a.next_token();
    if (command == "term") {
        CHECK(args::text_of(reply) == "ok");
    } else if (command == "conn") {
        if (auto ticket = wire::decode_ok_ticket(reply)) {
            CHECK(ticket->ticket.size() <= 2048 && reply.size() == wire::kOkTicketHeadSize + ticket->ticket.size());
        } else {
            CHECK(ticket.error() == wire::OkTicketError::NotOk);
            CHECK(args::text_of(reply) == "err bad server address" ||
                  args::text_of(reply) == "err steam refused to issue an auth ticket");
        }
    } else {
        CHECK(wire::starts_with(reply, "err unknown child request \""));
        CHECK(reply.back() == '"');
        CHECK(!args::utf8_error(reply));
    }
    return 0;
}
