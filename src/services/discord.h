// Discord rich presence: the presence worker and its commands.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"

namespace quarnel::discord {

struct Presence {
    std::string details;
    std::string state;
    std::string large_image;
    std::string large_text;
    std::optional<std::string> small_image;
    std::optional<std::string> small_text;
    std::optional<std::string> join_url;
    std::optional<long long> start;
    std::optional<int> party_size;
    std::optional<int> party_max;

    // The presence shown while the player is in the menus.
    static Presence menu();
};

namespace cmd {
struct SetFromPage {
    Presence presence;
};
struct Set {
    Presence presence;
};
struct Clear {};
struct Resume {};
struct Visible {
    bool visible;
};
struct Shutdown {
    chan::Sender<bool> done;
};
}  // namespace cmd

using Cmd = std::variant<cmd::SetFromPage, cmd::Set, cmd::Clear, cmd::Resume, cmd::Visible, cmd::Shutdown>;

// Application id and the worker thread.
void init();

// Whether the presence worker was started.
bool started();

// Hands a command to the presence worker (dropped when it does not run).
void send(Cmd command);

// A presence card from the game page (base64url JSON, checked here).
void set_from_page(const std::string& encoded);

}  // namespace quarnel::discord
