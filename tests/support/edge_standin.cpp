#include "support/edge_standin.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <future>
#include <stdexcept>

namespace quarnel::testing {
namespace {

struct Job {
    std::function<void()> work;
};

gboolean run_job(gpointer data) {
    static_cast<Job*>(data)->work();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

void on_websocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer self) {
    if (GSocket* socket = soup_server_message_get_socket(msg))
        g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    GUri* uri = soup_server_message_get_uri(msg);
    std::string path = g_uri_get_path(uri);
    if (const char* q = g_uri_get_query(uri)) path += std::string("?") + q;
    const char* protocol =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Sec-WebSocket-Protocol");
    static_cast<EdgeStandin*>(self)->accept(conn, path, protocol ? protocol : "");
}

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

void send_message(SoupWebsocketConnection* conn, SoupWebsocketDataType type, const std::string& bytes) {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    soup_websocket_connection_send_message(conn, type, b);
    g_bytes_unref(b);
}

}  // namespace

EdgeStandin::EdgeStandin(Options options) : options_(std::move(options)) {
    silent_fd_ = listen_silently(silent_port_);
    if (silent_fd_ < 0) throw std::runtime_error("edge stand-in: no silent port");
    std::promise<std::string> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GError* e = nullptr;
        GTlsCertificate* cert =
            g_tls_certificate_new_from_files(options_.cert_file.c_str(), options_.key_file.c_str(), &e);
        if (!cert) {
            started.set_value(std::string("certificate: ") + e->message);
            g_error_free(e);
            g_main_context_pop_thread_default(ctx_);
            return;
        }
        server_ = soup_server_new("tls-certificate", cert, nullptr);
        g_object_unref(cert);
        const char* protocols[] = {"binary", nullptr};
        soup_server_add_websocket_handler(server_, nullptr, nullptr, const_cast<char**>(protocols), on_websocket, this,
                                          nullptr);
        auto flags = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS);
        if (!soup_server_listen_local(server_, guint(options_.port), flags, &e)) {
            started.set_value(std::string("listen: ") + e->message);
            g_error_free(e);
            g_object_unref(server_);
            g_main_context_pop_thread_default(ctx_);
            return;
        }
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        started.set_value("");
        while (!stop_) g_main_context_iteration(ctx_, TRUE);
        auto open = std::move(conns_);
        conns_.clear();
        for (auto& [id, conn] : open) g_object_unref(conn);
        soup_server_disconnect(server_);
        g_object_unref(server_);
        while (g_main_context_iteration(ctx_, FALSE)) {}
        g_main_context_pop_thread_default(ctx_);
    });
    std::string problem = ready.get();
    if (!problem.empty()) {
        thread_.join();
        g_main_context_unref(ctx_);
        ::close(silent_fd_);
        throw std::runtime_error("edge stand-in: " + problem);
    }
}

EdgeStandin::~EdgeStandin() {
    run_on_server([this] { stop_ = true; });
    thread_.join();
    g_main_context_unref(ctx_);
    ::close(silent_fd_);
}

std::string EdgeStandin::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string EdgeStandin::silent_host() const { return "127.0.0.1:" + std::to_string(silent_port_); }

void EdgeStandin::run_on_server(std::function<void()> work) {
    std::promise<void> done;
    auto f = done.get_future();
    g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, run_job, new Job{[&] {
                                   work();
                                   done.set_value();
                               }},
                               free_job);
    f.wait();
}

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
    int id;
    {
        std::lock_guard l(mutex_);
        id = ++last_session_;
    }
    g_object_ref(conn);
    conns_[id] = conn;
    // Mirror batches may be larger than libsoup's default limit.
    soup_websocket_connection_set_max_incoming_payload_size(conn, 0);
    push(Event{Event::Connected, id, path, protocol});

    struct Ctx {
        EdgeStandin* self;
        int id;
    };
    auto* c = new Ctx{this, id};
    g_signal_connect_data(conn, "message",
                          G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
                              auto* c = static_cast<Ctx*>(data);
                              gsize len = 0;
                              const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &len));
                              auto kind = type == SOUP_WEBSOCKET_DATA_BINARY ? Event::Binary : Event::Text;
                              c->self->push(Event{kind, c->id, std::string(bytes ? bytes : "", len)});
                          }),
                          c, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer data) {
            auto* c = static_cast<Ctx*>(data);
            c->self->push(Event{Event::Closed, c->id, {}, {}, soup_websocket_connection_get_close_code(conn)});
            auto it = c->self->conns_.find(c->id);
            if (it != c->self->conns_.end()) {
                c->self->conns_.erase(it);
                // Let go of it once the signal is over, on the server's own
                // context.
                GSource* idle = g_idle_source_new();
                g_source_set_callback(
                    idle,
                    +[](gpointer p) -> gboolean {
                        g_object_unref(p);
                        return G_SOURCE_REMOVE;
                    },
                    conn, nullptr);
                g_source_attach(idle, c->self->ctx_);
                g_source_unref(idle);
            }
        }),
        c, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));

    if (options_.greeting) send_message(conn, SOUP_WEBSOCKET_DATA_BINARY, *options_.greeting);
    if (options_.close_at_once) soup_websocket_connection_close(conn, gushort(*options_.close_at_once), nullptr);
}

SoupWebsocketConnection* EdgeStandin::conn_of(int session) {
    if (session == 0) session = latest_session();
    auto it = conns_.find(session);
    return it == conns_.end() ? nullptr : it->second;
}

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

int EdgeStandin::latest_session() const {
    std::lock_guard l(mutex_);
    return last_session_;
}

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
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto e = next(left);
        if (!e) return std::nullopt;
        if (e->kind == kind) return e;
    }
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
