// The per-game Steam child: `keltrim --child <appid>`. It runs Steamworks for
// one AppID in a scratch directory of its own and answers its supervisor's
// "conn" and "term" requests until its standard input ends.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "main.h"
#include "steam_flat.h"
#include "transport.h"

namespace quarnel::keltrim::child {

// The child's whole life; returns when its standard input has ended (after
// an orderly Steam shutdown and removal of the scratch directory) or with the
// error that ends it.
std::expected<void, BrokerError> run(uint32_t appid);

// Answers one request from the supervisor. Never fails: every problem is an
// "err ..." reply.
transport::Bytes handle(ISteamUser* user, std::span<const uint8_t> request);

// The Steam id token of a "conn" request: the leading ASCII digits as an
// unsigned 64-bit number; 0 without leading digits or when it does not fit.
uint64_t leading_steam_id(std::string_view token);

}  // namespace quarnel::keltrim::child
