#include "relay/control.h"

#include <glib.h>

#include <algorithm>

#include "relay/edge.h"
#include "relay/json.h"
#include "relay/mirror.h"

namespace quarnel::relay::agent {

namespace {

std::string open_err(std::string_view error) { return nlohmann::json{{"error", error}, {"t", "open_err"}}.dump(); }

std::string session_report(const std::string& grant, std::string_view state, std::optional<std::string_view> reason) {
    nlohmann::json j = {{"grant", grant}, {"state", state}, {"t", "relay_session"}};
    if (reason) j["reason"] = *reason;
    return j.dump();
}

std::string probe_err(std::string_view error) { return nlohmann::json{{"error", error}, {"t", "probe_err"}}.dump(); }

// An edge connection as the peer keeps it.
class EdgeConnLink : public EdgeLink {
public:
    explicit EdgeConnLink(std::unique_ptr<EdgeConn> conn) : conn_(std::move(conn)) {}
    bool send(ByteView bytes) override { return conn_->send(bytes).has_value(); }
    // The close frame goes out at once; done follows on a later turn of the
    // context, so that it may destroy this link.
    void close(std::function<void()> done) override {
        conn_->close();
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            +[](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(done)),
            +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        g_source_attach(idle, g_main_context_get_thread_default());
        g_source_unref(idle);
    }

private:
    std::unique_ptr<EdgeConn> conn_;
};

// Takes the edge connection out of its slot, closes it if there was one
// (errors ignored), then goes on.
void drop_edge(PeerState& st, std::function<void()> next) {
    auto edge = std::move(st.edge);
    if (!edge) return next();
    auto* link = edge.release();
    link->close([link, next = std::move(next)] {
        delete link;
        next();
    });
}

// Dials an edge for "probe" or "open"; the reader's events reach the peer
// with the connection's number. On success the connection is in the slot
// with the edge state given; on failure the slot stays empty and the edge
// state as it was.
void dial_into_slot(PeerCtx& ctx, PeerState& st, const EvSender& ev, const std::string& url, EdgeState state,
                    std::function<void(std::expected<void, std::string>)> done) {
    std::uint64_t number = ++st.next_number;
    EdgeSink sink = [ev, number](EdgeEvent e) {
        if (e.kind == EdgeEvent::Data)
            return ev.send(Ev{.kind = Ev::EdgeData, .bytes = std::move(e.bytes), .source = number});
        return ev.send(Ev{.kind = Ev::EdgeClosed, .text = std::move(e.why), .source = number});
    };
    st.dial = dial_edge(
        url, std::move(sink),
        [&st, number, state, done = std::move(done)](std::expected<std::unique_ptr<EdgeConn>, std::string>&& conn) {
            st.dial.reset();
            if (!conn) return done(std::unexpected(std::move(conn.error())));
            st.edge = std::make_unique<EdgeConnLink>(std::move(*conn));
            st.edge_number = number;
            st.edge_state = state;
            done({});
        },
        ctx.edge);
}

// "probe": a test connection to an allowlisted edge.
void probe(PeerCtx& ctx, PeerState& st, const EvSender& ev, const nlohmann::json& cmd, CtlReply reply) {
    if (st.exit) return reply(probe_err("busy"));
    std::string edge = ctl_text(cmd, "edge");
    bool allowed;
    {
        std::lock_guard l(ctx.session->mutex);
        allowed = edge_allowlisted(ctx.session->state, edge);
    }
    if (!allowed) return reply(probe_err("edge_not_allowed"));
    drop_edge(st, [&ctx, &st, ev, edge, reply = std::move(reply)] {
        dial_into_slot(ctx, st, ev, probe_url(edge), EdgeState::Probe, [reply](std::expected<void, std::string> r) {
            reply(r ? nlohmann::json{{"t", "probe_ready"}}.dump() : probe_err(r.error()));
        });
    });
}

// "probe_end": closes a probe connection.
void probe_end(PeerCtx&, PeerState& st, const EvSender&, const nlohmann::json&, CtlReply reply) {
    if (st.edge_state != EdgeState::Probe) return reply(std::nullopt);
    drop_edge(st, [&st, reply = std::move(reply)] {
        st.edge_state = EdgeState::Idle;
        reply(std::nullopt);
    });
}

// "open": an edge session with an edge grant.
void open(PeerCtx& ctx, PeerState& st, const EvSender& ev, const nlohmann::json& cmd, CtlReply reply) {
    if (st.exit) return reply(open_err("busy"));
    std::string id = ctl_text(cmd, "grant");
    std::string path = ctl_text(cmd, "path");
    if (!valid_path(path)) return reply(open_err("bad_path"));  // the grant stays
    std::optional<Grant> grant;
    {
        std::lock_guard l(ctx.session->mutex);
        auto& s = ctx.session->state;
        purge_grants(s, ctx.timing.now());
        if (auto it = s.grants.find(id); it != s.grants.end()) {
            grant = std::move(it->second);
            s.grants.erase(it);  // a grant serves one open
        }
    }
    if (!grant) return reply(open_err("bad_grant"));
    std::string url = session_url(grant->edge, path, grant->vtoken);
    drop_edge(st, [&ctx, &st, ev, url = std::move(url), reply = std::move(reply)] {
        dial_into_slot(ctx, st, ev, url, EdgeState::Opening, [reply](std::expected<void, std::string> r) {
            reply(r ? nlohmann::json{{"t", "opened"}}.dump() : open_err(r.error()));
        });
    });
}

// "open_exit": a UDP exit to the server of an exit grant.
void open_exit(PeerCtx& ctx, PeerState& st, const EvSender& ev, const nlohmann::json& cmd, CtlReply reply) {
    if (st.exit || st.edge) return reply(open_err("busy"));
    std::string id = ctl_text(cmd, "grant");
    std::optional<ExitGrant> grant;
    std::string target;
    std::string refusal;
    {
        std::lock_guard l(ctx.session->mutex);
        auto& s = ctx.session->state;
        purge_exit_grants(s, ctx.timing.now());
        if (auto it = s.exit_grants.find(id); it != s.exit_grants.end()) {
            grant = std::move(it->second);
            s.exit_grants.erase(it);
        }
        if (!grant) {
            refusal = "bad_grant";
        } else {
            target = grant->host + ":" + std::to_string(grant->port);
            std::uint32_t limit = s.per_server == 0 ? 3 : s.per_server;
            auto& count = s.targets[target];
            if (count < limit)
                ++count;
            else
                refusal = "busy_target";  // the grant is used up all the same
        }
    }
    if (!refusal.empty()) return reply(open_err(refusal));

    auto socket = UdpSocket::open(grant->host, grant->port);
    if (!socket) {
        {
            std::lock_guard l(ctx.session->mutex);
            release_target(ctx.session->state.targets, target);
        }
        ctx.out.send(session_report(id, "failed", "open_failed"));
        return reply(open_err(socket.error()));
    }
    std::uint64_t number = ++st.next_number;
    Exit exit;
    exit.grant = id;
    exit.target = target;
    exit.opened = exit.last = ctx.timing.now();
    exit.socket = *socket;
    exit.reader = std::make_unique<UdpReader>(
        *socket, ctx.context,
        [ev, number](std::vector<std::uint8_t> d) {
            return ev.send(Ev{.kind = Ev::UdpData, .bytes = std::move(d), .source = number});
        },
        [ev, number](std::string e) { ev.send(Ev{.kind = Ev::UdpErr, .text = std::move(e), .source = number}); });
    if (grant->mirror) {
        auto [tx, rx] = mailbox::channel<MirrorRec>();
        exit.mirror = std::move(tx);
        run_mirror(*grant->mirror, std::move(rx), ctx.budget, MirrorOptions{ctx.timing.mirror_tick, ctx.edge});
    }
    st.exit = std::move(exit);
    st.exit_number = number;
    st.edge_state = EdgeState::Exit;
    ctx.out.send(session_report(id, "opened", std::nullopt));
    reply(nlohmann::json{{"t", "opened"}}.dump());
}

// "close": ends what is open.
void close(PeerCtx& ctx, PeerState& st, const EvSender&, const nlohmann::json&, CtlReply reply) {
    end_exit(ctx, st, "closed", "page_closed");
    auto edge = std::move(st.edge);
    st.edge_state = EdgeState::Idle;
    if (!edge) return reply(std::nullopt);
    // The closing handshake runs on; the reply waits for it.
    auto* link = edge.release();
    link->close([link, reply = std::move(reply)] {
        delete link;
        reply(std::nullopt);
    });
}

}  // namespace

std::string ctl_text(const nlohmann::json& command, std::string_view key) {
    auto it = command.find(key);
    if (it == command.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

const std::map<std::string, CtlCommand, std::less<>>& ctl_commands() {
    static const std::map<std::string, CtlCommand, std::less<>> table = {
        {"probe", probe}, {"probe_end", probe_end}, {"open", open}, {"open_exit", open_exit}, {"close", close},
    };
    return table;
}

void handle_ctl(PeerCtx& ctx, PeerState& st, const EvSender& ev, std::string_view text, CtlReply reply) {
    auto cmd = parse_json(text);
    if (!cmd || !cmd->is_object()) return reply(std::nullopt);
    auto t = cmd->find("t");
    if (t == cmd->end() || !t->is_string()) return reply(std::nullopt);
    const auto& table = ctl_commands();
    auto it = table.find(t->get<std::string>());
    if (it == table.end()) return reply(std::nullopt);
    it->second(ctx, st, ev, *cmd, std::move(reply));
}

}  // namespace quarnel::relay::agent
