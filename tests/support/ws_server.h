// What the WebSocket stand-ins share: a libsoup server on loopback, run on a
// thread of its own with its own main context, and the sessions it accepted,
// numbered from 1 in the order they came. Jobs from any thread run on the
// server's thread; everything named "server thread" runs only there.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace quarnel::testing {

class WsServer {
public:
    struct Options {
        // Serve TLS with this certificate and key (PEM files).
        std::optional<std::filesystem::path> cert_file, key_file;
        // The port to listen on; 0 takes a free one.
        int port = 0;
    };
    // Server thread, before the server listens: adds the handlers.
    using Setup = std::function<void(WsServer&, SoupServer*)>;
    // Server thread: a message of a session (SOUP_WEBSOCKET_DATA_TEXT or
    // _BINARY) and its end with the close code the server saw.
    using OnMessage = std::function<void(int session, int type, std::string data)>;
    using OnClosed = std::function<void(int session, int code)>;
    // Server thread: a new session's handshake, before it is numbered.
    using OnHandshake = std::function<void(SoupServerMessage*, SoupWebsocketConnection*)>;

    // Starts the server; throws std::runtime_error("<name>: ...") when it
    // cannot (a bad certificate, a port in use).
    WsServer(std::string name, Options options, Setup setup);
    // Stops the server and lets go of the sessions still open; the owner's
    // handlers may still be called until it returns.
    ~WsServer();
    WsServer(const WsServer&) = delete;

    int port() const { return port_; }
    bool tls() const { return tls_; }

    // Runs the work on the server's thread; with `wait`, returns once it ran.
    void run(std::function<void()> work, bool wait = true);

    // Server thread: answers WebSocket handshakes at the path (null: any)
    // offering the subprotocols (null-terminated; null: none), each socket
    // with TCP_NODELAY.
    void add_websocket_handler(const char* path, const char* const* protocols, OnHandshake on_handshake);
    // Server thread: a session of its own for the connection, reported to
    // the handlers until it closes; returns its number.
    int add_session(SoupWebsocketConnection* conn, OnMessage on_message, OnClosed on_closed);
    // Server thread: the session's connection (0: the latest session); null
    // once it closed.
    SoupWebsocketConnection* session(int id);
    // Any thread: the number of the latest session (0 before the first).
    int latest_session() const { return last_session_.load(); }

private:
    std::string name_;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    SoupServer* server_ = nullptr;
    int port_ = 0;
    bool tls_ = false;
    bool stop_ = false;                              // server thread only
    std::map<int, SoupWebsocketConnection*> conns_;  // server thread only
    std::list<OnHandshake> handshakes_;              // server thread only
    std::atomic<int> last_session_{0};
};

// The first event that `next(timeout)` gives for which `wanted` holds,
// dropping those before it; none once the timeout has passed.
template <typename Next, typename Wanted>
auto next_wanted(Next next, Wanted wanted, std::chrono::milliseconds timeout) -> decltype(next(timeout)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto e = next(left);
        if (!e || wanted(*e)) return e;
    }
}

// Sends one message of the type (SOUP_WEBSOCKET_DATA_TEXT or _BINARY).
void send_message(SoupWebsocketConnection* conn, int type, const std::string& bytes);

// One frame as a server writes it (not masked): the opcode (1 text, 2
// binary, 0 continuation, 8-10 control), FIN when `fin`.
std::string ws_frame(int opcode, bool fin, std::string_view payload);
// A message of the type (1 text, 2 binary) as frames of at most `fragment`
// bytes of payload each.
std::string ws_fragmented(int opcode, std::string_view payload, std::size_t fragment);
// Writes bytes to the connection's stream as they are, past libsoup (which
// never fragments what it sends, and sends only valid text); server thread,
// which it blocks until they are written.
void write_raw(SoupWebsocketConnection* conn, std::string_view bytes);

}  // namespace quarnel::testing
