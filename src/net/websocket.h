// A blocking WebSocket client for worker threads.
//
// Each client runs libsoup on a private main context that it pushes as the
// thread default while it works, so a client belongs to the thread that
// connected it and must be used and destroyed there. Operations block the
// calling thread until they are done; nothing runs in between, so pings from
// the server are answered only while the thread is inside read().
//
// Messages are taken from the wire one at a time: the next one is read only
// once read() is called again, so what was read is handled (and answered)
// before a fault further on can end the connection.
//
// Liveness: with a keep-alive interval the client pings the server at that
// interval, and a read fails once nothing at all (pong, message or close) has
// arrived for the interval plus the pong time-out. A server that goes silent
// therefore ends the connection with an error instead of holding the thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GTlsDatabase GTlsDatabase;

namespace quarnel::ws {

struct Options {
    // The "Origin" header of the handshake request; none sends no header.
    std::optional<std::string> origin;
    // Further request headers.
    std::vector<std::pair<std::string, std::string>> headers;
    // Redirects of the handshake that are followed; one more is an error.
    int max_redirects = 3;
    // Certificates to trust; null trusts the system's store.
    GTlsDatabase* tls_database = nullptr;
    // Ping interval; zero sends no pings and never gives up on a silent
    // server.
    std::chrono::seconds keepalive{30};
    // How long after a due pong the server is given before the read fails.
    std::chrono::seconds pong_timeout{20};
    // Time-out of each socket operation while connecting and in the
    // handshake.
    std::chrono::seconds connect_timeout{60};
    // Largest incoming message, all its frames together; a larger one is
    // dropped as it arrives, never gathered, and the connection goes on
    // (net/websocket_gate.h).
    std::size_t max_message = 16 * 1024 * 1024;
};

struct Message {
    enum class Kind { Text, Close };
    Kind kind = Kind::Text;
    std::string text;    // Text: the message
    int close_code = 0;  // Close: the peer's code; 0 when its close frame had none
};

// Whether the URL is one to connect to: it parses, its scheme is "ws" or
// "wss" and it names a host. The failure says why not.
std::expected<void, std::string> check_url(std::string_view url);

class Client {
public:
    // Connects and performs the handshake; the URL's scheme is "ws" or
    // "wss". The failure is a text describing it.
    static std::expected<std::unique_ptr<Client>, std::string> connect(std::string_view url, const Options& options);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Queues one text message; fails when the connection is no longer open.
    std::expected<void, std::string> send_text(std::string_view text);

    // The next text message or the peer's close frame; binary messages are
    // skipped and pings answered. After a close or an error every further
    // read fails.
    std::expected<Message, std::string> read();

    // Starts the closing handshake with the code (best effort, no waiting
    // beyond what is already possible without blocking).
    void close(int code);

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::ws
