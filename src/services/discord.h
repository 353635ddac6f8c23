// Discord rich presence: the presence worker and its commands.
//
// With a Discord application id in VEXA_DISCORD_CLIENT_ID at start, one
// thread, "discord-presence", owns the connection to the local Discord app
// (net/discord_ipc.h) and shows one presence at a time. The rest of the
// client only sends it commands through send(): the page's presence cards,
// the navigation's presets, the page's clear and resume, the game window's
// visibility and the shutdown at exit. The worker connects at most every
// 30 s, sends a changed presence at most once per 15 s (a clear goes at
// once) and clears the presence before the client exits.
//
// Threads: send() runs on any thread and never blocks; the worker is the
// only user of the connection and of its Worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "net/discord_ipc.h"

namespace quarnel::discord {

// What Discord shows. Empty texts are not shown.
struct Presence {
    std::string details;      // first line
    std::string state;        // second line
    std::string large_image;  // an asset key or an https URL on the site
    std::string large_text;   // the large image's tooltip
    std::string small_image;  // same rules as the large one
    std::string small_text;
    std::optional<std::string> join_url;                           // the https URL behind the "Join server" button
    std::int64_t start = 0;                                        // start time as the page gave it; 0 = none
    std::optional<std::pair<std::uint32_t, std::uint32_t>> party;  // size and capacity

    bool operator==(const Presence&) const = default;

    // The main menu, also the worker's first presence.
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
// The worker clears the presence, closes the connection, sends one empty
// message on the reply and ends.
struct Shutdown {
    chan::Sender<std::monostate> reply;
};
}  // namespace cmd

using Cmd = std::variant<cmd::SetFromPage, cmd::Set, cmd::Clear, cmd::Resume, cmd::Visible, cmd::Shutdown>;

// The process-wide slot: the worker's command channel once it runs.
struct Discord {
    std::mutex mutex;
    std::optional<chan::Sender<Cmd>> sender;
    std::atomic<bool> started{false};
};

// Created on first use, never destroyed.
extern Discord& DISCORD;

// The application id from VEXA_DISCORD_CLIENT_ID, trimmed: 17 to 20 ASCII
// digits; none for anything else (an empty text included).
std::optional<std::string> client_id_from(std::string_view text);

// Reads the application id and starts the worker once (a thread that cannot
// be started is fatal); without a usable id, logs that presence is off.
void init();

// Whether the worker was started.
bool started();

// Hands the command to the worker; dropped when it does not run (with a
// warning when it has ended). Never blocks.
void send(Cmd command);

// Checks a presence card from the page (base64 of JSON) and sends it as
// SetFromPage; an invalid card is logged and dropped.
void set_from_page(std::string_view text);

// The checked presence of a card, or the error text of the first rule it
// breaks.
std::expected<Presence, std::string> parse_card(std::string_view text);

// The card's text at the key, trimmed and cut to 128 characters.
std::string clip(const nlohmann::json& card, std::string_view key);

// The card's image at the key: empty, an asset key, or an https URL on the
// site without a query; else an error text naming the key.
std::expected<std::string, std::string> image_ref(const nlohmann::json& card, std::string_view key);

// The activity object Discord is given for a presence.
nlohmann::json activity(const Presence& presence);

// The SET_ACTIVITY command for a presence (none clears it).
nlohmann::json activity_message(const std::optional<Presence>& presence, std::int64_t pid, std::string_view nonce);

// A fresh random version-4 UUID in lower case.
std::string new_nonce();

// The worker's time: the clock it reads and the wait for its next command.
// Tests run it on a clock of their own.
struct Clock {
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using Received = std::pair<std::optional<Cmd>, chan::RecvError>;

    std::function<TimePoint()> now;
    // Waits at most the duration (none: without a limit) for one command.
    std::function<Received(chan::Receiver<Cmd>&, std::optional<Duration>)> wait;

    static Clock steady();
};

// The clock of the worker that init starts (the steady clock unless a test
// program set another first).
void set_clock(Clock clock);

// The worker thread's state and steps.
class Worker {
public:
    Worker(std::string client_id, Clock clock, discord_ipc::Options ipc = {});

    // The worker loop: runs until Shutdown or until every sender is gone.
    void run(chan::Receiver<Cmd>& commands);

    // Sends the effective presence when it differs from what Discord shows
    // and the 15 s spacing allows it (a clear and a forced flush always go).
    void flush(bool force);
    // The connection failed: closed, and the next attempt comes 30 s later.
    void lost(const std::string& reason);

    // None when hidden, paused or nothing is wanted; else what is wanted.
    std::optional<Presence> effective() const;
    // When the loop has something to do next; none when that time cannot
    // be represented.
    std::optional<Clock::TimePoint> deadline(Clock::TimePoint now) const;
    // How long to wait for a command until the deadline: at least the floor;
    // none when the deadline cannot be represented.
    static std::optional<Clock::Duration> wait_time(std::optional<Clock::TimePoint> deadline, Clock::TimePoint now);

    // Applies one command; false when it was Shutdown (the worker is done).
    bool apply(Cmd command);

private:
    // One attempt to connect, when it is due.
    void maybe_connect();

    std::string client_id_;
    Clock clock_;
    discord_ipc::Client connection_;
    std::optional<Presence> desired_ = Presence::menu();
    std::optional<Presence> last_sent_;
    Clock::TimePoint next_connect_at_;
    std::optional<Clock::TimePoint> last_sent_at_;
    bool connected_ = false;
    bool paused_ = false;
    bool hidden_ = false;
};

}  // namespace quarnel::discord
