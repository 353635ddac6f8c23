#include "support/edge_standin.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

namespace quarnel::testing {
namespace {

// A loopback port that completes TCP connections (the kernel does) and
// never reads from them.
int listen_silently(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

EdgeStandin::EdgeStandin(Options options) : options_(std::move(options)) {
    silent_fd_ = listen_silently(silent_port_);
    if (silent_fd_ < 0) throw std::runtime_error("edge stand-in: no silent port");
    WsServer::Options server;
    server.cert_file = options_.cert_file;
    server.key_file = options_.key_file;
    server.port = options_.port;
    try {
        server_ = std::make_unique<WsServer>("edge stand-in", server, [this](WsServer& ws, SoupServer*) {
            ws_ = &ws;
            static const char* const protocols[] = {"binary", nullptr};
            ws.add_websocket_handler(nullptr, protocols, [this](SoupServerMessage* msg, SoupWebsocketConnection* conn) {
                GUri* uri = soup_server_message_get_uri(msg);
                std::string path = g_uri_get_path(uri);
                if (const char* q = g_uri_get_query(uri)) path += std::string("?") + q;
                const char* protocol = soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                                                    "Sec-WebSocket-Protocol");
                accept(conn, path, protocol ? protocol : "");
            });
        });
    } catch (...) {
        ::close(silent_fd_);
        throw;
    }
}

EdgeStandin::~EdgeStandin() {
    server_.reset();
    ::close(silent_fd_);
}

int EdgeStandin::port() const { return ws_->port(); }

std::string EdgeStandin::host() const { return "127.0.0.1:" + std::to_string(port()); }
std::string EdgeStandin::silent_host() const { return "127.0.0.1:" + std::to_string(silent_port_); }

void EdgeStandin::run_on_server(std::function<void()> work) { ws_->run(std::move(work)); }

void EdgeStandin::set_greeting(std::optional<std::string> greeting) {
    run_on_server([&] { options_.greeting = std::move(greeting); });
}

void EdgeStandin::push(Event e) {
    e.at = Clock::now();
    {
        std::lock_guard l(mutex_);
        if (e.kind == Event::Connected) ++open_;
        if (e.kind == Event::Closed) --open_;
        events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

void EdgeStandin::accept(SoupWebsocketConnection* conn, const std::string& path, const std::string& protocol) {
    // Mirror batches may be larger than libsoup's default limit.
    soup_websocket_connection_set_max_incoming_payload_size(conn, 0);
    int id = ws_->add_session(
        conn,
        [this](int id, int type, std::string data) {
            push(Event{type == SOUP_WEBSOCKET_DATA_BINARY ? Event::Binary : Event::Text, id, std::move(data)});
        },
        [this](int id, int code) {
            push(Event{Event::Closed, id, {}, {}, code});
        });
    push(Event{Event::Connected, id, path, protocol});

    if (options_.greeting) send_message(conn, SOUP_WEBSOCKET_DATA_BINARY, *options_.greeting);
    if (options_.close_at_once) soup_websocket_connection_close(conn, gushort(*options_.close_at_once), nullptr);
}

SoupWebsocketConnection* EdgeStandin::conn_of(int session) { return ws_->session(session); }

void EdgeStandin::send_binary(const std::string& bytes, int session) {
    run_on_server([&] {
        if (auto* conn = conn_of(session)) send_message(conn, SOUP_WEBSOCKET_DATA_BINARY, bytes);
    });
}

void EdgeStandin::send_text(const std::string& text, int session) {
    run_on_server([&] {
        if (auto* conn = conn_of(session)) send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, text);
    });
}

void EdgeStandin::send_raw(const std::string& bytes, int session) {
    ws_->run(
        [this, bytes, session] {
            if (auto* conn = conn_of(session)) write_raw(conn, bytes);
        },
        false);
}

void EdgeStandin::close(std::optional<int> code, int session) {
    run_on_server([&] {
        auto* conn = conn_of(session);
        if (!conn) return;
        if (code)
            soup_websocket_connection_close(conn, gushort(*code), nullptr);
        else
            g_io_stream_close(soup_websocket_connection_get_io_stream(conn), nullptr, nullptr);
    });
}

int EdgeStandin::latest_session() const { return ws_->latest_session(); }

int EdgeStandin::open_sessions() const {
    std::lock_guard l(mutex_);
    return open_;
}

std::optional<EdgeStandin::Event> EdgeStandin::next(std::chrono::milliseconds timeout) {
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, timeout, [this] { return !events_.empty(); })) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<EdgeStandin::Event> EdgeStandin::next_of(Event::Kind kind, std::chrono::milliseconds timeout) {
    return next_wanted([this](auto left) { return next(left); }, [&](const Event& e) { return e.kind == kind; },
                       timeout);
}

std::optional<EdgeStandin::Event> EdgeStandin::take(Event::Kind kind) {
    std::lock_guard l(mutex_);
    while (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        if (e.kind == kind) return e;
    }
    return std::nullopt;
}

std::optional<std::vector<MirroredDatagram>> decode_mirror_batch(const std::string& message) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = static_cast<uInt>(message.size());
    std::string raw;
    int rc = Z_OK;
    char buf[65536];
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        raw.append(buf, sizeof buf - z.avail_out);
    }
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;

    auto be = [&](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(raw[at + i]);
        return v;
    };
    if (raw.size() < 9 || raw[0] != 0x01) return std::nullopt;
    std::uint64_t base = be(1, 8);
    std::vector<MirroredDatagram> out;
    for (std::size_t at = 9; at < raw.size();) {
        if (raw.size() - at < 7) return std::nullopt;
        unsigned char dir = static_cast<unsigned char>(raw[at]);
        std::size_t n = be(at + 5, 2);
        if (dir > 1 || n == 0 || raw.size() - at - 7 < n) return std::nullopt;
        out.push_back({dir == 1, base + be(at + 1, 4), raw.substr(at + 7, n)});
        at += 7 + n;
    }
    return out;
}

}  // namespace quarnel::testing
