// An asynchronous WebSocket client on a GLib main context.
//
// Everything runs on the thread-default main context of the thread that
// calls connect(): the connection's I/O, its events and the completion of
// the connect. Use the client, and destroy it, on that thread only. Nothing
// blocks: a send queues the message, events arrive as callbacks.
//
// Proxies are not used (the connection goes straight to the resolved
// addresses); TLS trusts the system's store unless a database is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GTlsDatabase GTlsDatabase;

namespace quarnel::ws {

struct AsyncOptions {
    // The "Origin" header of the handshake request; none sends no header.
    std::optional<std::string> origin;
    // Further request headers.
    std::vector<std::pair<std::string, std::string>> headers;
    // Offered subprotocols (Sec-WebSocket-Protocol); the server must pick
    // one of them when any are given.
    std::vector<std::string> protocols;
    // Certificates to trust; null trusts the system's store.
    GTlsDatabase* tls_database = nullptr;
    // The handshake fails when it has not finished this long after connect()
    // (zero: no limit of our own).
    std::chrono::milliseconds handshake_timeout{0};
    // Largest payload of one incoming frame; a larger frame ends the
    // connection with an error (zero: no limit).
    std::size_t max_incoming_payload = 16 * 1024 * 1024;
    // Largest incoming message, all its frames together; a larger one is
    // dropped as it arrives, never gathered, and the connection goes on
    // (net/websocket_gate.h). Frames up to it pass the frame limit above
    // only when they are within that limit too.
    std::size_t max_message = 16 * 1024 * 1024;
    // Ping interval; zero sends no pings (pings of the server are always
    // answered).
    std::chrono::seconds keepalive{0};
};

// How a connection ended.
struct Ended {
    // The peer's close frame arrived: its code, none for a frame without
    // one. Otherwise (read error, end of stream) `error` says what happened.
    bool close_frame = false;
    std::optional<int> code;
    std::string error;
};

class AsyncClient {
public:
    struct Events {
        std::function<void(std::string text)> on_text;
        std::function<void(std::string bytes)> on_binary;
        // Once, when the connection has ended without our own close(). The
        // client may be destroyed inside any of these callbacks.
        std::function<void(const Ended&)> on_ended;
    };

    using Done = std::function<void(std::expected<std::unique_ptr<AsyncClient>, std::string>)>;

    // A connect in progress; destroying it cancels the connect, and `done`
    // is then never called.
    class Attempt {
    public:
        virtual ~Attempt() = default;
    };

    // Starts connecting to a "ws" or "wss" URL; `done` gets the client (its
    // events set with set_events before any arrives) or the failure's text.
    // `done` never runs inside connect() itself.
    static std::unique_ptr<Attempt> connect(std::string_view url, const AsyncOptions& options, Done done);

    ~AsyncClient();
    AsyncClient(const AsyncClient&) = delete;
    AsyncClient& operator=(const AsyncClient&) = delete;

    // Events that arrive before this is called wait for it.
    void set_events(Events events);

    // Queues one message; fails when the connection is not open (a text
    // must be valid UTF-8, a binary message must not be empty).
    std::expected<void, std::string> send_text(std::string_view text);
    std::expected<void, std::string> send_binary(std::string_view bytes);

    // Sends a close frame with the code (none: a frame without a code). No
    // event follows; the connection is let go of when the peer answers, or
    // shortly after.
    void close(std::optional<int> code);

    // Whether the connection is open for sending.
    bool is_open() const;

    // The subprotocol the server chose, if any.
    std::optional<std::string> protocol() const;

    struct Impl;

private:
    explicit AsyncClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::ws
