// A stand-in for the game site's edge hosts on loopback: a secure WebSocket
// server with a test certificate that answers probes, edge sessions and
// mirror uploads at any path. It records every connection and message, sends
// what a test asks for (a greeting on each new connection, messages of any
// size, closes) and has a second port that accepts TCP and then stays silent.
// It runs libsoup's server on a thread of its own; every method may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ws_server.h"

namespace quarnel::testing {

class EdgeStandin {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // The server's certificate and key (PEM files), e.g. from
        // make_test_certificate.
        std::filesystem::path cert_file, key_file;
        // The port to listen on; 0 takes a free one.
        int port = 0;
        // Sent as one binary message on every new connection, right after
        // the handshake.
        std::optional<std::string> greeting;
        // Close every new connection right after the handshake (and the
        // greeting), with this code.
        std::optional<int> close_at_once;
    };

    struct Event {
        enum Kind { Connected, Binary, Text, Closed } kind;
        int session = 0;
        std::string data;      // Connected: path and query; Binary, Text: the message
        std::string protocol;  // Connected: the Sec-WebSocket-Protocol header ("" when absent)
        int code = 0;          // Closed: the close code seen by the server
        Clock::time_point at;
    };

    explicit EdgeStandin(Options options);
    ~EdgeStandin();
    EdgeStandin(const EdgeStandin&) = delete;

    int port() const;
    // "127.0.0.1:PORT", the edge text as an allowlist names it.
    std::string host() const;
    // A port on which TCP connections are accepted and never answered.
    int silent_port() const { return silent_port_; }
    std::string silent_host() const;

    void set_greeting(std::optional<std::string> greeting);

    // Next event of any session, in arrival order; none at the deadline.
    std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Next event of the kind (events of other kinds before it are dropped).
    std::optional<Event> next_of(Event::Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Without waiting: the first event of the kind that has arrived (events
    // of other kinds before it are dropped); none when there is none yet.
    std::optional<Event> take(Event::Kind kind);

    // Sends on the session (0: the latest one).
    void send_binary(const std::string& bytes, int session = 0);
    void send_text(const std::string& text, int session = 0);
    // Writes the bytes to the session's stream as they are (ws_frame()).
    // Returns at once; like CentralStandin::send_raw, the bytes may overtake
    // a message of send_binary() that libsoup has not written whole yet.
    void send_raw(const std::string& bytes, int session = 0);
    // A close frame with the code; none: cut the TCP connection.
    void close(std::optional<int> code, int session = 0);
    int latest_session() const;
    // Connections that are open now.
    int open_sessions() const;

private:
    // Server thread: a new WebSocket session.
    void accept(SoupWebsocketConnection* conn, const std::string& path, const std::string& protocol);
    void run_on_server(std::function<void()> work);
    void push(Event e);
    SoupWebsocketConnection* conn_of(int session);

    Options options_;
    int silent_fd_ = -1;
    int silent_port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    int open_ = 0;
    // Last: stopped first, while what its handlers touch is still there.
    std::unique_ptr<WsServer> server_;
    // The same server, for its own thread and the rest (it stays set while
    // the server stops).
    WsServer* ws_ = nullptr;
};

// One datagram of a decoded mirror batch.
struct MirroredDatagram {
    bool from_server = false;
    std::uint64_t time = 0;  // base time plus the record's offset
    std::string data;
};

// Inflates a mirror batch as the edge receives it and reads its records;
// none when it is not a well-formed batch.
std::optional<std::vector<MirroredDatagram>> decode_mirror_batch(const std::string& message);

}  // namespace quarnel::testing
