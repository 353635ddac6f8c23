#include "base/paths.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace quarnel::paths {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// Reads one variable of $XDG_CONFIG_HOME/user-dirs.dirs: lines of the form
// XDG_PICTURES_DIR="$HOME/Pictures" or an absolute path in quotes.
std::optional<std::filesystem::path> user_dir(std::string_view key) {
    auto config = user_config_dir();
    auto home = home_dir();
    if (!config || !home) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    std::optional<std::filesystem::path> found;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view l(line);
        l.remove_prefix(start);
        if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
        l.remove_prefix(key.size() + 1);
        if (l.size() < 2 || l.front() != '"') continue;
        auto end = l.find('"', 1);
        if (end == std::string_view::npos) continue;
        std::string value(l.substr(1, end - 1));
        if (value.starts_with("$HOME")) {
            std::string rest = value.substr(5);
            if (!rest.empty() && rest.front() != '/') continue;
            found = rest.empty() || rest == "/" ? *home : *home / rest.substr(1);
        } else if (value.starts_with("/")) {
            found = std::filesystem::path(value);
        }
    }
    // A folder set to the home folder itself means "not configured".
    if (found && *found == *home) return std::nullopt;
    return found;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
    if (auto p = absolute_env("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> picture_dir() { return user_dir("XDG_PICTURES_DIR"); }

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
    if (auto p = user_config_dir()) return *p / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    if (auto p = user_data_dir()) return *p / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_log_dir(std::string_view identifier) {
    if (auto p = app_data_dir(identifier)) return *p / "logs";
    return std::nullopt;
}

}  // namespace quarnel::paths
