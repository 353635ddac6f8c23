// The relay agent: what the "relay-agent" thread runs. It keeps one
// WebSocket to the central service in the role "relay" at a time, registers
// this client, reports its statistics, takes the players' offers (at most
// four peers a connection, none while a window is visible), forwards their
// ICE candidates and closes, and keeps the edge and exit grants.
//
// Threads: everything of the agent runs on the relay-agent thread's main
// context: the central WebSocket (libsoup's asynchronous client), the
// timers (a Clock), the mailboxes and the peers (relay/peer.h). The
// window-visibility question goes to the event loop and its answer comes
// back to the agent's context; the stop signal (a watch) wakes the context
// at once. One context takes the place of a pool of worker threads: GLib
// dispatches every ready source on each turn, so no source starves another;
// a mailbox hands over at most 16 items a dispatch, and a WebSocket reads at
// most 16 KiB a turn (net/websocket_gate.h), however fast the central
// service or an edge sends, so the peers' traffic is served between.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mailbox.h"
#include "relay/budget.h"
#include "relay/clock.h"
#include "relay/mod.h"
#include "relay/peer.h"

namespace quarnel::relay::agent {

// Waits and intervals of the agent.
inline constexpr std::chrono::seconds kBackoffFirst{2};
inline constexpr std::chrono::seconds kBackoffMax{120};
inline constexpr std::chrono::seconds kBackoffResetAfter{60};
inline constexpr std::chrono::seconds kPause{1800};
inline constexpr std::chrono::seconds kStatsEvery{20};
inline constexpr std::chrono::seconds kAcceptEvery{2};
inline constexpr std::chrono::hours kRenewEvery{24};
// Texts from the central service above this are dropped unparsed.
inline constexpr std::size_t kMaxCentralText = 16384;
inline constexpr std::size_t kMaxPeers = 4;
inline constexpr const char* kDefaultStun = "stun:stun.l.google.com:19302";

// Asks whether the game window or the splash is visible; the answer comes
// later, on the agent's context.
using AskVisible = std::function<void(std::function<void(bool visible)>)>;

struct Options {
    std::shared_ptr<Clock> clock = system_clock();
    // None: the application's windows, asked on its event loop.
    AskVisible ask_visible;
    // What each peer runs with (tests restrict its addresses).
    PeerTiming peer_timing;
};

// The options the relay-agent thread runs with (tests replace them).
void set_options(Options options);
Options options();

// Runs the agent on the calling thread's thread-default main context until
// it ends: on the stop signal (set, or its sender dropped), on the central
// service's refusal of the token (4001), or on a central URL that cannot be
// formed.
void run(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats);
void run(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats,
         const Options& options);

// The central WebSocket URL for a site origin: "https://" becomes "wss://",
// "http://" becomes "ws://", anything else stays as it is; then
// "/api/social/ws".
std::string central_url(std::string_view origin);

// What handle_central works on: one session's state and channels.
struct Central {
    platform::App* app = nullptr;  // for the tray's refresh; none in tests
    std::string* token = nullptr;  // the run's token, replaced by "broker_token"
    std::shared_ptr<SharedSession> session;
    std::map<std::string, mailbox::Sender<PeerCmd>>* peers = nullptr;
    mailbox::Sender<std::string> out;
    std::shared_ptr<RelayStats> stats;
    std::shared_ptr<Budget> budget;
    std::shared_ptr<Clock> clock;
    GMainContext* context = nullptr;
    AskVisible ask_visible;
    PeerTiming peer_timing;
    // Runs the peer task for an accepted offer.
    std::function<void(PeerCtx)> start_peer;
};

// Handles one message of the central service (anything but a JSON object
// with a string "t" is ignored); never ends the session.
void handle_central(Central& central, const nlohmann::json& message);

// The messages the relay writes (compact JSON, keys in ascending order).
std::string auth_message(const std::string& token);
std::string hello_message(bool accepting);
std::string stats_message(const RelayStats& stats, std::size_t sessions);

// Reading of "relay_ready", "relay_grant" and "relay_exit_grant" members.
std::vector<webrtc::IceServer> ice_servers(const nlohmann::json& message);
std::uint32_t per_server(const nlohmann::json& message);
std::chrono::milliseconds grant_ttl(const nlohmann::json& message);
// A dotted IPv4 address (four decimal parts 0-255, no leading zeros).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// The public-target rule of exit grants.
bool public_target(std::uint32_t address, std::uint64_t port);

}  // namespace quarnel::relay::agent
