#include "support/site.h"

#include <regex>
#include <stdexcept>

namespace quarnel::testing {

Site::Site(const std::filesystem::path& program, const std::filesystem::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    proc_ = std::make_unique<Process>(args, Env{{"PATH", "/usr/bin:/bin"}}, dir, "site");
    if (!proc_->wait_for_output("listening on http://127.0.0.1:", 10s)) throw std::runtime_error("site did not start");
    std::smatch m;
    std::string out = proc_->out();
    std::regex_search(out, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    port_ = std::stoi(m[1]);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find(needle) != std::string::npos) found.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

}  // namespace quarnel::testing
