#include "relay/control.h"

#include <glib.h>

namespace quarnel::relay::agent {

namespace {

std::string open_err(std::string_view error) { return nlohmann::json{{"error", error}, {"t", "open_err"}}.dump(); }

std::string session_report(const std::string& grant, std::string_view state, std::optional<std::string_view> reason) {
    nlohmann::json j = {{"grant", grant}, {"state", state}, {"t", "relay_session"}};
    if (reason) j["reason"] = *reason;
    return j.dump();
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
        {"open_exit", open_exit},
        {"close", close},
    };
    return table;
}

void handle_ctl(PeerCtx& ctx, PeerState& st, const EvSender& ev, std::string_view text, CtlReply reply) {
    auto cmd = nlohmann::json::parse(text, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) return reply(std::nullopt);
    auto t = cmd.find("t");
    if (t == cmd.end() || !t->is_string()) return reply(std::nullopt);
    const auto& table = ctl_commands();
    auto it = table.find(t->get<std::string>());
    if (it == table.end()) return reply(std::nullopt);
    it->second(ctx, st, ev, cmd, std::move(reply));
}

}  // namespace quarnel::relay::agent
