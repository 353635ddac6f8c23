// A stand-in for the game site's central WebSocket service on loopback, in
// the broker and relay roles: it checks the authentication, records what
// clients send (with the time on the test's clock), sends what a test asks
// for and closes sessions with chosen codes. It can also serve the few pages
// the client's splash and game window need, so that the client can run whole
// against it. It runs libsoup's server on a thread of its own; every method
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_server.h"

namespace quarnel::testing {

using Clock = std::chrono::steady_clock;

// What the stand-in does with a connection once its first message (the
// authentication) has arrived.
struct Act {
    enum Kind {
        Nothing,   // keep the session open and wait for the test
        Ready,     // send {"t":"ready"}
        Draining,  // send {"t":"draining"}
        Close,     // close with `code` (none: a close frame without a code)
        Drop,      // cut the TCP connection without a close frame
    };
    Kind kind = Nothing;
    std::optional<int> code;
};

class CentralStandin {
public:
    struct Options {
        // Serve TLS with this certificate and key (PEM files).
        std::optional<std::filesystem::path> cert_file, key_file;
        // Acts for successive connections; after the list, `then`.
        std::vector<Act> script;
        Act then{Act::Ready};
        // When set, the first message must be {"broker_token":token,
        // "role":role,"t":"auth"} and the "Origin" header, when one is
        // expected, that origin; otherwise the session is closed with 4001
        // (the script's act is not done).
        struct Auth {
            std::string token;
            std::string role;
            std::optional<std::string> origin;
        };
        std::optional<Auth> expect;
        // The time of each event; the steady clock unless the test has one
        // of its own.
        std::function<Clock::time_point()> clock;
        // Also serve a root page and the changelog (/api/changelog) for the
        // client's splash and game window.
        bool site = false;
    };

    struct Event {
        enum Kind { Connected, Text, Closed } kind;
        int session = 0;
        std::string text;    // Connected: the request path; Text: the message
        std::string origin;  // Connected: the "Origin" header ("" when absent)
        int code = 0;        // Closed: the close code seen by the server
        Clock::time_point at;
    };

    CentralStandin() : CentralStandin(Options{}) {}
    explicit CentralStandin(Options options);
    ~CentralStandin();
    CentralStandin(const CentralStandin&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" (https with TLS): the origin to give the client.
    std::string origin() const;

    // The handshake at this path prefix is answered with a redirect.
    void add_redirect(const std::string& path_prefix, const std::string& location, int status = 302);

    // Next event of any session, in arrival order; none at the deadline.
    std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Next event of the kind (events of other kinds before it are dropped).
    std::optional<Event> next_of(Event::Kind kind, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next text message that parses as JSON with this "t".
    std::optional<Event> next_message(const std::string& type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends a text message on the session (0: the latest one); returns the
    // moment it was handed to the socket, taken on the server's thread.
    Clock::time_point send(const std::string& text, int session = 0);
    // Sends the text `count` times as fast as the server can (one job on its
    // thread).
    void flood(const std::string& text, int count, int session = 0);
    // Writes one text frame holding the bytes as they are, UTF-8 or not
    // (libsoup itself sends only valid text).
    void send_unchecked(const std::string& bytes, int session = 0);
    // Writes the bytes to the session's stream as they are: frames made with
    // ws_frame() or ws_fragmented(). Returns at once; the bytes go out after
    // what the calls before asked for, but may overtake a message of
    // send() that libsoup has not written whole yet (a large one to a client
    // that does not read).
    void send_raw(const std::string& bytes, int session = 0);
    // The same, returning once the bytes are written: the client has taken
    // them into its socket's buffer.
    void send_raw_and_wait(const std::string& bytes, int session = 0);
    void close(std::optional<int> code, int session = 0);
    void drop(int session = 0);
    int latest_session() const;
    int sessions_started() const;

    // Blocks the server's thread (pings go unanswered) until thaw().
    void freeze();
    void thaw();

private:
    // Server thread: a new WebSocket session.
    void accept(SoupWebsocketConnection* conn, const std::string& path, const std::string& origin);
    // Server thread: whether a session's first message authenticates it.
    bool authenticated(int session, const std::string& text) const;
    void run_on_server(std::function<void()> work, bool wait);
    void write_on_server(const std::string& bytes, int session, bool wait);
    void push(Event e);
    void act(int session, const Act& a);
    SoupWebsocketConnection* conn_of(int session);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::map<int, bool> authed_;          // server thread only
    std::map<int, std::string> origins_;  // server thread only
    std::vector<std::unique_ptr<std::pair<std::string, int>>> redirects_;
    bool frozen_ = false;
    SoupServer* soup_ = nullptr;  // server thread only
    // Last: stopped first, while what its handlers touch is still there.
    std::unique_ptr<WsServer> server_;
    // The same server, for its own thread and the rest (it stays set while
    // the server stops).
    WsServer* ws_ = nullptr;
};

// A central service that keeps sending the same text, as fast as the client
// takes it: on a thread of its own, blocks of about 256 KiB of text frames,
// each written once the client has taken the one before, so the client
// always has texts waiting and the stand-in holds one block at most. With a
// marker, each block ends with it (a relay answers {"t":"ready"} with
// "relay_hello" once it has read that far).
class CentralFlood {
public:
    CentralFlood(CentralStandin& central, const std::string& text, std::optional<std::string> marker = std::nullopt,
                 int session = 0);
    // Texts in a block, the marker not counted.
    std::uint64_t per_block() const { return per_block_; }
    ~CentralFlood();
    CentralFlood(const CentralFlood&) = delete;
    // Ends the flood once the block on its way is written.
    void stop();
    // Texts written so far.
    std::uint64_t texts() const { return texts_.load(); }

private:
    std::uint64_t per_block_;
    std::atomic<bool> on_{true};
    std::atomic<std::uint64_t> texts_{0};
    std::thread thread_;
};

std::string base64(const std::string& bytes);
// The ticket keltrim's simulated Steam mints for a server on the port, in
// base64 as the answer to the central service carries it.
std::string ticket_for(int port);

}  // namespace quarnel::testing
