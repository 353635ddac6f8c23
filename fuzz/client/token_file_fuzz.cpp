// The stored pairing token: a token read from a file is non-empty UTF-8
// without surrounding white space, and a file holding just that token reads
// as the same token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "steam/messages.h"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view contents(reinterpret_cast<const char*>(data), size);
    auto token = steam::read_stored_token(contents);
    if (!token) return 0;
    CHECK(!token->empty());
    CHECK(text::is_valid_utf8(*token));
    CHECK(text::trim(*token) == *token);
    CHECK(steam::read_stored_token(*token) == token);
    CHECK(steam::read_stored_token(*token + "\n") == token);
    return 0;
}
