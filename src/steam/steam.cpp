#include "steam/steam.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "config/config.h"
#include "net/websocket.h"
#include "platform/app.h"
#include "steam/messages.h"

namespace quarnel::steam {

Steam& STEAM = *new Steam;  // lives until the process ends: threads read it during exit

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quarnel_lib::steam";
constexpr std::string_view kTokenFile = "keltrim.token";
constexpr std::size_t kMaxToken = 4096;
constexpr int kCloseRefused = 4001;
// The central service's messages above this are dropped as they arrive, as
// the relay's are: none the link uses comes near it.
constexpr std::size_t kMaxCentralMessage = 16384;

std::mutex g_tuning_mutex;
Tuning g_tuning;
std::function<void(platform::App&)> g_on_change;

void notify_changed(platform::App& app) {
    if (g_on_change) g_on_change(app);
}

// Compact JSON, keys in ascending order (the object is a sorted map).
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> copy_token() {
    std::lock_guard l(STEAM.token_mutex);
    return STEAM.token;
}

std::optional<std::filesystem::path> copy_token_path() {
    std::lock_guard l(STEAM.token_path_mutex);
    return STEAM.token_path;
}

std::optional<chan::Sender<BrokerCmd>> copy_commands() {
    std::lock_guard l(STEAM.commands_mutex);
    return STEAM.commands;
}

// ---------------------------------------------------------------- sidecar thread

// The link's words for a reply that does not answer the request.
std::string_view connect_error_text(wire::ConnectError e) {
    switch (e) {
        case wire::ConnectError::NotConnectReply: return "not an sb_connect response";
        case wire::ConnectError::TruncatedReply: return "truncated sb_connect response";
        case wire::ConnectError::ChallengeMismatch: return "challenge mismatch";
        case wire::ConnectError::TruncatedTicket: return "truncated ticket";
        case wire::ConnectError::EmptyTicket: return "empty ticket";
    }
    return "not an sb_connect response";
}

TicketResult exchange(ktrm::Broker& broker, const cmd::Ticket& t, std::chrono::milliseconds wait) {
    // A reply that came after its request gave up is no answer to this one.
    broker.drop_queued_frames();
    // After a failed exchange the game directory is selected again: the
    // sidecar may not have taken it (its Steam child could not start).
    if (!broker.gone()) {
        if (auto r = broker.reselect(); !r)
            log::warn(kTarget, "keltrim: gamedir {} failed: {}", broker.wanted_gamedir().value_or(""), r.error());
    }
    if (broker.active) {
        auto [server, challenge] = std::move(*broker.active);
        broker.active.reset();
        (void)broker.send(fmt::format("sb_disconnect {} {}", server, challenge));
    }
    // keltrim answers only a ticket it minted and stays silent on a failure,
    // so a request that gave up may or may not have a reply still coming:
    // counting replies owed cannot tell the late reply of a silent one from
    // this request's own. The challenge keltrim is given is therefore the
    // handle's own number for this request (keltrim only echoes it); the
    // central service's challenge goes back in the answer.
    const std::int32_t challenge = broker.take_challenge();
    if (auto r = broker.send(fmt::format("sb_connect {} {} {} {}", t.server, t.steamid, t.secure, challenge)); !r)
        return std::unexpected(r.error());

    // A reply with another challenge is the late answer to an earlier
    // request: passed over, until this request's own answer or the deadline.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool other_challenge = false;
    for (;;) {
        auto [payload, why] = broker.next_frame(deadline);
        if (!payload) {
            if (why != chan::RecvError::Timeout) return std::unexpected(std::string("the broker exited"));
            // Only answers for other challenges came: that is what the sidecar said.
            return std::unexpected(std::string(other_challenge ? "challenge mismatch" : "the broker did not answer"));
        }
        auto reply = wire::check_connect_reply(wire::bytes_of(*payload), challenge);
        if (!reply && reply.error() == wire::ConnectError::ChallengeMismatch) {
            other_challenge = true;
            continue;
        }
        if (!reply) return std::unexpected(std::string(connect_error_text(reply.error())));
        broker.active = std::make_pair(t.server, challenge);
        return std::string(wire::text_of(reply->ticket));
    }
}

// How soon a sidecar that is gone may be started again: at once the first
// time, then after a delay that doubles up to kMaxRestartDelay, so that one
// that dies as it starts is not started over and over. A ticket minted
// resets it.
struct Restarts {
    std::chrono::steady_clock::time_point not_before{};
    std::chrono::milliseconds delay;
};
constexpr std::chrono::milliseconds kMaxRestartDelay{30000};

// Starts a new sidecar in place of one that is gone (when the delay allows)
// and selects the game directory last asked for in it.
void revive(ktrm::Broker& broker, Restarts& restarts) {
    if (!broker.gone()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < restarts.not_before) return;
    restarts.not_before = now + restarts.delay;
    restarts.delay = std::min(restarts.delay * 2, kMaxRestartDelay);
    log::info(kTarget, "keltrim: the sidecar is gone, starting it again");
    auto fresh = ktrm::Broker::spawn();
    if (!fresh) {
        log::error(kTarget, "keltrim: could not start the sidecar again: {}", fresh.error());
        return;
    }
    const std::string dir = broker.wanted_gamedir().value_or("cstrike");
    broker = std::move(*fresh);
    if (auto r = broker.set_gamedir(dir); !r) log::warn(kTarget, "keltrim: gamedir {} failed: {}", dir, r.error());
}

// ---------------------------------------------------------------- central session

std::string base64(const std::string& bytes) {
    gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(s);
    g_free(s);
    return out;
}

void answer(ws::Client& socket, const std::string& id, std::int32_t challenge, const TicketResult& result) {
    json res = json::object();
    res["challenge"] = challenge;
    res["id"] = id;
    res["t"] = "steam_ticket_res";
    if (result)
        res["ticket"] = base64(*result);
    else
        res["err"] = result.error();
    (void)socket.send_text(dump(res));
}

void ticket_request(ws::Client& socket, const msg::TicketRequest& req) {
    auto fail = [&](const char* e) { answer(socket, req.id, req.challenge, std::unexpected(std::string(e))); };
    if (req.server.empty()) return fail("no server address");
    if (req.gamedir) prewarm(*req.gamedir);
    auto commands = copy_commands();
    if (!commands) return fail("no steam sidecar");

    auto [tx, rx] = chan::channel<TicketResult>();
    if (!commands->send(cmd::Ticket{std::move(tx), req.server, req.steamid, req.challenge, req.secure}))
        return fail("the steam sidecar is gone");
    auto [result, why] = rx.recv_for(tuning().ticket_wait);
    if (!result) return fail("steam did not answer in time");
    answer(socket, req.id, req.challenge, *result);
}

// Only horizontal tabs and visible ASCII may stand in a header value.
std::optional<std::string> header_value_problem(std::string_view v) {
    for (unsigned char c : v) {
        if (c == '\t' || (c >= 0x20 && c < 0x7f)) continue;
        return fmt::format("a header value cannot hold the byte 0x{:02x}", c);
    }
    return std::nullopt;
}

// One central session. Success carries the stop flag.
std::expected<bool, std::string> central_session(platform::App& app, const std::string& token, const Tuning& t) {
    std::string url = central_url(config::origin());
    if (auto r = ws::check_url(url); !r) return std::unexpected(fmt::format("bad relay url {}: {}", url, r.error()));
    std::string origin = config::origin();
    if (auto bad = header_value_problem(origin)) return std::unexpected(fmt::format("bad origin {}: {}", origin, *bad));

    ws::Options options;
    options.origin = origin;
    options.keepalive = t.keepalive;
    options.pong_timeout = t.pong_timeout;
    options.max_message = kMaxCentralMessage;
    auto socket = ws::Client::connect(url, options);
    if (!socket) return std::unexpected(socket.error());

    json auth = json::object();
    auth["broker_token"] = token;
    auth["role"] = "broker";
    auth["t"] = "auth";
    if (auto r = (*socket)->send_text(dump(auth)); !r) return std::unexpected(r.error());

    for (;;) {
        auto msg = (*socket)->read();
        if (!msg) return std::unexpected(msg.error());
        if (msg->kind == ws::Message::Kind::Text) {
            if (on_frame(app, **socket, msg->text) == FrameOutcome::EndSession) return false;
            continue;
        }
        if (msg->close_code == kCloseRefused) {
            log::warn(kTarget, "keltrim: pairing rejected - clearing the stored token");
            clear_token();
            return true;
        }
        log::info(kTarget, "keltrim: relay closed (code {}), reconnecting", msg->close_code);
        return false;
    }
}

void link_thread(platform::App& app) {
    auto broker = ktrm::Broker::spawn();
    if (!broker) {
        log::error(kTarget, "keltrim: could not start the sidecar: {}", broker.error());
        STEAM.running.store(false);
        notify_changed(app);
        return;
    }
    log::info(kTarget, "keltrim: sidecar up");

    auto [tx, rx] = chan::channel<BrokerCmd>();
    {
        std::optional<chan::Sender<BrokerCmd>> old;
        {
            std::lock_guard l(STEAM.commands_mutex);
            old = std::move(STEAM.commands);
            STEAM.commands = std::move(tx);
        }
        // The older sender goes here, outside the lock; with it the older
        // sidecar thread ends.
    }
    thread::spawn_detached_or_die(std::nullopt, [b = std::move(*broker), rx = std::move(rx)]() mutable {
        run_sidecar(std::move(b), std::move(rx));
    });

    const Tuning t = tuning();
    auto sleep = t.sleep ? t.sleep : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    std::int64_t d = 2;
    for (;;) {
        if (STEAM.quitting.load()) break;
        auto token = copy_token();
        if (!token) {
            log::info(kTarget, "keltrim: no pairing token, stopping the relay");
            break;
        }
        auto result = central_session(app, *token, t);
        std::int64_t wait;
        if (!result) {
            log::warn(kTarget, "keltrim: relay session ended: {}", result.error());
            wait = d;
        } else if (*result) {
            break;
        } else {
            wait = 2;
        }
        STEAM.ready.store(false);
        if (STEAM.quitting.load()) break;
        sleep(std::chrono::seconds(wait));
        d = std::min<std::int64_t>(wait, 60) * 2;
    }
    STEAM.running.store(false);
    STEAM.ready.store(false);
    log::info(kTarget, "keltrim: relay stopped");
    notify_changed(app);
}

}  // namespace

// ---------------------------------------------------------------- public

Tuning tuning() {
    std::lock_guard l(g_tuning_mutex);
    return g_tuning;
}

void set_tuning(Tuning t) {
    std::lock_guard l(g_tuning_mutex);
    g_tuning = std::move(t);
}

std::string central_url(std::string_view o) {
    std::string url;
    if (o.starts_with("https://"))
        url = "wss://" + std::string(o.substr(8));
    else if (o.starts_with("http://"))
        url = "ws://" + std::string(o.substr(7));
    else
        url = "wss://" + std::string(o);
    return url + "/api/social/ws";
}

void set_on_change(std::function<void(platform::App&)> on_change) { g_on_change = std::move(on_change); }

void init(platform::App& app) {
    auto dir = app.config_dir();
    std::optional<std::filesystem::path> path;
    if (dir) path = *dir / kTokenFile;
    {
        std::lock_guard l(STEAM.token_path_mutex);
        STEAM.token_path = path;
    }
    if (!ktrm::Broker::locate()) {
        log::info(kTarget, "no keltrim sidecar bundled - Steam-authed servers will not be joinable");
        return;
    }
    if (path) {
        std::ifstream in(*path, std::ios::binary);
        std::stringstream ss;
        if (in && (ss << in.rdbuf())) {
            if (auto token = read_stored_token(ss.str())) {
                log::info(kTarget, "keltrim: resuming a stored pairing");
                {
                    std::lock_guard l(STEAM.token_mutex);
                    STEAM.token = std::move(*token);
                }
                start(app);
                return;
            }
        }
    }
    log::info(kTarget, "keltrim: not paired yet (the game page pairs it on sign-in)");
}

void start(platform::App& app) {
    if (!ktrm::Broker::locate()) {
        if (!STEAM.warned.exchange(true))
            log::info(kTarget,
                      "keltrim: no sidecar beside the client binary - Steam-authed servers will not be joinable (set "
                      "VEXA_KELTRIM for a dev run)");
        return;
    }
    if (STEAM.running.exchange(true)) return;
    thread::spawn_detached_or_die(std::nullopt, [&app] { link_thread(app); });
    // Running makes the client resident: the tray shows it from now on.
    notify_changed(app);
}

void pair(platform::App& app, const std::string& token) {
    std::size_t n = token.size();
    if (n < 1 || n > kMaxToken) {
        log::warn(kTarget, "keltrim: ignoring an implausible pairing token");
        return;
    }
    bool changed;
    {
        std::lock_guard l(STEAM.token_mutex);
        changed = !STEAM.token || *STEAM.token != token;
        STEAM.token = token;
    }
    if (changed) store_token(token);
    log::info(kTarget, "keltrim: pairing token received ({} bytes)", n);
    start(app);
}

void prewarm(const std::string& game_dir) {
    auto commands = copy_commands();
    if (!commands) return;
    (void)commands->send(cmd::Prewarm{game_dir});
}

void store_token(const std::string& token) {
    auto path = copy_token_path();
    if (!path) return;
    std::error_code ec;
    if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
    // Through a new file renamed over the old one: a failure at any step
    // leaves the stored token as it was.
    if (auto r = io::write_secret_file(*path, token); !r)
        log::warn(kTarget, "keltrim: could not persist the pairing token: {}", r.error());
}

void clear_token() {
    {
        std::lock_guard l(STEAM.token_mutex);
        STEAM.token.reset();
    }
    if (auto path = copy_token_path()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

FrameOutcome on_frame(platform::App& app, ws::Client& socket, std::string_view text) {
    Message message = parse_message(text);
    if (std::holds_alternative<msg::Ready>(message)) {
        STEAM.ready.store(true);
        log::info(kTarget, "keltrim: paired and listening");
        notify_changed(app);
    } else if (std::holds_alternative<msg::Draining>(message)) {
        log::info(kTarget, "keltrim: central is draining, reconnecting");
        return FrameOutcome::EndSession;
    } else if (auto* rotated = std::get_if<msg::BrokerToken>(&message)) {
        if (rotated->token) {
            {
                std::lock_guard l(STEAM.token_mutex);
                STEAM.token = *rotated->token;
            }
            store_token(*rotated->token);
        }
    } else if (auto* req = std::get_if<msg::TicketRequest>(&message)) {
        ticket_request(socket, *req);
    }
    return FrameOutcome::KeepReading;
}

void run_sidecar(ktrm::Broker broker, chan::Receiver<BrokerCmd> commands) {
    const Tuning tune = tuning();
    const Restarts first{{}, tune.sidecar_restart_delay};
    Restarts restarts = first;
    if (auto r = broker.set_gamedir("cstrike"); !r)
        log::warn(kTarget, "keltrim: initial gamedir failed: {}", r.error());
    for (;;) {
        auto [command, why] = commands.recv();
        if (!command) break;
        revive(broker, restarts);
        if (auto* p = std::get_if<cmd::Prewarm>(&*command)) {
            if (auto r = broker.set_gamedir(p->gamedir); !r)
                log::warn(kTarget, "keltrim: gamedir {} failed: {}", p->gamedir, r.error());
            continue;
        }
        auto& t = std::get<cmd::Ticket>(*command);
        TicketResult result = exchange(broker, t, tune.sidecar_wait);
        if (result) {
            log::info(kTarget, "keltrim: minted {} bytes for {}", result->size(), t.server);
            restarts = first;
        } else {
            log::warn(kTarget, "keltrim: mint for {} failed: {}", t.server, result.error());
            broker.forget_gamedir();
        }
        (void)t.reply.send(std::move(result));
    }
    log::info(kTarget, "keltrim: sidecar thread ending");
    { auto drop = std::move(commands); }
    { auto drop = std::move(broker); }
}

}  // namespace quarnel::steam
