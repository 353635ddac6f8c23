// The log tail of crash reports: whatever bytes the log file ends with, the
// tail is valid UTF-8 (it goes into a JSON report) and is exactly the last
// lines of the text, read the plain way: invalid UTF-8 replaced, "\r\n" a
// line break, no empty line after a final break.
//
// Input: one byte for the number of lines kept (0 meaning the default),
// then the log's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"
#include "services/log_tail.h"

using namespace quarnel;

namespace {

std::string plain_tail(std::string_view raw, std::size_t keep) {
    std::string text = text::lossy_utf8(raw);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = eol + 1;
    }
    std::string out;
    std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
    for (std::size_t i = first; i < lines.size(); ++i) out += (i > first ? "\n" : "") + lines[i];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > crashlog::kTailBytes) return 0;
    std::size_t keep = data[0] == 0 ? crashlog::kTailLines : data[0];
    std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<char> buffer(3 * raw.size() + 1);
    std::string_view tail = crashlog::tail_text(raw, buffer.data(), keep);
    CHECK(text::is_valid_utf8(tail));
    CHECK(tail == plain_tail(raw, keep));
    return 0;
}
