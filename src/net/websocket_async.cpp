#include "net/websocket_async.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <deque>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "net/websocket.h"
#include "net/websocket_gate.h"

namespace quarnel::ws {
namespace {

constexpr GUriFlags kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
// How long a closed connection is kept for the peer's answer to our close.
constexpr guint kLingerMs = 2000;

void set_nodelay(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer) {
    if (event != G_SOCKET_CLIENT_CONNECTED || !G_IS_SOCKET_CONNECTION(connection)) return;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
    if (socket) g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

// Keeps a connection that we closed until the peer has answered the close
// or the linger time is over, so that the close frame gets out.
struct Linger {
    SoupWebsocketConnection* conn;
    SoupSession* session;
    gulong handler = 0;
    GSource* timer = nullptr;

    static void keep(SoupWebsocketConnection* conn, SoupSession* session) {
        auto* l = new Linger{conn, session};
        l->timer = g_timeout_source_new(kLingerMs);
        g_source_set_callback(
            l->timer, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, l,
            +[](gpointer p) { static_cast<Linger*>(p)->finish(); });
        // The timer's destroy notification is the one way out: it runs when
        // the timer fires, when the peer's answer destroys it, or when the
        // context goes.
        l->handler = g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer p) {
                                          g_source_destroy(static_cast<Linger*>(p)->timer);
                                      }),
                                      l);
        g_source_attach(l->timer, g_main_context_get_thread_default());
    }

    void finish() {
        g_signal_handler_disconnect(conn, handler);
        if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_CLOSED) {
            GIOStream* io = soup_websocket_connection_get_io_stream(conn);
            if (io) g_io_stream_close(io, nullptr, nullptr);
        }
        g_source_unref(timer);
        g_object_unref(conn);
        if (session) g_object_unref(session);
        delete this;
    }
};

using Item = std::variant<std::pair<bool, std::string>, Ended>;  // (binary, bytes) or the end

}  // namespace

struct AsyncClient::Impl {
    SoupSession* session = nullptr;
    SoupWebsocketConnection* conn = nullptr;
    Events events;
    bool events_set = false;
    std::deque<Item> early;  // events before set_events
    GSource* flush = nullptr;
    std::optional<std::string> error;
    bool peer_close_frame = false;
    bool we_closed = false;
    bool ended = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    ~Impl() {
        *alive = false;
        if (flush) {
            g_source_destroy(flush);
            g_source_unref(flush);
        }
        if (conn) {
            g_signal_handlers_disconnect_by_data(conn, this);
            if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            }
            if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_CLOSING) {
                Linger::keep(conn, session);
                return;
            }
            g_object_unref(conn);
        }
        if (session) g_object_unref(session);
    }

    // Hands one event to the owner; false when the owner destroyed the
    // client meanwhile.
    bool deliver(Item item) {
        if (!events_set) {
            early.push_back(std::move(item));
            return true;
        }
        auto still = alive;
        if (auto* data = std::get_if<0>(&item)) {
            auto& fn = data->first ? events.on_binary : events.on_text;
            if (fn) fn(std::move(data->second));
        } else if (events.on_ended) {
            auto fn = events.on_ended;
            fn(std::get<1>(item));
        }
        return *still;
    }

    static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->ended) return;
        gsize len = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &len));
        self->deliver(std::pair{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(bytes ? bytes : "", len)});
    }

    static void on_error(SoupWebsocketConnection*, GError* e, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->error) self->error = e && e->message ? e->message : "WebSocket error";
    }

    static void on_closing(SoupWebsocketConnection*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->we_closed && !self->error) self->peer_close_frame = true;
    }

    static void on_closed(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->we_closed || self->ended) return;
        self->ended = true;
        Ended e;
        if (self->peer_close_frame) {
            e.close_frame = true;
            int code = soup_websocket_connection_get_close_code(conn);
            if (code != SOUP_WEBSOCKET_CLOSE_NO_STATUS && code != 0) e.code = code;
        } else {
            e.error = self->error.value_or("the connection was closed without a close frame");
        }
        self->deliver(std::move(e));
    }

    static gboolean on_flush(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        while (!self->early.empty()) {
            Item item = std::move(self->early.front());
            self->early.pop_front();
            if (!self->deliver(std::move(item))) return G_SOURCE_REMOVE;  // destroyed: the source went with it
        }
        g_source_unref(self->flush);
        self->flush = nullptr;
        return G_SOURCE_REMOVE;
    }
};

namespace {

struct AttemptState {
    AsyncClient::Done done;
    AsyncOptions options;
    SoupSession* session = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    GSource* timer = nullptr;
    bool cancelled = false;  // the owner let go: never call done
    bool timed_out = false;

    ~AttemptState() {
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_object_unref(cancellable);
        if (session) g_object_unref(session);
    }
};

class AttemptHandle : public AsyncClient::Attempt {
public:
    explicit AttemptHandle(std::shared_ptr<AttemptState> s) : s_(std::move(s)) {}
    ~AttemptHandle() override {
        s_->cancelled = true;
        s_->done = nullptr;
        g_cancellable_cancel(s_->cancellable);
    }

private:
    std::shared_ptr<AttemptState> s_;
};

// Reports the outcome on a later turn of the context.
void report_later(std::shared_ptr<AttemptState> s, std::string error) {
    struct Job {
        std::shared_ptr<AttemptState> s;
        std::string error;
    };
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            if (!job->s->cancelled && job->s->done) {
                auto done = std::move(job->s->done);
                done(std::unexpected(std::move(job->error)));
            }
            return G_SOURCE_REMOVE;
        },
        new Job{std::move(s), std::move(error)}, +[](gpointer p) { delete static_cast<Job*>(p); });
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
}

}  // namespace

AsyncClient::AsyncClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncClient::~AsyncClient() = default;

std::unique_ptr<AsyncClient::Attempt> AsyncClient::connect(std::string_view url, const AsyncOptions& options,
                                                           Done done) {
    auto s = std::make_shared<AttemptState>();
    s->done = std::move(done);
    s->options = options;
    auto handle = std::make_unique<AttemptHandle>(s);
    if (auto ok = check_url(url); !ok) {
        report_later(s, ok.error());
        return handle;
    }
    std::string url_text(url);
    GUri* uri = g_uri_parse(url_text.c_str(), kUriFlags, nullptr);
    SoupMessage* msg = uri ? soup_message_new_from_uri(SOUP_METHOD_GET, uri) : nullptr;
    if (uri) g_uri_unref(uri);
    if (!msg) {
        report_later(s, "could not build the handshake request");
        return handle;
    }
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    for (const auto& [name, value] : options.headers)
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    g_signal_connect(msg, "network-event", G_CALLBACK(set_nodelay), nullptr);

    // No time-outs of libsoup's own: the handshake limit is ours, and an
    // open connection may stay quiet for as long as it likes.
    s->session = SOUP_SESSION(
        g_object_new(SOUP_TYPE_SESSION, "timeout", 0u, "idle-timeout", 0u, "proxy-resolver", nullptr, nullptr));
    if (options.tls_database) g_object_set(s->session, "tls-database", options.tls_database, nullptr);

    if (options.handshake_timeout.count() > 0) {
        s->timer = g_timeout_source_new(static_cast<guint>(options.handshake_timeout.count()));
        g_source_set_callback(
            s->timer,
            +[](gpointer p) -> gboolean {
                auto* st = static_cast<AttemptState*>(p);
                st->timed_out = true;
                g_cancellable_cancel(st->cancellable);
                return G_SOURCE_REMOVE;
            },
            s.get(), nullptr);
        g_source_attach(s->timer, g_main_context_get_thread_default());
    }

    std::vector<const char*> protocols;
    for (const auto& p : options.protocols) protocols.push_back(p.c_str());
    protocols.push_back(nullptr);

    soup_session_websocket_connect_async(
        s->session, msg, options.origin ? options.origin->c_str() : nullptr,
        options.protocols.empty() ? nullptr : const_cast<char**>(protocols.data()), G_PRIORITY_DEFAULT, s->cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<AttemptState>> held(static_cast<std::shared_ptr<AttemptState>*>(data));
            std::shared_ptr<AttemptState> st = *held;
            GError* error = nullptr;
            SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
            if (st->cancelled) {
                if (conn) g_object_unref(conn);
                if (error) g_error_free(error);
                return;
            }
            auto done = std::move(st->done);
            st->done = nullptr;
            if (!conn) {
                std::string reason = st->timed_out ? fmt::format("the handshake did not finish within {} ms",
                                                                 st->options.handshake_timeout.count())
                                                   : text::take_error(error);
                if (st->timed_out && error) g_error_free(error);
                if (done) done(std::unexpected(std::move(reason)));
                return;
            }
            conn = take_over(conn, GateOptions{.max_message = st->options.max_message});
            if (!conn) {
                if (done) done(std::unexpected(std::string("libsoup's connection could not be read through the gate")));
                return;
            }
            auto impl = std::make_unique<Impl>();
            impl->conn = conn;
            impl->session = std::exchange(st->session, nullptr);
            if (st->options.max_incoming_payload > 0)
                soup_websocket_connection_set_max_incoming_payload_size(conn, st->options.max_incoming_payload);
            else
                soup_websocket_connection_set_max_incoming_payload_size(conn, 0);
            if (st->options.keepalive.count() > 0)
                soup_websocket_connection_set_keepalive_interval(conn, guint(st->options.keepalive.count()));
            Impl* raw = impl.get();
            g_signal_connect(conn, "message", G_CALLBACK(Impl::on_message), raw);
            g_signal_connect(conn, "error", G_CALLBACK(Impl::on_error), raw);
            g_signal_connect(conn, "closing", G_CALLBACK(Impl::on_closing), raw);
            g_signal_connect(conn, "closed", G_CALLBACK(Impl::on_closed), raw);
            std::unique_ptr<AsyncClient> client(new AsyncClient(std::move(impl)));
            if (done) done(std::move(client));
        },
        new std::shared_ptr<AttemptState>(s));
    g_object_unref(msg);
    return handle;
}

void AsyncClient::set_events(Events events) {
    Impl& s = *impl_;
    s.events = std::move(events);
    s.events_set = true;
    if (!s.early.empty() && !s.flush) {
        s.flush = g_idle_source_new();
        g_source_set_callback(s.flush, Impl::on_flush, &s, nullptr);
        g_source_attach(s.flush, g_main_context_get_thread_default());
    }
}

bool AsyncClient::is_open() const {
    const Impl& s = *impl_;
    return !s.we_closed && !s.ended && soup_websocket_connection_get_state(s.conn) == SOUP_WEBSOCKET_STATE_OPEN;
}

std::expected<void, std::string> AsyncClient::send_text(std::string_view text) {
    if (!is_open()) return std::unexpected(std::string("the connection is closed"));
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string("a text message must be valid UTF-8"));
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_websocket_connection_send_message(impl_->conn, SOUP_WEBSOCKET_DATA_TEXT, bytes);
    g_bytes_unref(bytes);
    if (impl_->error) return std::unexpected(*impl_->error);
    return {};
}

std::expected<void, std::string> AsyncClient::send_binary(std::string_view data) {
    if (!is_open()) return std::unexpected(std::string("the connection is closed"));
    soup_websocket_connection_send_binary(impl_->conn, data.data(), data.size());
    if (impl_->error) return std::unexpected(*impl_->error);
    return {};
}

void AsyncClient::close(std::optional<int> code) {
    Impl& s = *impl_;
    if (s.we_closed || s.ended) return;
    s.we_closed = true;
    if (soup_websocket_connection_get_state(s.conn) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(s.conn, gushort(code.value_or(SOUP_WEBSOCKET_CLOSE_NO_STATUS)), nullptr);
}

std::optional<std::string> AsyncClient::protocol() const {
    const char* p = soup_websocket_connection_get_protocol(impl_->conn);
    if (!p) return std::nullopt;
    return std::string(p);
}

}  // namespace quarnel::ws
