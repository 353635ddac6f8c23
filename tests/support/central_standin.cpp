#include "support/central_standin.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <future>
#include <stdexcept>

#include <nlohmann/json.hpp>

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

void on_websocket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* conn, gpointer self) {
    if (GSocket* socket = soup_server_message_get_socket(msg))
        g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    static_cast<CentralStandin*>(self)->accept(conn, path ? path : "", origin ? origin : "");
}

// The pages of the site that the client needs to start: the changelog the
// splash probes, and a root page for the game window.
void on_site(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
    std::string p = path ? path : "";
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (p == "/api/changelog") {
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
        static const std::string body = R"({"items":[{"version":"1.41.1+4","title":"Stand-in release"}]})";
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, body.data(), body.size());
        return;
    }
    if (p == "/") {
        static const std::string body =
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexa - central stand-in</title></head>"
            "<body><h1>Stand-in game site</h1></body></html>";
        soup_server_message_set_status(msg, 200, nullptr);
        if (soup_server_message_get_method(msg) != std::string_view(SOUP_METHOD_HEAD))
            soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, body.data(), body.size());
        return;
    }
    soup_server_message_set_status(msg, 404, nullptr);
}

void on_redirect(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* target = static_cast<std::pair<std::string, int>*>(data);
    soup_server_message_set_redirect(msg, guint(target->second), target->first.c_str());
}

}  // namespace

CentralStandin::CentralStandin(Options options) : options_(std::move(options)) {
    std::promise<std::string> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GTlsCertificate* cert = nullptr;
        if (options_.cert_file) {
            GError* e = nullptr;
            cert = g_tls_certificate_new_from_files(options_.cert_file->c_str(), options_.key_file->c_str(), &e);
            if (!cert) {
                started.set_value(std::string("certificate: ") + e->message);
                g_error_free(e);
                return;
            }
        }
        server_ = cert ? soup_server_new("tls-certificate", cert, nullptr) : soup_server_new(nullptr, nullptr);
        if (cert) g_object_unref(cert);
        soup_server_add_websocket_handler(server_, "/api/social/ws", nullptr, nullptr, on_websocket, this, nullptr);
        if (options_.site) soup_server_add_handler(server_, nullptr, on_site, nullptr, nullptr);
        GError* e = nullptr;
        auto flags =
            static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | (cert ? SOUP_SERVER_LISTEN_HTTPS : 0));
        if (!soup_server_listen_local(server_, 0, flags, &e)) {
            started.set_value(std::string("listen: ") + e->message);
            g_error_free(e);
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
        throw std::runtime_error("central stand-in: " + problem);
    }
}

CentralStandin::~CentralStandin() {
    thaw();
    run_on_server([this] { stop_ = true; }, true);
    thread_.join();
    g_main_context_unref(ctx_);
}

std::string CentralStandin::origin() const {
    return std::string(options_.cert_file ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void CentralStandin::run_on_server(std::function<void()> work, bool wait) {
    if (!wait) {
        g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, run_job, new Job{std::move(work)}, free_job);
        return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, run_job, new Job{[&] {
                                   work();
                                   done.set_value();
                               }},
                               free_job);
    f.wait();
}

void CentralStandin::add_redirect(const std::string& path_prefix, const std::string& location, int status) {
    run_on_server(
        [&] {
            redirects_.push_back(std::make_unique<std::pair<std::string, int>>(location, status));
            soup_server_add_handler(server_, path_prefix.c_str(), on_redirect, redirects_.back().get(), nullptr);
        },
        true);
}

void CentralStandin::push(Event e) {
    e.at = options_.clock ? options_.clock() : Clock::now();
    {
        std::lock_guard l(mutex_);
        events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

void CentralStandin::accept(SoupWebsocketConnection* conn, const std::string& path, const std::string& origin) {
    int id;
    {
        std::lock_guard l(mutex_);
        id = ++last_session_;
    }
    g_object_ref(conn);
    conns_[id] = conn;
    origins_[id] = origin;
    push(Event{Event::Connected, id, path, origin});

    struct Ctx {
        CentralStandin* self;
        int id;
    };
    auto* c = new Ctx{this, id};
    g_signal_connect_data(conn, "message",
                          G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
                              auto* c = static_cast<Ctx*>(data);
                              if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
                              gsize len = 0;
                              const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &len));
                              c->self->push(Event{Event::Text, c->id, std::string(bytes ? bytes : "", len)});
                              if (!c->self->authed_[c->id]) {
                                  c->self->authed_[c->id] = true;
                                  if (!c->self->authenticated(c->id, std::string(bytes ? bytes : "", len))) {
                                      c->self->act(c->id, Act{Act::Close, 4001});
                                      return;
                                  }
                                  std::size_t index = static_cast<std::size_t>(c->id - 1);
                                  const auto& script = c->self->options_.script;
                                  c->self->act(c->id, index < script.size() ? script[index] : c->self->options_.then);
                              }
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
                // context (the end of the server thread runs what is left).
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
}

bool CentralStandin::authenticated(int session, const std::string& text) const {
    if (!options_.expect) return true;
    const auto& e = *options_.expect;
    if (e.origin) {
        auto it = origins_.find(session);
        if (it == origins_.end() || it->second != *e.origin) return false;
    }
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j == nlohmann::json{{"broker_token", e.token}, {"role", e.role}, {"t", "auth"}};
}

SoupWebsocketConnection* CentralStandin::conn_of(int session) {
    if (session == 0) session = latest_session();
    auto it = conns_.find(session);
    return it == conns_.end() ? nullptr : it->second;
}

void CentralStandin::act(int session, const Act& a) {
    SoupWebsocketConnection* conn = conn_of(session);
    if (!conn) return;
    switch (a.kind) {
        case Act::Nothing: break;
        case Act::Ready: soup_websocket_connection_send_text(conn, R"({"t":"ready"})"); break;
        case Act::Draining: soup_websocket_connection_send_text(conn, R"({"t":"draining"})"); break;
        case Act::Close:
            soup_websocket_connection_close(conn, gushort(a.code.value_or(SOUP_WEBSOCKET_CLOSE_NO_STATUS)), nullptr);
            break;
        case Act::Drop: g_io_stream_close(soup_websocket_connection_get_io_stream(conn), nullptr, nullptr); break;
    }
}

Clock::time_point CentralStandin::send(const std::string& text, int session) {
    Clock::time_point at{};
    run_on_server(
        [&] {
            if (SoupWebsocketConnection* conn = conn_of(session)) {
                at = Clock::now();
                GBytes* bytes = g_bytes_new(text.data(), text.size());
                soup_websocket_connection_send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, bytes);
                g_bytes_unref(bytes);
            }
        },
        true);
    return at;
}

void CentralStandin::flood(const std::string& text, int count, int session) {
    run_on_server(
        [this, text, count, session] {
            SoupWebsocketConnection* conn = conn_of(session);
            if (!conn) return;
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            for (int i = 0; i < count; ++i)
                soup_websocket_connection_send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, bytes);
            g_bytes_unref(bytes);
        },
        false);
}

void CentralStandin::send_unchecked(const std::string& bytes, int session) {
    run_on_server(
        [&] {
            SoupWebsocketConnection* conn = conn_of(session);
            if (!conn) return;
            // FIN and the text opcode; a server's frames are not masked.
            std::string frame = "\x81";
            if (bytes.size() < 126) {
                frame.push_back(static_cast<char>(bytes.size()));
            } else {
                frame.push_back(126);
                frame.push_back(static_cast<char>(bytes.size() >> 8));
                frame.push_back(static_cast<char>(bytes.size() & 0xff));
            }
            frame += bytes;
            GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(conn));
            g_output_stream_write_all(out, frame.data(), frame.size(), nullptr, nullptr, nullptr);
            g_output_stream_flush(out, nullptr, nullptr);
        },
        true);
}

void CentralStandin::close(std::optional<int> code, int session) {
    run_on_server([&] { act(session, Act{Act::Close, code}); }, true);
}

void CentralStandin::drop(int session) {
    run_on_server([&] { act(session, Act{Act::Drop}); }, true);
}

int CentralStandin::latest_session() const {
    std::lock_guard l(mutex_);
    return last_session_;
}

int CentralStandin::sessions_started() const { return latest_session(); }

void CentralStandin::freeze() {
    {
        std::lock_guard l(mutex_);
        frozen_ = true;
    }
    run_on_server(
        [this] {
            std::unique_lock l(mutex_);
            cv_.wait_for(l, std::chrono::seconds(60), [this] { return !frozen_; });
        },
        false);
}

void CentralStandin::thaw() {
    {
        std::lock_guard l(mutex_);
        frozen_ = false;
    }
    cv_.notify_all();
}

std::optional<CentralStandin::Event> CentralStandin::next(std::chrono::milliseconds timeout) {
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, timeout, [this] { return !events_.empty(); })) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<CentralStandin::Event> CentralStandin::next_of(Event::Kind kind, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto e = next(left);
        if (!e) return std::nullopt;
        if (e->kind == kind) return e;
    }
}

std::optional<CentralStandin::Event> CentralStandin::next_message(const std::string& type,
                                                                  std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto e = next_of(Event::Text, left);
        if (!e) return std::nullopt;
        auto j = nlohmann::json::parse(e->text, nullptr, false);
        if (j.is_object() && j.contains("t") && j["t"] == type) return e;
    }
}

std::string base64(const std::string& bytes) {
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(s);
    g_free(s);
    return out;
}

std::string ticket_for(int port) {
    std::string t;
    for (int i = 0; i < 234; ++i) t.push_back(static_cast<char>((port + i) % 256));
    return base64(t);
}

}  // namespace quarnel::testing
