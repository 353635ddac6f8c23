// Edge hosts: the game site's relay hosts, reached over secure WebSocket for
// a probe of the page, an edge session carrying the page's frames, and the
// mirror upload of an exit's datagrams.
//
// A connection has two halves. The caller keeps the writing half (EdgeConn);
// the reading half hands what the edge sends to a sink, each event marked
// with the connection's number, so that a peer that has replaced its
// connection can tell the late events of the old one apart. Everything runs
// on the thread-default main context of the thread that dials (the relay
// agent's); the halves are used and destroyed there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GTlsDatabase GTlsDatabase;

namespace quarnel::ws {
class AsyncClient;
}

namespace quarnel::relay::agent {

// Whether the page's edge session path is one to dial: "/u/", a name of 1 to
// 300 bytes of ASCII letters, digits, ".", ":" and "-", the first "?", then
// exactly "auth_token=" and a token of 1 to 1024 bytes without "&", "#", "?"
// or a space (any other byte, non-ASCII included, may appear). Lengths are
// counted in bytes.
bool valid_path(std::string_view path);

// The URLs of the two connections the page asks for; the edge text is put in
// as it is (no port is added). A NUL byte of the path or the grant's token
// is written "%00", as the other control bytes go on the wire.
std::string probe_url(std::string_view edge);
std::string session_url(std::string_view edge, std::string_view path, std::string_view vtoken);

// The largest binary message of an edge that is passed on; longer ones are
// dropped and the connection goes on.
inline constexpr std::size_t max_edge_message = 16384;

// What the reading half of a connection reports.
struct EdgeEvent {
    enum Kind { Data, Closed };
    Kind kind = Data;
    std::uint64_t conn = 0;           // the connection's number (EdgeConn::id)
    std::vector<std::uint8_t> bytes;  // Data: one binary message
    std::string why;                  // Closed: "edge closed"
};

// Takes one event; false when nobody takes them any more (the peer is gone),
// which ends the reading at once.
using EdgeSink = std::function<bool(EdgeEvent)>;

struct EdgeOptions {
    // Certificates to trust; null trusts the system's store.
    GTlsDatabase* tls_database = nullptr;
    // From the start of the connect to the finished handshake.
    std::chrono::milliseconds connect_limit{8000};
};

// The writing half of one edge connection. Destroying it closes the
// connection as close() does.
class EdgeConn {
public:
    ~EdgeConn();
    EdgeConn(const EdgeConn&) = delete;
    EdgeConn& operator=(const EdgeConn&) = delete;

    // Unique in the process; the reader's events carry it.
    std::uint64_t id() const { return id_; }

    // One binary message; fails when the connection is no longer open.
    std::expected<void, std::string> send(std::span<const std::uint8_t> bytes);

    // Sends a close frame (errors ignored). The reader reports nothing
    // afterwards.
    void close();

    EdgeConn(std::uint64_t id, std::unique_ptr<ws::AsyncClient> client);

private:
    std::uint64_t id_;
    std::unique_ptr<ws::AsyncClient> client_;
};

// A dial in progress; destroying it abandons the dial (its callback is then
// never called). The callback may destroy it.
class EdgeDial {
public:
    virtual ~EdgeDial() = default;
};

using EdgeDialDone = std::function<void(std::expected<std::unique_ptr<EdgeConn>, std::string>)>;

// Dials the edge URL with the request header "Sec-WebSocket-Protocol:
// binary" and starts reading into the sink. `done` gets the writing half, or
// "edge url: {e}" (the WebSocket client refuses the URL, or it holds a NUL
// byte, which would cut it short), "edge timeout" (no
// finished handshake within the limit) or "edge: {e}" (name resolution, TCP,
// TLS or the handshake failed); it is never called inside dial_edge itself.
std::unique_ptr<EdgeDial> dial_edge(std::string_view url, EdgeSink sink, EdgeDialDone done,
                                    const EdgeOptions& options = {});

}  // namespace quarnel::relay::agent
