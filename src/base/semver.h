// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH[-PRE][+BUILD].
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarnel {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // without the "-"
    std::string build;  // without the "+"

    static std::expected<Version, std::string> parse(std::string_view text);
    std::string to_string() const;
    // Precedence order; build metadata does not count.
    int compare(const Version& other) const;
};

}  // namespace quarnel
