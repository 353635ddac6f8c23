#include "base/semver.h"

#include <charconv>
#include <vector>

namespace quarnel {
namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, const char* what) {
    if (!all_digits(s)) return std::unexpected(std::string("invalid ") + what + " version number");
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected(std::string("invalid leading zero in ") + what + " version number");
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc())
        return std::unexpected(std::string("value of ") + what + " version number exceeds u64::MAX");
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::expected<void, std::string> check_idents(std::string_view s, bool numeric_rules, const char* what) {
    if (s.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
    for (auto part : split_dots(s)) {
        if (part.empty()) return std::unexpected(std::string("empty identifier segment in ") + what);
        for (char c : part)
            if (!is_ident_char(c)) return std::unexpected(std::string("unexpected character in ") + what);
        if (numeric_rules && all_digits(part) && part.size() > 1 && part[0] == '0')
            return std::unexpected(std::string("invalid leading zero in ") + what);
    }
    return {};
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (auto r = check_idents(v.build, false, "build metadata"); !r) return std::unexpected(r.error());
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (auto r = check_idents(v.pre, true, "pre-release identifier"); !r) return std::unexpected(r.error());
        core = core.substr(0, dash);
    }
    auto parts = split_dots(core);
    if (parts.size() != 3) return std::unexpected(std::string("unexpected end of input while parsing version"));
    auto ma = number(parts[0], "major");
    if (!ma) return std::unexpected(ma.error());
    auto mi = number(parts[1], "minor");
    if (!mi) return std::unexpected(mi.error());
    auto pa = number(parts[2], "patch");
    if (!pa) return std::unexpected(pa.error());
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::string Version::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

int Version::compare(const Version& o) const {
    auto cmp = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
    if (int c = cmp(major, o.major)) return c;
    if (int c = cmp(minor, o.minor)) return c;
    if (int c = cmp(patch, o.patch)) return c;
    if (pre.empty() != o.pre.empty()) return pre.empty() ? 1 : -1;
    auto a = split_dots(pre), b = split_dots(o.pre);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        if (an && bn) {
            // Numeric identifiers have no leading zeros, so the longer one is
            // the larger; this also holds for numbers beyond 64 bits.
            if (int c = cmp(a[i].size(), b[i].size())) return c;
            if (int c = a[i].compare(b[i])) return c < 0 ? -1 : 1;
        } else if (an != bn) {
            return an ? -1 : 1;
        } else if (int c = a[i].compare(b[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    return cmp(a.size(), b.size());
}

}  // namespace quarnel
