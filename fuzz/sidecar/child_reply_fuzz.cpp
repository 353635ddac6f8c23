// keltrim's check of its child's answer to "conn": an accepted answer is,
// up to the ticket's end, exactly the "ok " reply written for that Steam id
// and ticket, with the ticket inside the answer; anything else is one of
// the broker's errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "supervisor.h"
#include "wire/frames.h"

using namespace quarnel;
using namespace quarnel::keltrim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> reply(data, size);
    auto ticket = supervisor::parse_ticket_reply(reply);
    if (!ticket) {
        CHECK(!ticket.error().display().empty());
        return 0;
    }
    CHECK(ticket->ticket.data() == reply.data() + wire::kOkTicketHeadSize);
    CHECK(wire::kOkTicketHeadSize + ticket->ticket.size() <= reply.size());
    auto written = wire::encode_ok_ticket(ticket->steam_id, ticket->ticket);
    CHECK(written.size() == wire::kOkTicketHeadSize + ticket->ticket.size());
    CHECK(std::memcmp(written.data(), reply.data(), written.size()) == 0);
    return 0;
}
