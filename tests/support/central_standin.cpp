#include "support/central_standin.h"

#include <libsoup/soup.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quarnel::testing {
namespace {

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
    WsServer::Options server;
    server.cert_file = options_.cert_file;
    server.key_file = options_.key_file;
    server_ = std::make_unique<WsServer>("central stand-in", server, [this](WsServer& ws, SoupServer* soup) {
        ws_ = &ws;
        ws.add_websocket_handler(
            "/api/social/ws", nullptr, [this](SoupServerMessage* msg, SoupWebsocketConnection* conn) {
                const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
                const char* origin =
                    soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
                accept(conn, path ? path : "", origin ? origin : "");
            });
        if (options_.site) soup_server_add_handler(soup, nullptr, on_site, nullptr, nullptr);
        soup_ = soup;
    });
}

CentralStandin::~CentralStandin() {
    thaw();
    server_.reset();
}

int CentralStandin::port() const { return ws_->port(); }

std::string CentralStandin::origin() const {
    return std::string(options_.cert_file ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void CentralStandin::run_on_server(std::function<void()> work, bool wait) { ws_->run(std::move(work), wait); }

void CentralStandin::add_redirect(const std::string& path_prefix, const std::string& location, int status) {
    run_on_server(
        [&] {
            redirects_.push_back(std::make_unique<std::pair<std::string, int>>(location, status));
            soup_server_add_handler(soup_, path_prefix.c_str(), on_redirect, redirects_.back().get(), nullptr);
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
    int id = ws_->add_session(
        conn,
        [this](int id, int type, std::string text) {
            if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
            push(Event{Event::Text, id, text});
            if (authed_[id]) return;
            authed_[id] = true;
            if (!authenticated(id, text)) {
                act(id, Act{Act::Close, 4001});
                return;
            }
            std::size_t index = static_cast<std::size_t>(id - 1);
            const auto& script = options_.script;
            act(id, index < script.size() ? script[index] : options_.then);
        },
        [this](int id, int code) {
            push(Event{Event::Closed, id, {}, {}, code});
        });
    origins_[id] = origin;
    push(Event{Event::Connected, id, path, origin});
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

SoupWebsocketConnection* CentralStandin::conn_of(int session) { return ws_->session(session); }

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
                send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, text);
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
    send_raw(ws_frame(1, true, bytes), session);
}

void CentralStandin::send_raw(const std::string& bytes, int session) { write_on_server(bytes, session, false); }

void CentralStandin::send_raw_and_wait(const std::string& bytes, int session) { write_on_server(bytes, session, true); }

void CentralStandin::write_on_server(const std::string& bytes, int session, bool wait) {
    run_on_server(
        [this, bytes, session] {
            if (SoupWebsocketConnection* conn = conn_of(session)) write_raw(conn, bytes);
        },
        wait);
}

CentralFlood::CentralFlood(CentralStandin& central, const std::string& text, std::optional<std::string> marker,
                           int session) {
    std::string frame = ws_frame(1, true, text);
    per_block_ = std::max<std::size_t>(1, (256 * 1024) / frame.size());
    std::string block;
    for (std::size_t i = 0; i < per_block_; ++i) block += frame;
    if (marker) block += ws_frame(1, true, *marker);
    thread_ = std::thread([this, &central, block = std::move(block), session] {
        while (on_.load()) {
            central.send_raw_and_wait(block, session);
            texts_ += per_block_;
        }
    });
}

CentralFlood::~CentralFlood() { stop(); }

void CentralFlood::stop() {
    on_.store(false);
    if (thread_.joinable()) thread_.join();
}

void CentralStandin::close(std::optional<int> code, int session) {
    run_on_server([&] { act(session, Act{Act::Close, code}); }, true);
}

void CentralStandin::drop(int session) {
    run_on_server([&] { act(session, Act{Act::Drop}); }, true);
}

int CentralStandin::latest_session() const { return ws_->latest_session(); }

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
    return next_wanted([this](auto left) { return next(left); }, [&](const Event& e) { return e.kind == kind; },
                       timeout);
}

std::optional<CentralStandin::Event> CentralStandin::next_message(const std::string& type,
                                                                  std::chrono::milliseconds timeout) {
    return next_wanted([this](auto left) { return next(left); },
                       [&](const Event& e) {
                           if (e.kind != Event::Text) return false;
                           auto j = nlohmann::json::parse(e.text, nullptr, false);
                           return j.is_object() && j.contains("t") && j["t"] == type;
                       },
                       timeout);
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
