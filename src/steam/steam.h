// The Steam link: pairing token, central broker session and ticket exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "steam/ktrm.h"

namespace quarnel::platform {
class App;
}

namespace quarnel::ws {
class Client;
}

namespace quarnel::steam {

// The ticket bytes, or an error text.
using TicketResult = std::expected<std::string, std::string>;

// Commands for the sidecar thread.
namespace cmd {
struct Ticket {
    chan::Sender<TicketResult> reply;  // exactly one result
    std::string server;                // ip:port
    std::string steamid;
    std::int32_t challenge = 0;
    std::uint8_t secure = 0;  // 0 or 1
};
struct Prewarm {
    std::string gamedir;
};
}  // namespace cmd
using BrokerCmd = std::variant<cmd::Ticket, cmd::Prewarm>;

// The link's process-wide state. Each mutex is held only to copy or replace
// its value; the flags are read without locks.
struct Steam {
    std::mutex token_mutex;
    std::optional<std::string> token;
    std::mutex token_path_mutex;
    std::optional<std::filesystem::path> token_path;
    // Published by the link thread once the sidecar runs.
    std::mutex commands_mutex;
    std::optional<chan::Sender<BrokerCmd>> commands;

    std::atomic<bool> running{false};   // a link thread exists
    std::atomic<bool> ready{false};     // central accepted the pairing in this session
    std::atomic<bool> quitting{false};  // Quit was chosen in the tray
    std::atomic<bool> warned{false};    // the missing-sidecar notice was logged
};

// Created on first use, never destroyed.
extern Steam& STEAM;

// Called when the link's state that the tray shows has changed (started,
// paired, stopped); installed at start-up (the tray's refresh), from any
// thread.
void set_on_change(std::function<void(platform::App&)> on_change);

// Token file path, sidecar lookup, stored token, and a start when paired.
void init(platform::App& app);

// Starts the link thread unless one runs.
void start(platform::App& app);

// The page handed over a pairing token (bridge command steam/pair).
void pair(platform::App& app, const std::string& token);

// Selects the Steam game directory ahead of a ticket request (bridge command
// steam/gamedir); the value is unchecked.
void prewarm(const std::string& game_dir);

// Writes the token file (mode 0600, parent folders created), replacing the
// old one only once the new one is whole; the token in memory is not touched.
void store_token(const std::string& token);

// Forgets the token in memory and on disk.
void clear_token();

// The central WebSocket URL for a site origin.
std::string central_url(std::string_view origin);

enum class FrameOutcome { KeepReading, EndSession };

// Handles one text message of the central service.
FrameOutcome on_frame(platform::App& app, ws::Client& socket, std::string_view text);

// The sidecar thread's body: owns the sidecar and serves the commands until
// every sender is gone. A sidecar that is gone (exited, its pipes broken) is
// started again at the next command.
void run_sidecar(ktrm::Broker broker, chan::Receiver<BrokerCmd> commands);

// Waits and intervals of the link. Tests shorten them.
struct Tuning {
    // How long the link waits for the sidecar thread's answer.
    std::chrono::milliseconds ticket_wait{5000};
    // How long the sidecar thread waits for the sidecar's reply.
    std::chrono::milliseconds sidecar_wait{4500};
    // How long after starting a sidecar in place of one that was gone the
    // next such start may come; it doubles with each one until a ticket is
    // minted.
    std::chrono::milliseconds sidecar_restart_delay{1000};
    // The back-off between central sessions; none sleeps for real.
    std::function<void(std::chrono::seconds)> sleep;
    // Keep-alive of the central connection (ping interval and pong grace).
    std::chrono::seconds keepalive{30};
    std::chrono::seconds pong_timeout{20};
};
Tuning tuning();
void set_tuning(Tuning t);

}  // namespace quarnel::steam
