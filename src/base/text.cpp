#include "base/text.h"

#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

namespace quarnel::text {

std::string take_error(GError* error, std::string_view fallback) {
    std::string m = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return m;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
    }
    return true;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        cp = b & 0x07;
    } else
        return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t n = utf8_at(s, start, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        // step back to the start of the previous sequence
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
        char32_t cp;
        std::size_t n = utf8_at(s, k, cp);
        if (n == 0 || k + n != end || !is_unicode_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string_view trim_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf)
        need = 2;
    else if (b == 0xe0)
        need = 3, lo = 0xa0;
    else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef)
        need = 3;
    else if (b == 0xed)
        need = 3, hi = 0x9f;
    else if (b == 0xf0)
        need = 4, lo = 0x90;
    else if (b >= 0xf1 && b <= 0xf3)
        need = 4;
    else if (b == 0xf4)
        need = 4, hi = 0x8f;
    else
        return {1, false};
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {k, false};
        auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return {k, false};
    }
    return {need, true};
}

std::size_t lossy_utf8_into(std::string_view in, char* out) noexcept {
    constexpr std::string_view kReplacement = "\xef\xbf\xbd";
    std::size_t w = 0;
    for (std::size_t i = 0; i < in.size();) {
        Utf8Step st = utf8_step(in, i);
        std::string_view piece = st.valid ? in.substr(i, st.len) : kReplacement;
        std::memcpy(out + w, piece.data(), piece.size());
        w += piece.size();
        i += st.len;
    }
    return w;
}

std::string lossy_utf8(std::string_view s) {
    std::string out(s.size() * 3, '\0');
    out.resize(lossy_utf8_into(s, out.data()));
    return out;
}

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// One control character as an escape: \n, \r, \t, \0, else \u{1b}.
void append_control_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
    }
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view s) {
    std::size_t clean = 0;  // s[clean, i) is copied as it is
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7f) {
            ++i;
            continue;
        }
        Utf8Step st = utf8_step(s, i);
        // Of the sequences of two or more bytes, C2 80 to C2 9F are the C1
        // controls.
        char32_t cp = b < 0x80 ? b : (b == 0xc2 && st.valid ? static_cast<unsigned char>(s[i + 1]) : 0xa0);
        if (st.valid && !is_control(cp)) {
            i += st.len;
            continue;
        }
        out.append(s.substr(clean, i - clean));
        if (st.valid) {
            append_control_escape(out, cp);
        } else {
            for (std::size_t k = 0; k < st.len; ++k)
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i + k]));
        }
        i += st.len;
        clean = i;
    }
    out.append(s.substr(clean));
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_at(s, i, cp);
        if (n == 0) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (is_control(cp)) {
            append_control_escape(out, cp);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += "\"";
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(items[i]);
    }
    out += "]";
    return out;
}

std::string json_quote(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_switch_on(std::string_view value) { return value == "true" || value == "on" || value == "1"; }

}  // namespace quarnel::text
