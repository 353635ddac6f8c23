// The semantic-version parser: an accepted version is written back as the
// text it was read from, parses again to an equal version, and compares as
// a total order against a second version taken from the same input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/semver.h"
#include "check.h"

using quarnel::Version;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Two versions: the input split at its first line break.
    std::string_view first = input.substr(0, input.find('\n'));
    std::string_view second = first.size() < input.size() ? input.substr(first.size() + 1) : std::string_view();
    auto a = Version::parse(first);
    auto b = Version::parse(second);
    for (const auto* v : {&a, &b}) {
        if (!*v) continue;
        auto again = Version::parse((*v)->to_string());
        CHECK(again);
        CHECK(again->to_string() == (*v)->to_string());
        CHECK(again->compare(**v) == 0);
    }
    if (a) CHECK(a->to_string() == first);
    if (a && b) {
        int ab = a->compare(*b), ba = b->compare(*a);
        CHECK((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
    }
    return 0;
}
