// The control channel's commands: one JSON object of the page at a time,
// each kind ("t") handled by one entry of a table, with at most one reply.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/peer.h"

namespace quarnel::relay::agent {

// Takes the reply text (none: no reply); called once, possibly later (the
// peer handles nothing else until then).
using CtlReply = std::function<void(std::optional<std::string>)>;
using CtlCommand = std::function<void(PeerCtx&, PeerState&, const EvSender&, const nlohmann::json&, CtlReply)>;

// The commands by kind.
const std::map<std::string, CtlCommand, std::less<>>& ctl_commands();

// One control message: a text that is not a JSON object, has no string "t"
// or names no command gets no reply and has no effect.
void handle_ctl(PeerCtx& ctx, PeerState& st, const EvSender& ev, std::string_view text, CtlReply reply);

// A member of a command as text; missing or not a string: "".
std::string ctl_text(const nlohmann::json& command, std::string_view key);

}  // namespace quarnel::relay::agent
