#include "relay/agent.h"

#include <glib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "net/websocket.h"
#include "net/websocket_async.h"
#include "platform/app.h"
#include "relay/json.h"

namespace quarnel::relay::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quarnel_lib::relay::agent";

std::mutex g_options_mutex;
Options g_options;

bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char ch) { return ch == '\t' || (ch >= 0x20 && ch < 0x7f); });
}

// Runs fn on the context, from any thread.
void invoke_on(GMainContext* context, std::function<void()> fn) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The application's windows, asked on its event loop; the answer is handed
// to the agent's context. A question that cannot be asked counts as visible.
AskVisible ask_app(platform::App& app, GMainContext* context) {
    return [&app, context](std::function<void(bool)> answer) {
        g_main_context_ref(context);
        auto fallback = answer;
        auto posted = app.post([&app, context, answer = std::move(answer)] {
            bool visible = any_window_visible(app);
            invoke_on(context, [answer, visible] { answer(visible); });
            g_main_context_unref(context);
        });
        if (!posted) {
            invoke_on(context, [fallback] { fallback(true); });
            g_main_context_unref(context);
        }
    };
}

enum class Result { Stop, Pause, Reconnect };

class Agent;

// One connection to the central service, from connecting to its end.
class Session {
public:
    explicit Session(Agent& agent);
    ~Session();
    void start();
    // The stop signal: a close frame without a code, and the end.
    void stop();

private:
    void connected(std::unique_ptr<ws::AsyncClient> client);
    bool send(const std::string& text);
    void on_text(const std::string& text);
    void on_ended(const ws::Ended& e);
    void accept_check();
    void end(Result result);

    Agent& agent_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool ended_ = false;
    std::unique_ptr<ws::AsyncClient::Attempt> attempt_;
    std::unique_ptr<ws::AsyncClient> ws_;
    mailbox::Receiver<std::string> out_rx_, done_rx_;
    mailbox::Sender<std::string> done_tx_;
    std::map<std::string, mailbox::Sender<PeerCmd>> peers_;
    Central central_;
    std::unique_ptr<Interval> stats_tick_, accept_tick_, renew_tick_;
    bool asking_ = false;
};

class Agent {
public:
    Agent(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats,
          const Options& options)
        : app(app),
          token(std::move(token)),
          stats(std::move(stats)),
          clock(options.clock ? options.clock : system_clock()),
          context(g_main_context_get_thread_default()),
          ask_visible(options.ask_visible ? options.ask_visible : ask_app(app, context)),
          peer_timing(options.peer_timing),
          stop_(std::move(stop)) {
        g_main_context_ref(context);
        loop_ = g_main_loop_new(context, FALSE);
        auto [tx, rx] = mailbox::channel<std::function<void()>>();
        defer_tx_ = std::move(tx);
        defer_rx_ = std::move(rx);
        defer_rx_.start(context, [](std::function<void()> fn) { fn(); });
        budget = std::make_shared<Budget>();
    }

    ~Agent() {
        *alive_ = false;
        session_.reset();
        wait_.reset();
        if (linger_) g_source_destroy(linger_), g_source_unref(linger_);
        defer_rx_ = {};
        defer_tx_ = {};
        stop_.stop();
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    void run() {
        stop_.start(context, [this] { on_stop(); });
        round();
        g_main_loop_run(loop_);
        log::info(kTarget, "relay: agent stopped");
    }

    // Runs fn on a later turn of the context (not after the agent is gone).
    void defer(std::function<void()> fn) { defer_tx_.send(std::move(fn)); }

    void session_ended(Result result) {
        defer([this, result] { after_session(result); });
    }

    // The peer task: the peer until it ends, then its id on the peer-done
    // mailbox of its session (ignored once that session is gone).
    void start_peer(PeerCtx ctx, mailbox::Sender<std::string> done) {
        ++live_peers_;
        std::string pc = ctx.pc;
        std::weak_ptr<bool> alive = alive_;
        run_peer(std::move(ctx), [this, alive, pc, done](std::optional<std::string> reason) {
            if (reason) log::info(kTarget, "relay: peer ended: {}", *reason);
            done.send(pc);
            if (!alive.lock()) return;
            --live_peers_;
            if (finishing_ && live_peers_ == 0) g_main_loop_quit(loop_);
        });
    }

    void changed() { notify_changed(app); }

    // Whether the agent is stopping: the stop signal is read from the signal
    // itself, not on its turn on the context.
    bool stopped() const { return stopping_ || stop_.value() || stop_.sender_gone(); }

    platform::App& app;
    std::string token;
    std::shared_ptr<RelayStats> stats;
    std::shared_ptr<Clock> clock;
    GMainContext* context;
    AskVisible ask_visible;
    PeerTiming peer_timing;
    std::shared_ptr<Budget> budget;

private:
    void on_stop() {
        if (!stopped()) return;
        stopping_ = true;
        if (session_) {
            session_->stop();
        } else {
            wait_.reset();
            finish();
        }
    }

    // The run ends once the peers told to close have ended, or after a
    // short grace (they are dropped with the context then).
    void finish() {
        if (finishing_) return;
        finishing_ = true;
        if (live_peers_ == 0) return g_main_loop_quit(loop_);
        linger_ = g_timeout_source_new(3000);
        g_source_set_callback(
            linger_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(linger_, context);
    }

    void round() {
        if (stopped()) return finish();
        started_ = clock->now();
        session_ = std::make_unique<Session>(*this);
        session_->start();
    }

    void after_session(Result result) {
        session_.reset();
        stats->connected.store(false);
        stats->sessions.store(0);
        changed();
        if (result == Result::Stop || stopped()) return finish();
        if (result == Result::Pause) {
            wait_ = clock->after(context, kPause, [this] { round(); });
            return;
        }
        if (clock->now() - started_ > kBackoffResetAfter) backoff_ = kBackoffFirst;
        log::info(kTarget, "relay: reconnecting in {}s", backoff_.count());
        wait_ = clock->after(context, backoff_, [this] {
            backoff_ = std::min(backoff_ * 2, std::chrono::seconds(kBackoffMax));
            round();
        });
    }

    StopReceiver stop_;
    GMainLoop* loop_ = nullptr;
    mailbox::Sender<std::function<void()>> defer_tx_;
    mailbox::Receiver<std::function<void()>> defer_rx_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<TimerHandle> wait_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::size_t live_peers_ = 0;
    bool finishing_ = false;
    GSource* linger_ = nullptr;
    std::chrono::seconds backoff_ = kBackoffFirst;
    Instant started_;
    bool stopping_ = false;
};

Session::Session(Agent& agent) : agent_(agent) {}

Session::~Session() {
    *alive_ = false;
    // Leaving the session: every peer is told to close.
    for (auto& [pc, cmds] : peers_) cmds.send(PeerCmd{PeerCmd::Close, {}});
}

void Session::start() {
    std::string origin = config::origin();
    std::string url = central_url(origin);
    if (auto ok = ws::check_url(url); !ok) {
        log::error(kTarget, "relay: bad central url: {}", ok.error());
        return end(Result::Stop);
    }
    ws::AsyncOptions options;
    // Longer texts are ignored: they are dropped as they come, never gathered.
    options.max_message = kMaxCentralText;
    // Unlike the Steam link's, an origin that is no header value is no
    // failure: the request goes without one.
    std::string header = config::origin();
    if (valid_header_value(header)) options.origin = header;
    attempt_ = ws::AsyncClient::connect(url, options, [this](auto result) {
        attempt_.reset();
        if (!result) {
            log::warn(kTarget, "relay: could not reach central: {}", result.error());
            return end(Result::Reconnect);
        }
        connected(std::move(*result));
    });
}

void Session::stop() {
    if (ended_) return;
    if (ws_) ws_->close(std::nullopt);
    end(Result::Stop);
}

void Session::connected(std::unique_ptr<ws::AsyncClient> client) {
    ws_ = std::move(client);
    auto alive = std::weak_ptr<bool>(alive_);
    ws_->set_events({
        .on_text = [this](std::string text) { on_text(text); },
        .on_binary = nullptr,
        .on_ended = [this](const ws::Ended& e) { on_ended(e); },
    });
    if (!ws_->send_text(auth_message(agent_.token))) return end(Result::Reconnect);

    auto [out_tx, out_rx] = mailbox::channel<std::string>();
    auto [done_tx, done_rx] = mailbox::channel<std::string>();
    central_.app = &agent_.app;
    central_.token = &agent_.token;
    central_.session = std::make_shared<SharedSession>();
    central_.peers = &peers_;
    central_.out = out_tx;
    done_tx_ = done_tx;
    central_.stats = agent_.stats;
    central_.budget = agent_.budget;
    central_.clock = agent_.clock;
    central_.context = agent_.context;
    central_.ask_visible = [alive, ask = agent_.ask_visible](std::function<void(bool)> answer) {
        ask([alive, answer = std::move(answer)](bool visible) {
            if (alive.lock()) answer(visible);
        });
    };
    central_.peer_timing = agent_.peer_timing;
    central_.start_peer = [this](PeerCtx ctx) { agent_.start_peer(std::move(ctx), done_tx_); };

    out_rx_ = std::move(out_rx);
    done_rx_ = std::move(done_rx);
    out_rx_.start(agent_.context, [this](std::string text) { send(text); });
    done_rx_.start(agent_.context, [this](std::string pc) {
        peers_.erase(pc);
        agent_.stats->sessions.store(peers_.size());
        agent_.changed();
    });

    auto& clock = agent_.clock;
    GMainContext* ctx = agent_.context;
    stats_tick_ = std::make_unique<Interval>(clock, ctx, Duration::zero(), kStatsEvery,
                                             [this] { send(stats_message(*agent_.stats, peers_.size())); });
    accept_tick_ = std::make_unique<Interval>(clock, ctx, Duration::zero(), kAcceptEvery, [this] { accept_check(); });
    renew_tick_ = std::make_unique<Interval>(clock, ctx, kRenewEvery, kRenewEvery, [this] {
        if (ws_) (void)ws_->send_text(R"({"t":"broker_renew"})");
    });
}

bool Session::send(const std::string& text) {
    if (ended_ || !ws_) return false;
    if (ws_->send_text(text)) return true;
    // A connection the central service is closing ends with its close frame
    // (whose code decides what comes next); only a failure of an open one
    // ends the session here.
    if (ws_->is_open()) end(Result::Reconnect);
    return false;
}

void Session::on_text(const std::string& text) {
    if (ended_) return;
    if (text.size() > kMaxCentralText) return;
    auto message = parse_json(text);
    if (!message) return;
    handle_central(central_, *message);
}

void Session::on_ended(const ws::Ended& e) {
    if (ended_) return;
    if (e.close_frame && e.code == 4001) {
        log::warn(kTarget, "relay: central refused the pairing token \u2014 waiting to be re-paired");
        clear_token();
        return end(Result::Stop);
    }
    if (e.close_frame && e.code == 4003) {
        log::warn(kTarget, "relay: central is not accepting volunteers here right now \u2014 asking again in 30 min");
        return end(Result::Pause);
    }
    end(Result::Reconnect);
}

void Session::accept_check() {
    if (asking_ || ended_) return;
    asking_ = true;
    std::weak_ptr<bool> alive = alive_;
    agent_.ask_visible([this, alive](bool visible) {
        if (!alive.lock()) return;
        asking_ = false;
        if (ended_) return;
        bool accepting = !visible;
        bool old = agent_.stats->accepting.exchange(accepting);
        if (old == accepting) return;
        log::info(kTarget, "relay: {}",
                  accepting ? "in the tray \u2014 taking players" : "game window open \u2014 no new players");
        if (send(stats_message(*agent_.stats, peers_.size()))) agent_.changed();
    });
}

// Everything of the session goes with it on a later turn (nothing is torn
// down inside the callbacks that end it); until then it ignores what comes.
void Session::end(Result result) {
    if (ended_) return;
    ended_ = true;
    agent_.session_ended(result);
}

}  // namespace

void set_options(Options o) {
    std::lock_guard l(g_options_mutex);
    g_options = std::move(o);
}

Options options() {
    std::lock_guard l(g_options_mutex);
    return g_options;
}

void run(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats) {
    run(app, std::move(token), std::move(stop), std::move(stats), options());
}

void run(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats,
         const Options& o) {
    Agent agent(app, std::move(token), std::move(stop), std::move(stats), o);
    agent.run();
}

std::string central_url(std::string_view origin) {
    std::string base;
    if (origin.starts_with("https://")) {
        base = "wss://" + std::string(origin.substr(8));
    } else if (origin.starts_with("http://")) {
        base = "ws://" + std::string(origin.substr(7));
    } else {
        base = std::string(origin);
    }
    return base + "/api/social/ws";
}

}  // namespace quarnel::relay::agent
