// The game-directory table: which Steam AppID a GoldSrc game directory runs as.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel::keltrim::appid {

// The directory name is lowered in its ASCII letters A-Z only and must then
// equal a known directory exactly (no trimming).
std::optional<uint32_t> appid_for_gamedir(std::string_view gamedir);

}  // namespace quarnel::keltrim::appid
