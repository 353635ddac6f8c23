// The stand-in game site (tools/site, quarnel-site) as a child process on a
// loopback port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace quarnel::testing {

class Site {
public:
    // Starts quarnel-site with the arguments; its output goes to files in
    // the folder. Throws when it does not come up.
    Site(const std::filesystem::path& program, const std::filesystem::path& dir, std::vector<std::string> args);
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    Process& proc() { return *proc_; }

private:
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

// The lines of the text that contain the needle, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

}  // namespace quarnel::testing
