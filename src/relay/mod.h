// The volunteer relay: control, state and status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quarnel::platform {
class App;
}

namespace quarnel::relay {

// The counters the tray and the page read; shared by the agent's sessions
// and all peers.
struct RelayStats {
    std::atomic<std::uint64_t> sessions{0};    // live peers of the current session
    std::atomic<std::uint64_t> bytes_up{0};    // relayed towards servers and edges, only added to
    std::atomic<std::uint64_t> bytes_down{0};  // relayed towards players, only added to
    std::atomic<bool> connected{false};        // the central service has registered this relay
    std::atomic<bool> accepting{false};        // no window is visible, so new players are taken
};

// Stored token, consent decision, and a start when relaying is allowed.
void init(platform::App& app);

// The client stays resident in the tray: the Steam link runs or relaying is
// allowed, and Quit has not been chosen.
bool any_resident();

// Records the user's choice and starts or stops relaying.
void set_allowed(platform::App& app, bool allowed);

// The relay half of pairing: keeps and stores the page's pairing token.
void pair(platform::App& app, const std::string& token);

// The page or the tray asks to switch relaying (may ask for consent first).
void request_allow(platform::App& app, bool allow);

// The relay status as the page receives it (JSON object).
std::string status_json();

// Signals the relay agent to stop.
void stop();

}  // namespace quarnel::relay
