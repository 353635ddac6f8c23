#include "appid.h"

#include <array>
#include <string>
#include <utility>

namespace quarnel::keltrim::appid {

namespace {

constexpr std::array<std::pair<std::string_view, uint32_t>, 12> kGames{{
    {"cstrike", 10},
    {"tfc", 20},
    {"dod", 30},
    {"dmc", 40},
    {"gearbox", 50},
    {"ricochet", 60},
    {"valve", 70},
    {"czero", 80},
    {"czeror", 100},
    {"bshift", 130},
    {"cstrike_beta", 150},
    {"svencoop", 225840},
}};

}  // namespace

std::optional<uint32_t> appid_for_gamedir(std::string_view gamedir) {
    std::string lowered(gamedir);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    for (const auto& [name, id] : kGames) {
        if (lowered == name) return id;
    }
    return std::nullopt;
}

}  // namespace quarnel::keltrim::appid
