// The URL parser: whatever it accepts, the writer writes so that it parses
// back to the same URL (every part), and writing again changes nothing. The
// form-urlencoded reading of the query never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "check.h"

using quarnel::Url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = Url::parse(text);
    if (!url) return 0;
    const std::string written = url->to_string();
    auto again = Url::parse(written);
    if (!again) {
        fprintf(stderr, "written %s does not parse: %s\n", written.c_str(), again.error().c_str());
        abort();
    }
    CHECK(again->scheme() == url->scheme());
    CHECK(again->host() == url->host());
    CHECK(again->port() == url->port());
    CHECK(again->path() == url->path());
    CHECK(again->query() == url->query());
    CHECK(again->fragment() == url->fragment());
    CHECK(again->to_string() == written);
    for (const auto& [key, value] : url->query_pairs()) {
        // Decoded text is UTF-8 (invalid bytes replaced).
        CHECK(quarnel::url::form_decode(quarnel::url::form_encode(key)) == key);
        CHECK(quarnel::url::form_decode(quarnel::url::form_encode(value)) == value);
    }
    return 0;
}
