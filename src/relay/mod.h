// The volunteer relay: control, state and status.
//
// Threads: the relay's state R is read and written from the event-loop
// thread (setup step, bridge, tray, consent answer, window events) and from
// the "relay-agent" thread, which relay::start starts and which runs the
// whole relay on a GLib main context of its own (relay/agent.h). Each mutex
// of R is held only to copy or replace its one value, never two at a time;
// flags and counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/watch.h"

namespace quarnel::platform {
class App;
}

namespace quarnel::relay {

// The counters the tray and the page read; shared by R, the agent's
// sessions and all peers.
struct RelayStats {
    std::atomic<std::uint64_t> sessions{0};    // live peers of the current session
    std::atomic<std::uint64_t> bytes_up{0};    // relayed towards servers and edges, only added to
    std::atomic<std::uint64_t> bytes_down{0};  // relayed towards players, only added to
    std::atomic<bool> connected{false};        // the central service has registered this relay
    std::atomic<bool> accepting{false};        // no window is visible, so new players are taken
};

// The stop signal of one agent: setting it to true, or dropping the sender,
// tells the agent to stop.
using StopSender = watch::Sender<bool>;
using StopReceiver = watch::Receiver<bool>;

// The relay's process-wide state.
struct Relay {
    std::shared_ptr<RelayStats> stats = std::make_shared<RelayStats>();
    std::mutex token_mutex;
    std::optional<std::string> token;
    std::mutex token_path_mutex;
    std::optional<std::filesystem::path> token_path;
    // The stop sender of the agent started last.
    std::mutex stop_mutex;
    std::optional<StopSender> stop;

    std::atomic<bool> allowed{false};   // the user allows relaying
    std::atomic<bool> running{false};   // a relay-agent thread is alive
    std::atomic<bool> quitting{false};  // Quit was chosen in the tray; never cleared
};

// Created on first use, never destroyed.
extern Relay& R;

// Called whenever a state the tray shows may have changed, from any thread;
// installed at start-up (the tray's refresh).
void set_on_change(std::function<void(platform::App&)> on_change);
// Calls it.
void notify_changed(platform::App& app);

// Stored token, consent decision, and a start when relaying is allowed.
// Once, from the setup step.
void init(platform::App& app);

// Starts the relay-agent thread unless one runs, Quit was chosen or there is
// no token.
void start(platform::App& app);

// Tells the agent started last to stop; does not wait for it.
void stop();

// Records the user's choice and starts or stops relaying.
void set_allowed(platform::App& app, bool allowed);

// The page or the tray asks to switch relaying; allowing may show the
// consent window first.
void request_allow(platform::App& app, bool allow);

// The relay half of pairing (bridge command steam/pair).
void pair(platform::App& app, const std::string& token);

// {"accepting":…,"allowed":…,"bytes_down":…,"bytes_up":…,"connected":…,"sessions":…}
std::string status_json();

// Writes relay-agent.token (mode 0600, parent folders made); R.token is not
// changed.
void store_token(const std::string& token);
// A rotation by the central service: stored, then R.token.
void replace_token(const std::string& token);
// A refusal by the central service: R.token cleared, the file deleted.
void clear_token();

// The file's content when it can be read and is valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The token a relay-agent.token file holds: the text without leading and
// trailing white space; none when the file is missing, unreadable, not
// UTF-8 or empty after trimming.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// The residency rule: relaying is allowed and Quit was not chosen, or the
// Steam link runs and Quit was not chosen.
bool any_resident();

// Whether the game window or the splash is visible (event-loop thread); a
// visibility query that fails counts as visible.
bool any_window_visible(platform::App& app);

// The body of the relay-agent thread after its context is set up: runs the
// agent until it ends. Replaceable for tests of the control logic.
using AgentEntry =
    std::function<void(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats)>;
void set_agent_entry(AgentEntry entry);

}  // namespace quarnel::relay
