#include "services/log_tail.h"

#include "base/text.h"

namespace quarnel::crashlog {

std::string_view last_lines(char* text, std::size_t n, std::size_t keep) {
    if (n == 0) return {};
    std::size_t end = n;
    bool final_break = text[end - 1] == '\n';
    if (final_break) --end;
    std::size_t start = end, breaks = 0;
    while (start > 0) {
        if (text[start - 1] == '\n' && ++breaks == keep) break;
        --start;
    }
    std::size_t w = start;
    for (std::size_t r = start; r < end; ++r) {
        if (text[r] == '\r' && ((r + 1 < end && text[r + 1] == '\n') || (r + 1 == end && final_break))) continue;
        text[w++] = text[r];
    }
    return {text + start, w - start};
}

std::string_view tail_text(std::string_view raw, char* text, std::size_t keep) {
    return last_lines(text, text::lossy_utf8_into(raw, text), keep);
}

}  // namespace quarnel::crashlog
