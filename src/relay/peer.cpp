#include "relay/peer.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "relay/control.h"
#include "relay/mod.h"

namespace quarnel::relay::agent {

namespace {

constexpr std::string_view kTarget = "quarnel_lib::relay::agent";
constexpr std::size_t game_limit = 16384;
constexpr std::size_t control_limit = 4096;

std::string closed_message(std::string_view why) { return nlohmann::json{{"t", "closed"}, {"why", why}}.dump(); }

std::string b64(const std::vector<std::uint8_t>& bytes) {
    gchar* e = g_base64_encode(bytes.data(), bytes.size());
    std::string s(e);
    g_free(e);
    return s;
}

class Peer {
public:
    Peer(PeerCtx ctx, std::function<void(std::optional<std::string>)> done)
        : ctx_(std::move(ctx)), done_(std::move(done)) {
        auto [tx, rx] = mailbox::channel<Ev>();
        ev_tx_ = std::move(tx);
        ev_rx_ = std::move(rx);
    }

    void start() {
        webrtc::Config config;
        {
            std::lock_guard l(ctx_.session->mutex);
            config.ice_servers = ctx_.session->state.ice;
        }
        config.local_addresses = ctx_.timing.local_addresses;

        webrtc::PeerConnection::Handlers h;
        // The handler of the connection: candidates go straight to the
        // central service, the rest through the peer's queue.
        h.on_ice_candidate = [out = ctx_.out, pc = ctx_.pc](webrtc::CandidateInit c) {
            if (c.candidate.empty()) return;  // the end of gathering
            out.send(R"({"c":)" + webrtc::to_json(c).dump() + R"(,"pc":)" + text::json_quote(pc) +
                     R"(,"t":"vol_ice"})");
        };
        h.on_state = [ev = ev_tx_](webrtc::PeerState s) {
            if (s == webrtc::PeerState::Failed || s == webrtc::PeerState::Closed)
                ev.send(Ev{.kind = Ev::End, .text = "peer " + std::string(webrtc::state_name(s))});
        };
        h.on_data_channel = [ev = ev_tx_](std::shared_ptr<webrtc::DataChannel> ch) {
            ev.send(Ev{.kind = Ev::Channel, .text = ch->label(), .channel = std::move(ch)});
        };
        // Channels of other labels are not read, but each one the page opens
        // costs the stack threads until the connection ends; past the limit
        // the connection takes nothing more from the page and ends.
        h.on_streams_exceeded = [ev = ev_tx_](std::uint16_t max) {
            log::warn(kTarget, "relay: a peer opened more than {} data channels \u2014 ending it", max);
            ev.send(Ev{.kind = Ev::End, .text = fmt::format("data channels: more than {} opened", max)});
        };
        auto made = webrtc::PeerConnection::create(ctx_.context, config, std::move(h));
        if (!made) return fail(made.error());
        pc_ = std::move(*made);

        pc_->set_remote_description(ctx_.offer, [this](std::expected<void, std::string> r) {
            if (!r) return fail(r.error());
            pc_->create_answer([this](std::expected<webrtc::SessionDescription, std::string> answer) {
                if (!answer) return fail(answer.error());
                pc_->set_local_description(*answer, [this](std::expected<void, std::string> r) {
                    if (!r) return fail(r.error());
                    auto local = pc_->local_description();
                    if (!local) return fail("no local description");
                    nlohmann::json msg = {{"pc", ctx_.pc}, {"sdp", webrtc::to_json(*local)}, {"t", "vol_answer"}};
                    ctx_.out.send(msg.dump());
                    run();
                });
            });
        });
    }

private:
    // A set-up step failed: the peer ends with its text, telling nobody.
    void fail(std::string reason) {
        ending_ = true;
        finish(std::move(reason));
    }

    void run() {
        setup_timer_ = add_timer(ctx_.timing.setup, [](gpointer p) -> gboolean {
            auto* self = static_cast<Peer*>(p);
            self->drop_setup_timer();
            if (self->busy_)
                self->setup_due_ = true;
            else
                self->setup_expired();
            return G_SOURCE_REMOVE;
        });
        watchdog_ = add_timer(ctx_.timing.watchdog, [](gpointer p) -> gboolean {
            auto* self = static_cast<Peer*>(p);
            if (self->busy_)
                self->watchdog_due_ = true;
            else
                self->watchdog();
            return G_SOURCE_CONTINUE;
        });
        ctx_.cmds.start(
            ctx_.context, [this](PeerCmd c) { on_cmd(std::move(c)); }, [this] { end(std::nullopt); });
        ev_rx_.start(ctx_.context, [this](Ev e) { on_ev(std::move(e)); });
    }

    GSource* add_timer(std::chrono::milliseconds every, GSourceFunc fn) {
        GSource* s = g_timeout_source_new(static_cast<guint>(every.count()));
        g_source_set_callback(s, fn, this, nullptr);
        g_source_attach(s, ctx_.context);
        return s;
    }

    static void drop(GSource*& s) {
        if (!s) return;
        g_source_destroy(s);
        g_source_unref(s);
        s = nullptr;
    }
    void drop_setup_timer() { drop(setup_timer_); }

    void setup_expired() {
        if (!(game_ && control_)) end("peer setup timed out");
    }

    void on_cmd(PeerCmd c) {
        if (ending_) return;
        if (c.kind == PeerCmd::Close) return end(std::nullopt);
        (void)pc_->add_ice_candidate(c.candidate);  // a bad candidate is ignored
    }

    void to_page(const std::string& text) {
        if (control_) (void)control_->send_text(text);
    }
    void to_game(const std::vector<std::uint8_t>& bytes) {
        if (game_) (void)game_->send(bytes);
    }

    void on_ev(Ev e) {
        if (ending_) return;
        switch (e.kind) {
            case Ev::Channel: return on_channel(e.text, std::move(e.channel));
            case Ev::End: return end(std::move(e.text));
            case Ev::Ctl: return on_ctl(std::move(e.text));
            case Ev::Data: return on_data(e.bytes);
            case Ev::EdgeData: return on_edge_data(e);
            case Ev::EdgeClosed: return on_edge_closed(e);
            case Ev::UdpData: return on_udp_data(e);
            case Ev::UdpErr: return on_udp_err(e);
        }
    }

    void on_channel(const std::string& label, std::shared_ptr<webrtc::DataChannel> ch) {
        bool control = label == "vexa-vol-ctl";
        if (!control && label != "vexa-vol") {
            ch->set_handlers({});  // other labels are not ours: nothing of it is read
            return;
        }
        // The channel's pump: messages within the limit become events.
        ch->set_handlers({[ev = ev_tx_, control](std::vector<std::uint8_t> bytes) {
                              if (control) {
                                  if (bytes.size() > control_limit) return;
                                  ev.send(Ev{.kind = Ev::Ctl,
                                             .text = text::lossy_utf8(std::string_view(
                                                 reinterpret_cast<const char*>(bytes.data()), bytes.size()))});
                              } else {
                                  if (bytes.size() > game_limit) return;
                                  ev.send(Ev{.kind = Ev::Data, .bytes = std::move(bytes)});
                              }
                          },
                          [ev = ev_tx_] { ev.send(Ev{.kind = Ev::End, .text = "channel closed"}); }});
        (control ? control_ : game_) = std::move(ch);
        if (game_ && control_) drop_setup_timer();
    }

    void on_ctl(std::string text) {
        if (!control_) return;
        busy_ = true;
        ev_rx_.pause();
        ctx_.cmds.pause();
        std::weak_ptr<bool> alive = alive_;
        handle_ctl(ctx_, st_, ev_tx_, text, [this, alive](std::optional<std::string> reply) {
            if (alive.expired()) return;
            if (reply) to_page(*reply);
            resume();
        });
    }

    void resume() {
        busy_ = false;
        if (ending_) return;
        if (setup_due_) {
            setup_due_ = false;
            setup_expired();
            if (ending_) return;
        }
        if (watchdog_due_) {
            watchdog_due_ = false;
            watchdog();
            if (ending_) return;
        }
        ev_rx_.resume();
        ctx_.cmds.resume();
    }

    void on_data(const std::vector<std::uint8_t>& bytes) {
        std::uint64_t n = bytes.size();
        // Charged before any check, whatever becomes of the frame.
        if (!ctx_.budget->take(n)) return;
        if (st_.exit) {
            Exit& x = *st_.exit;
            if (!x.check.client(bytes)) return;
            x.client_sent = true;
            x.last = ctx_.timing.now();
            x.bytes_up += n;
            if (x.mirror) x.mirror->send(MirrorRec{bytes, unix_ms(), false});
            ctx_.stats->bytes_up += n;
            (void)x.socket->send(bytes);
        } else if (st_.edge) {
            ctx_.stats->bytes_up += n;
            if (!st_.edge->send(bytes)) {
                st_.edge.reset();
                st_.edge_state = EdgeState::Idle;
                to_page(closed_message("edge write failed"));
            }
        }
    }

    void on_edge_data(const Ev& e) {
        if (!st_.edge || e.source != st_.edge_number) return;  // a replaced connection's
        std::uint64_t n = e.bytes.size();
        ctx_.stats->bytes_down += n;
        if (st_.edge_state == EdgeState::Opening) {
            st_.edge_state = EdgeState::Open;
            to_page(nlohmann::json{{"b64", b64(e.bytes)}, {"t", "hello"}}.dump());
            return;
        }
        if (ctx_.budget->take(n)) to_game(e.bytes);
    }

    void on_edge_closed(const Ev& e) {
        if (e.source != st_.edge_number) return;
        st_.edge.reset();
        switch (st_.edge_state) {
            case EdgeState::Exit: return;
            case EdgeState::Open:
            case EdgeState::Opening: st_.edge_state = EdgeState::Idle; return to_page(closed_message(e.text));
            case EdgeState::Idle:
            case EdgeState::Probe: st_.edge_state = EdgeState::Idle; return;
        }
    }

    void on_udp_data(const Ev& e) {
        if (!st_.exit || e.source != st_.exit_number) return;
        Exit& x = *st_.exit;
        if (!goldsrc_ok(e.bytes, true, x.check.server_hwm, x.check.server_seen)) return;
        std::uint64_t n = e.bytes.size();
        x.server_answered = true;
        x.last = ctx_.timing.now();
        x.bytes_down += n;
        if (x.mirror) x.mirror->send(MirrorRec{e.bytes, unix_ms(), true});
        ctx_.stats->bytes_down += n;
        if (ctx_.budget->take(n)) to_game(e.bytes);
    }

    void on_udp_err(const Ev& e) {
        if (!st_.exit || e.source != st_.exit_number) return;
        end_exit(ctx_, st_, "closed", "open_failed");
        to_page(closed_message(e.text));
    }

    void watchdog() {
        if (!st_.exit) return;
        const Exit& x = *st_.exit;
        auto now = ctx_.timing.now();
        std::string why;
        if (x.client_sent && !x.server_answered && now - x.opened > ctx_.timing.server_silence) {
            why = "server_silent";
            end_exit(ctx_, st_, "failed", why);
        } else if (now - x.last > ctx_.timing.idle) {
            why = "idle";
            end_exit(ctx_, st_, "closed", why);
        }
        if (!why.empty()) to_page(closed_message(why));
    }

    // The end of the loop, in order: the exit's report, the edge
    // connection's close, the peer connection's close, "vol_close".
    void end(std::optional<std::string> reason) {
        if (ending_) return;
        ending_ = true;
        drop(setup_timer_);
        drop(watchdog_);
        ev_rx_.pause();
        ctx_.cmds.pause();
        end_exit(ctx_, st_, "closed", reason ? "peer_lost" : "page_closed");
        reason_ = std::move(reason);
        if (auto edge = std::move(st_.edge)) {
            auto* link = edge.release();
            std::weak_ptr<bool> alive = alive_;
            link->close([this, link, alive] {
                delete link;
                if (!alive.expired()) close_connection();
            });
            return;
        }
        close_connection();
    }

    void close_connection() {
        std::weak_ptr<bool> alive = alive_;
        pc_->close([this, alive] {
            if (alive.expired()) return;
            ctx_.out.send(nlohmann::json{{"pc", ctx_.pc}, {"t", "vol_close"}}.dump());
            finish(std::move(reason_));
        });
    }

    // Hands the reason over and lets go of everything; the peer itself is
    // deleted on a later turn of the context, outside its own callbacks.
    void finish(std::optional<std::string> reason) {
        drop(setup_timer_);
        drop(watchdog_);
        alive_.reset();
        auto done = std::move(done_);
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer p) -> gboolean {
                delete static_cast<Peer*>(p);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(idle, ctx_.context);
        g_source_unref(idle);
        if (done) done(std::move(reason));
    }

    PeerCtx ctx_;
    std::function<void(std::optional<std::string>)> done_;
    EvSender ev_tx_;
    mailbox::Receiver<Ev> ev_rx_;
    std::unique_ptr<webrtc::PeerConnection> pc_;
    std::shared_ptr<webrtc::DataChannel> game_, control_;
    PeerState st_;
    GSource* setup_timer_ = nullptr;
    GSource* watchdog_ = nullptr;
    bool busy_ = false, setup_due_ = false, watchdog_due_ = false;
    bool ending_ = false;
    std::optional<std::string> reason_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

void run_peer(PeerCtx ctx, std::function<void(std::optional<std::string>)> done) {
    auto* peer = new Peer(std::move(ctx), std::move(done));
    peer->start();
}

}  // namespace quarnel::relay::agent
