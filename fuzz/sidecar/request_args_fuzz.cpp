// keltrim's reading of a client request: the UTF-8 check, the command word,
// and the argument tokens read as sb_connect and sb_disconnect read them.
// Tokens hold no separator and come out in order; an accepted socket
// address or number written back parses to the same value; the lossy text
// of valid UTF-8 is the text itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "args.h"
#include "check.h"

using namespace quarnel::keltrim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> payload(data, size);
    auto bad = args::utf8_error(payload);
    std::string lossy = args::lossy(payload);
    CHECK(!args::utf8_error(args::bytes_of(lossy)));
    if (bad) return 0;
    std::string_view text = args::text_of(payload);
    CHECK(lossy == text);
    CHECK(args::quoted(text, 64).size() <= 64);

    auto [command, rest] = args::split_command(text);
    CHECK(command.data() == text.data());
    CHECK(rest.empty() || rest.data() + rest.size() == text.data() + text.size());

    args::Args tokens(rest);
    const char* last_end = rest.data();
    while (auto token = tokens.next_token()) {
        CHECK(!token->empty());
        CHECK(token->data() >= last_end);
        last_end = token->data() + token->size();
        for (char c : *token) CHECK(!args::is_ascii_space(c));
        if (auto addr = args::parse_socket_addr_v4(*token)) {
            CHECK(args::parse_socket_addr_v4(addr->to_string()) == addr);
        }
        if (auto n = args::parse_i32(*token)) CHECK(args::parse_i32(std::to_string(*n)) == n);
        if (auto n = args::parse_u32(*token)) CHECK(args::parse_u32(std::to_string(*n)) == n);
    }

    // sb_connect's fields in order: any of them missing or unreadable is an
    // error that names the field, never a crash.
    args::Args connect(rest);
    if (auto server = connect.next_addr("ip addr")) {
        (void)connect.next("steam id");
        (void)connect.parse("secure");
        (void)connect.parse("challenge");
    } else {
        CHECK(server.error().detail == "ip addr");
    }
    return 0;
}
