// A stand-in for the Discord desktop app's IPC socket: a Unix socket server
// in a test's own folder that speaks the handshake, answers commands and
// records every SET_ACTIVITY it is sent. Faults make it refuse connections,
// close in the middle of an exchange, answer slowly, answer with a frame over
// the client's limit, reject cards or ping before it answers. It runs on a
// GLib main context of its own thread; every method may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace quarnel::testing {

class DiscordStandin {
public:
    struct Faults {
        bool refuse = false;                 // close each connection as soon as it is accepted
        bool reject_handshake = false;       // answer the handshake with a close frame
        bool close_on_activity = false;      // record a SET_ACTIVITY, then close without an answer
        std::chrono::milliseconds delay{0};  // before every answer
        bool oversized = false;              // answer a SET_ACTIVITY with a frame announcing 64 KiB + 1
        bool reject_activity = false;        // answer a SET_ACTIVITY with the event "ERROR"
        bool ping_first = false;             // ping before every answer to a command
    };

    // Listens at the path at once unless told otherwise.
    explicit DiscordStandin(std::filesystem::path socket, bool listen_now = true);
    ~DiscordStandin();
    DiscordStandin(const DiscordStandin&) = delete;

    // Creates the socket (again, after stop).
    void listen();
    // Closes the socket and every connection and removes the socket file,
    // as a Discord that quits.
    void stop();
    void set_faults(const Faults& faults);

    // The SET_ACTIVITY commands received, whole, in order.
    std::vector<nlohmann::json> messages() const;
    // Their "args"."activity" values (null for a clear).
    std::vector<nlohmann::json> activities() const;
    // The handshakes received.
    std::vector<nlohmann::json> handshakes() const;
    int accepted() const;
    // Connections not yet closed by either side.
    int open_connections() const;
    int pongs() const;

    // Waits until at least n SET_ACTIVITY commands have arrived.
    bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_handshakes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const std::filesystem::path& path() const { return path_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::filesystem::path path_;
};

}  // namespace quarnel::testing
