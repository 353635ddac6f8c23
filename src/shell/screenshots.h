// Screenshot downloads: the game page offers screenshots as blob downloads
// named "quarnel_….png"; they go into Pictures/Quarnel without overwriting an
// earlier one. Every other download passes unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarnel::platform {
struct DownloadEvent;
}

namespace quarnel::screenshots {

// The last component of the path is a screenshot name: at most 160 bytes of
// ASCII letters, digits, ".", "_" and "-", starting with "quarnel_" and
// ending with ".png".
bool is_screenshot(const std::filesystem::path& path);

// The first "<stem>-<n>.png" in the folder, n = 2 … 999, that does not exist
// and was not handed to another download of this run; none when all are
// taken.
std::optional<std::filesystem::path> free_name(const std::filesystem::path& folder, const std::string& stem);

// The game web view's download hook; it never cancels a download.
void on_download(platform::DownloadEvent& event);

}  // namespace quarnel::screenshots
