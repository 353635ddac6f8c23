// The edge session path rule: whatever it accepts is "/u/", a name of 1 to 300
// bytes of the allowed bytes, "?auth_token=" and a token of 1 to 1024 bytes
// without "&", "#", "?" or a space; the session URL then keeps the path whole
// between the edge and the "&via=" part, each NUL byte written "%00" (the URL
// goes on as a C string) and nothing else changed. Cutting the token or adding
// a forbidden byte to it turns an accepted path into a refused one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "relay/edge.h"

using namespace quarnel::relay::agent;

namespace {

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    if (!valid_path(path)) return 0;

    CHECK(path.starts_with("/u/"));
    std::size_t q = path.find('?');
    CHECK(q != std::string::npos && q > 3 && q - 3 <= 300);
    for (std::size_t i = 3; i < q; ++i) CHECK(name_byte(path[i]));
    std::string_view query = std::string_view(path).substr(q + 1);
    CHECK(query.starts_with("auth_token="));
    std::string_view token = query.substr(11);
    CHECK(!token.empty() && token.size() <= 1024);
    CHECK(token.find_first_of("&#? ") == std::string_view::npos);

    std::string url = session_url("edge.test", path, "v");
    std::string kept;
    for (char c : path) kept += c == '\0' ? std::string("%00") : std::string(1, c);
    CHECK(url == "wss://edge.test" + kept + "&via=v");
    CHECK(url.find('\0') == std::string::npos);

    CHECK(!valid_path(path.substr(0, q + 12)));  // the token cut away
    for (char bad : {'&', '#', '?', ' '}) CHECK(!valid_path(path + bad));
    return 0;
}
