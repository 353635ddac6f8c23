#include "support/ws_server.h"

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <stdexcept>

#include "base/handoff.h"

namespace quarnel::testing {
namespace {

struct Job {
    std::function<void()> work;
};

gboolean run_job(gpointer data) {
    quarnel::handoff::taken_over(data);
    static_cast<Job*>(data)->work();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

void invoke(GMainContext* ctx, Job* job) {
    quarnel::handoff::handed_over(job);
    g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, run_job, job, free_job);
}

struct Session {
    int id;
    WsServer::OnMessage on_message;
    WsServer::OnClosed on_closed;
    std::map<int, SoupWebsocketConnection*>* conns;
    GMainContext* ctx;
};

}  // namespace

WsServer::WsServer(std::string name, Options options, Setup setup) : name_(std::move(name)) {
    std::promise<std::string> started;
    auto ready = started.get_future();
    tls_ = options.cert_file.has_value();
    thread_ = std::thread([this, &started, &options, &setup] {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        auto fail = [&](std::string problem) {
            if (server_) g_object_unref(server_);
            server_ = nullptr;
            g_main_context_pop_thread_default(ctx_);
            started.set_value(std::move(problem));
        };
        GError* e = nullptr;
        GTlsCertificate* cert = nullptr;
        if (tls_) {
            cert = g_tls_certificate_new_from_files(options.cert_file->c_str(), options.key_file->c_str(), &e);
            if (!cert) {
                std::string problem = std::string("certificate: ") + e->message;
                g_error_free(e);
                return fail(problem);
            }
        }
        server_ = cert ? soup_server_new("tls-certificate", cert, nullptr) : soup_server_new(nullptr, nullptr);
        if (cert) g_object_unref(cert);
        setup(*this, server_);
        auto flags =
            static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY | (tls_ ? SOUP_SERVER_LISTEN_HTTPS : 0));
        if (!soup_server_listen_local(server_, guint(options.port), flags, &e)) {
            std::string problem = std::string("listen: ") + e->message;
            g_error_free(e);
            return fail(problem);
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
        throw std::runtime_error(name_ + ": " + problem);
    }
}

WsServer::~WsServer() {
    run([this] { stop_ = true; });
    thread_.join();
    g_main_context_unref(ctx_);
}

void WsServer::run(std::function<void()> work, bool wait) {
    if (!wait) {
        invoke(ctx_, new Job{std::move(work)});
        return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    invoke(ctx_, new Job{[&] {
               work();
               done.set_value();
           }});
    f.wait();
}

void WsServer::add_websocket_handler(const char* path, const char* const* protocols, OnHandshake on_handshake) {
    handshakes_.push_back(std::move(on_handshake));
    soup_server_add_websocket_handler(
        server_, path, nullptr, const_cast<char**>(protocols),
        +[](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
            if (GSocket* socket = soup_server_message_get_socket(msg))
                g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
            (*static_cast<OnHandshake*>(data))(msg, conn);
        },
        &handshakes_.back(), nullptr);
}

int WsServer::add_session(SoupWebsocketConnection* conn, OnMessage on_message, OnClosed on_closed) {
    int id = ++last_session_;
    g_object_ref(conn);
    conns_[id] = conn;
    auto* s = new Session{id, std::move(on_message), std::move(on_closed), &conns_, ctx_};
    g_signal_connect_data(conn, "message",
                          G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
                              auto* s = static_cast<Session*>(data);
                              gsize len = 0;
                              const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &len));
                              if (s->on_message) s->on_message(s->id, type, std::string(bytes ? bytes : "", len));
                          }),
                          s, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer data) {
            auto* s = static_cast<Session*>(data);
            if (s->on_closed) s->on_closed(s->id, soup_websocket_connection_get_close_code(conn));
            auto it = s->conns->find(s->id);
            if (it == s->conns->end()) return;
            s->conns->erase(it);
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
            g_source_attach(idle, s->ctx);
            g_source_unref(idle);
        }),
        s, [](gpointer data, GClosure*) { delete static_cast<Session*>(data); }, GConnectFlags(0));
    return id;
}

SoupWebsocketConnection* WsServer::session(int id) {
    if (id == 0) id = latest_session();
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second;
}

void send_message(SoupWebsocketConnection* conn, int type, const std::string& bytes) {
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    soup_websocket_connection_send_message(conn, SoupWebsocketDataType(type), b);
    g_bytes_unref(b);
}

std::string ws_frame(int opcode, bool fin, std::string_view payload) {
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
    std::uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        f.push_back(126);
        for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
    } else {
        f.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    f.append(payload);
    return f;
}

std::string ws_fragmented(int opcode, std::string_view payload, std::size_t fragment) {
    std::string out;
    std::size_t at = 0;
    do {
        std::size_t n = std::min(fragment, payload.size() - at);
        out += ws_frame(at == 0 ? opcode : 0, at + n == payload.size(), payload.substr(at, n));
        at += n;
    } while (at < payload.size());
    return out;
}

void write_raw(SoupWebsocketConnection* conn, std::string_view bytes) {
    GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(conn));
    g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(out, nullptr, nullptr);
}

}  // namespace quarnel::testing
