// Per-user folders, named by the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarnel::paths {

// $XDG_CONFIG_HOME (when set to an absolute path), else ~/.config.
std::optional<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME (when set to an absolute path), else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
// XDG_PICTURES_DIR of the XDG user dirs (user-dirs.dirs); none when unset.
std::optional<std::filesystem::path> picture_dir();

// The user folders joined with the identifier; the log folder is the data
// folder's "logs".
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);

// The home folder: $HOME, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

}  // namespace quarnel::paths
