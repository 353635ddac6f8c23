#include "net/websocket.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <deque>

#include <fmt/format.h>

#include "base/text.h"
#include "net/context_scope.h"
#include "net/websocket_gate.h"

namespace quarnel::ws {
namespace {

constexpr GUriFlags kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

using net::ContextScope;

bool is_redirect(guint status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Our own sockets send small messages that must not wait for an
// acknowledgement of the previous one.
void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer) {
    if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(connection)) return;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
    if (socket) g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

struct ConnectState {
    std::size_t max_message;
    bool done = false;
    SoupWebsocketConnection* conn = nullptr;
    GError* error = nullptr;
    bool not_gated = false;
};

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* st = static_cast<ConnectState*>(data);
    st->done = true;
    SoupWebsocketConnection* made = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &st->error);
    if (!made) return;
    st->conn = take_over(made, GateOptions{.max_message = st->max_message, .one_at_a_time = true});
    st->not_gated = !st->conn;
}

// The WebSocket URL for a redirect target: http and https become ws and wss.
std::expected<GUri*, std::string> redirect_target(GUri* current, const char* location) {
    GError* e = nullptr;
    GUri* next = g_uri_parse_relative(current, location, kUriFlags, &e);
    if (!next)
        return std::unexpected(
            fmt::format("bad redirect location {}: {}", text::debug_quote(location), text::take_error(e)));
    std::string scheme = text::ascii_lower(g_uri_get_scheme(next));
    const char* mapped = nullptr;
    if (scheme == "ws" || scheme == "http") mapped = "ws";
    if (scheme == "wss" || scheme == "https") mapped = "wss";
    if (!mapped) {
        g_uri_unref(next);
        return std::unexpected(fmt::format("redirect to an unsupported scheme: {}", text::debug_quote(location)));
    }
    // The connection carries credentials once it stands: never trade TLS
    // for a plain connection.
    if (std::string_view(g_uri_get_scheme(current)) == "wss" && std::string_view(mapped) == "ws") {
        g_uri_unref(next);
        return std::unexpected(fmt::format("refusing a redirect from wss to ws: {}", text::debug_quote(location)));
    }
    GUri* out = g_uri_build(g_uri_get_flags(next), mapped, g_uri_get_userinfo(next), g_uri_get_host(next),
                            g_uri_get_port(next), g_uri_get_path(next), g_uri_get_query(next), nullptr);
    g_uri_unref(next);
    return out;
}

}  // namespace

std::expected<void, std::string> check_url(std::string_view url) {
    std::string url_text(url);
    GError* e = nullptr;
    GUri* uri = g_uri_parse(url_text.c_str(), kUriFlags, &e);
    if (!uri) return std::unexpected(text::take_error(e));
    std::string scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    bool has_host = host && *host;
    g_uri_unref(uri);
    if (scheme != "ws" && scheme != "wss") return std::unexpected(fmt::format("URL scheme not supported: {}", scheme));
    if (!has_host) return std::unexpected(std::string("URL has no host"));
    return {};
}

struct Client::Impl {
    GMainContext* ctx = nullptr;
    SoupSession* session = nullptr;
    SoupWebsocketConnection* conn = nullptr;

    std::deque<std::string> texts;
    std::optional<std::string> error;
    bool we_closed = false;
    bool peer_closed = false;  // the peer's close frame arrived
    int peer_code = 0;
    bool close_reported = false;
    bool ended = false;  // the connection is gone (closed signal)

    gint64 last_rx = 0;  // monotonic, microseconds
    gint64 idle_limit = 0;

    ~Impl() {
        if (ctx) g_main_context_push_thread_default(ctx);
        if (conn) {
            g_signal_handlers_disconnect_by_data(conn, this);
            let_next_message_through(conn, true);
            if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            // Let whatever can go out without waiting go out.
            for (int i = 0; i < 16 && g_main_context_iteration(ctx, FALSE); ++i) {}
            g_object_unref(conn);
        }
        if (session) g_object_unref(session);
        if (ctx) {
            while (g_main_context_iteration(ctx, FALSE)) {}
            g_main_context_pop_thread_default(ctx);
            g_main_context_unref(ctx);
        }
    }

    static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->last_rx = g_get_monotonic_time();
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        gsize len = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &len));
        self->texts.emplace_back(bytes ? bytes : "", len);
    }

    static void on_pong(SoupWebsocketConnection*, GBytes*, gpointer data) {
        static_cast<Impl*>(data)->last_rx = g_get_monotonic_time();
    }

    static void on_error(SoupWebsocketConnection*, GError* e, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->error) self->error = e && e->message ? e->message : "WebSocket error";
    }

    static void on_closing(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->last_rx = g_get_monotonic_time();
        if (self->we_closed || self->error) return;
        self->peer_closed = true;
        int code = soup_websocket_connection_get_close_code(conn);
        // libsoup reports a close frame without a code as "no status".
        self->peer_code = code == SOUP_WEBSOCKET_CLOSE_NO_STATUS ? 0 : code;
    }

    static void on_closed(SoupWebsocketConnection*, gpointer data) { static_cast<Impl*>(data)->ended = true; }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

std::expected<std::unique_ptr<Client>, std::string> Client::connect(std::string_view url, const Options& options) {
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    std::string url_text(url);
    GUri* uri = g_uri_parse(url_text.c_str(), kUriFlags, nullptr);

    auto impl = std::make_unique<Impl>();
    impl->ctx = g_main_context_new();
    ContextScope scope(impl->ctx);

    // No proxy: the connection goes straight to the resolved addresses.
    impl->session = SOUP_SESSION(g_object_new(SOUP_TYPE_SESSION, "timeout", guint(options.connect_timeout.count()),
                                              "proxy-resolver", nullptr, nullptr));
    if (options.tls_database) g_object_set(impl->session, "tls-database", options.tls_database, nullptr);

    int redirects = 0;
    for (;;) {
        SoupMessage* msg = soup_message_new_from_uri(SOUP_METHOD_GET, uri);
        if (!msg) {
            g_uri_unref(uri);
            return std::unexpected(std::string("could not build the handshake request"));
        }
        soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
        SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
        for (const auto& [name, value] : options.headers)
            soup_message_headers_replace(headers, name.c_str(), value.c_str());
        g_signal_connect(msg, "network-event", G_CALLBACK(on_network_event), nullptr);

        ConnectState st{options.max_message};
        soup_session_websocket_connect_async(impl->session, msg, options.origin ? options.origin->c_str() : nullptr,
                                             nullptr, G_PRIORITY_DEFAULT, nullptr, on_connected, &st);
        while (!st.done) g_main_context_iteration(impl->ctx, TRUE);

        if (st.conn || st.not_gated) {
            g_object_unref(msg);
            g_uri_unref(uri);
            if (!st.conn)
                return std::unexpected(std::string("libsoup's connection could not be read through the gate"));
            impl->conn = st.conn;
            break;
        }

        guint status = soup_message_get_status(msg);
        const char* location = soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location");
        if (is_redirect(status) && location) {
            g_error_free(st.error);
            if (redirects >= options.max_redirects) {
                g_object_unref(msg);
                g_uri_unref(uri);
                return std::unexpected(fmt::format("too many redirects (more than {})", options.max_redirects));
            }
            auto next = redirect_target(uri, location);
            g_object_unref(msg);
            g_uri_unref(uri);
            if (!next) return std::unexpected(next.error());
            uri = *next;
            ++redirects;
            continue;
        }
        std::string reason = text::take_error(st.error);
        if (status >= 200) reason += fmt::format(" (HTTP {})", status);
        g_object_unref(msg);
        g_uri_unref(uri);
        return std::unexpected(reason);
    }

    Impl* raw = impl.get();
    g_signal_connect(raw->conn, "message", G_CALLBACK(Impl::on_message), raw);
    g_signal_connect(raw->conn, "pong", G_CALLBACK(Impl::on_pong), raw);
    g_signal_connect(raw->conn, "error", G_CALLBACK(Impl::on_error), raw);
    g_signal_connect(raw->conn, "closing", G_CALLBACK(Impl::on_closing), raw);
    g_signal_connect(raw->conn, "closed", G_CALLBACK(Impl::on_closed), raw);
    raw->last_rx = g_get_monotonic_time();
    if (options.keepalive.count() > 0) {
        soup_websocket_connection_set_keepalive_interval(raw->conn, guint(options.keepalive.count()));
        raw->idle_limit = gint64(options.keepalive.count() + options.pong_timeout.count()) * G_USEC_PER_SEC;
    }
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::expected<void, std::string> Client::send_text(std::string_view text) {
    Impl& s = *impl_;
    if (s.error) return std::unexpected(*s.error);
    if (s.we_closed || s.peer_closed || s.ended ||
        soup_websocket_connection_get_state(s.conn) != SOUP_WEBSOCKET_STATE_OPEN)
        return std::unexpected(std::string("the connection is closed"));
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string("a text message must be valid UTF-8"));
    ContextScope scope(s.ctx);
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_websocket_connection_send_message(s.conn, SOUP_WEBSOCKET_DATA_TEXT, bytes);
    g_bytes_unref(bytes);
    if (s.error) return std::unexpected(*s.error);
    return {};
}

std::expected<Message, std::string> Client::read() {
    Impl& s = *impl_;
    ContextScope scope(s.ctx);
    for (;;) {
        if (!s.texts.empty()) {
            Message m{Message::Kind::Text, std::move(s.texts.front()), 0};
            s.texts.pop_front();
            return m;
        }
        if (s.error) return std::unexpected(*s.error);
        if (s.peer_closed) {
            if (s.close_reported) return std::unexpected(std::string("the connection is closed"));
            s.close_reported = true;
            return Message{Message::Kind::Close, {}, s.peer_code};
        }
        if (s.ended || s.we_closed) {
            s.error = s.we_closed ? "the connection is closed" : "the connection was closed without a close frame";
            continue;
        }

        GSource* timer = nullptr;
        if (s.idle_limit > 0) {
            gint64 now = g_get_monotonic_time();
            gint64 deadline = s.last_rx + s.idle_limit;
            if (now >= deadline) {
                s.error = fmt::format("no answer from the server for {} s (keep-alive)", s.idle_limit / G_USEC_PER_SEC);
                continue;
            }
            timer = g_timeout_source_new(guint((deadline - now + 999) / 1000));
            // After the socket's own sources, so that data that is already
            // there counts before the deadline does.
            g_source_set_priority(timer, G_PRIORITY_LOW);
            // It only has to wake the iteration; the loop above sees the deadline.
            g_source_set_callback(
                timer, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, s.ctx);
        }
        let_next_message_through(s.conn);
        g_main_context_iteration(s.ctx, TRUE);
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }
}

void Client::close(int code) {
    Impl& s = *impl_;
    if (s.we_closed || s.ended) return;
    ContextScope scope(s.ctx);
    if (soup_websocket_connection_get_state(s.conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        s.we_closed = true;
        let_next_message_through(s.conn, true);
        soup_websocket_connection_close(s.conn, gushort(code), nullptr);
        for (int i = 0; i < 16 && g_main_context_iteration(s.ctx, FALSE); ++i) {}
    }
}

}  // namespace quarnel::ws
