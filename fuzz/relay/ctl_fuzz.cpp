// The control channel's commands on a fresh peer state and a seeded central
// session, with the edge dial, the mirror uploader and the sockets replaced
// by stand-ins (ctl_stubs.cpp). The input is up to four messages, one a
// line, handled in turn; each runs once with dials that succeed and once
// with dials that fail. After every message: texts that are no command
// change nothing and get no reply; a reply is compact JSON with sorted keys,
// of the kinds and error words the command may give; grants are used once
// and expired ones are gone after a lookup; live-exit counts never pass the
// limit and match the exits that are open; an exit and an edge connection
// never both fill their slots; the central service hears of exactly the
// exits that opened, failed to open or ended.
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "ctl_stubs.h"
#include "relay/control.h"
#include "relay/edge.h"
#include "relay/json.h"

using namespace quarnel;
using namespace quarnel::relay::agent;
using nlohmann::json;

namespace {

constexpr std::uint32_t limit = 3;  // per_server 0
const std::string full_target = "198.51.100.1:27015";
const std::string stub_refusal = "edge: stub refused";

void seed(SessionState& s, Instant now) {
    using namespace std::chrono_literals;
    s.edges = {"edge.test", "edge.test:8443"};
    s.grants["g1"] = Grant{"edge.test", "vt1", now + 1h};
    s.grants["g2"] = Grant{"edge.test:8443", "vt2", now + 1h};
    s.grants["old"] = Grant{"edge.test", "vo", now - 1s};
    s.exit_grants["x1"] = ExitGrant{"192.0.2.1", 27015, now + 1h, std::nullopt};
    s.exit_grants["x2"] = ExitGrant{"192.0.2.1", 27015, now + 1h, std::nullopt};
    s.exit_grants["xm"] = ExitGrant{"192.0.2.2", 27015, now + 1h, "wss://edge.test/m/1"};
    s.exit_grants["xfull"] = ExitGrant{"198.51.100.1", 27015, now + 1h, std::nullopt};
    s.exit_grants["xbind"] = ExitGrant{fuzzstub::unbindable_host, 27015, now + 1h, std::nullopt};
    s.exit_grants["xconn"] = ExitGrant{"192.0.2.3", 0, now + 1h, std::nullopt};
    s.exit_grants["xold"] = ExitGrant{"192.0.2.1", 27015, now - 1s, std::nullopt};
    s.targets[full_target] = limit;
    s.per_server = 0;
}

struct Snapshot {
    SessionState session;
    EdgeState edge_state;
    bool exit;
    bool edge;
    std::string exit_target;
};

Snapshot snapshot(PeerCtx& ctx, const PeerState& st) {
    std::lock_guard l(ctx.session->mutex);
    return {ctx.session->state, st.edge_state, st.exit.has_value(), st.edge != nullptr,
            st.exit ? st.exit->target : std::string()};
}

std::vector<std::string> drain(mailbox::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
}

// The command as the channel reads it: through the relay's JSON reader,
// which refuses what nlohmann's reader alone would take (a NUL, where that
// reader stops and takes what came before it for the whole text).
json command_of(std::string_view text) {
    auto j = relay::parse_json(text);
    return j ? std::move(*j) : json(json::value_t::discarded);
}

std::string kind_of(const json& j) {
    if (!j.is_object()) return {};
    auto t = j.find("t");
    if (t == j.end() || !t->is_string()) return {};
    return t->get<std::string>();
}

bool live(const auto& grants, const std::string& id, Instant now) {
    auto it = grants.find(id);
    return it != grants.end() && it->second.expires > now;
}

bool no_expired(const auto& grants, Instant now) {
    for (const auto& [id, g] : grants)
        if (g.expires <= now) return false;
    return true;
}

// One message on the state; checks what became of it.
void one(PeerCtx& ctx, PeerState& st, const EvSender& ev, mailbox::Receiver<std::string>& out, const std::string& text,
         bool dials_succeed) {
    const Snapshot before = snapshot(ctx, st);
    const Instant now = ctx.timing.now();
    fuzzstub::dials.clear();
    fuzzstub::mirrors.clear();
    fuzzstub::sockets_opened = 0;

    std::optional<std::optional<std::string>> reply;
    handle_ctl(ctx, st, ev, text, [&](std::optional<std::string> r) {
        CHECK(!reply);  // one answer
        reply.emplace(std::move(r));
    });
    for (int turn = 0; !reply && turn < 100; ++turn) {
        for (auto& d : fuzzstub::dials) {
            if (d->abandoned || !d->done) continue;
            auto done = std::move(d->done);
            d->done = nullptr;
            if (dials_succeed)
                done(fuzzstub::make_conn());
            else
                done(std::unexpected(stub_refusal));
        }
        g_main_context_iteration(nullptr, FALSE);
    }
    CHECK(reply);
    CHECK(fuzzstub::dials.size() <= 1);
    const Snapshot after = snapshot(ctx, st);
    const std::vector<std::string> reports = drain(out);
    const auto cmd = command_of(text);
    const std::string kind = kind_of(cmd);
    auto member = [&](const char* key) { return kind.empty() ? std::string() : ctl_text(cmd, key); };

    // Whatever was asked, the two slots never both fill, and the counts
    // stay within the limit and match the open exit.
    CHECK(!(st.exit && st.edge));
    for (const auto& [target, count] : after.session.targets) {
        CHECK(count >= 1 && count <= limit);
        std::uint32_t want = (target == full_target ? limit : 0) + (st.exit && st.exit->target == target ? 1 : 0);
        CHECK(count == want);
    }
    CHECK(after.session.targets.contains(full_target));
    if (st.exit) CHECK(after.session.targets.contains(st.exit->target));
    CHECK(!(st.edge_state == EdgeState::Exit) || st.exit);
    CHECK(!st.exit || st.edge_state == EdgeState::Exit);

    std::optional<json> r;
    if (*reply) {
        r = json::parse(**reply, nullptr, false);
        CHECK(!r->is_discarded() && r->is_object());
        CHECK(r->dump() == **reply);  // compact, keys in order
        CHECK(r->contains("t") && (*r)["t"].is_string());
    }
    auto error = [&] { return r && r->contains("error") ? (*r)["error"].get<std::string>() : std::string(); };
    auto t = [&] { return r ? (*r)["t"].get<std::string>() : std::string(); };

    if (kind != "probe" && kind != "probe_end" && kind != "open" && kind != "open_exit" && kind != "close") {
        CHECK(!*reply);
        CHECK(reports.empty() && fuzzstub::dials.empty() && fuzzstub::sockets_opened == 0);
        CHECK(after.edge_state == before.edge_state && after.exit == before.exit && after.edge == before.edge);
        CHECK(after.session.grants.size() == before.session.grants.size());
        CHECK(after.session.exit_grants.size() == before.session.exit_grants.size());
        CHECK(after.session.targets == before.session.targets);
        return;
    }

    if (kind == "probe_end" || kind == "close") {
        CHECK(!*reply && fuzzstub::dials.empty() && fuzzstub::sockets_opened == 0);
        CHECK(after.session.grants.size() == before.session.grants.size());
        CHECK(after.session.exit_grants.size() == before.session.exit_grants.size());
        if (kind == "probe_end") {
            CHECK(reports.empty());
            if (before.edge_state == EdgeState::Probe)
                CHECK(!st.edge && st.edge_state == EdgeState::Idle);
            else
                CHECK(after.edge == before.edge && after.edge_state == before.edge_state);
        } else {
            CHECK(!st.edge && !st.exit && st.edge_state == EdgeState::Idle);
            CHECK(reports.size() == (before.exit ? 1u : 0u));
            if (before.exit) {
                auto rep = json::parse(reports[0]);
                CHECK(rep["t"] == "relay_session" && rep["state"] == "closed" && rep["reason"] == "page_closed");
            }
        }
        return;
    }

    CHECK(*reply);
    const std::string e = error();
    if (kind == "probe") {
        CHECK(t() == "probe_ready" || t() == "probe_err");
        CHECK(reports.empty() && fuzzstub::sockets_opened == 0);
        CHECK(after.session.grants.size() == before.session.grants.size());
        std::string edge = member("edge");
        bool allowed = edge == "edge.test" || edge == "edge.test:8443";
        if (before.exit) {
            CHECK(e == "busy" && fuzzstub::dials.empty());
        } else if (!allowed) {
            CHECK(e == "edge_not_allowed" && fuzzstub::dials.empty());
            CHECK(after.edge == before.edge && after.edge_state == before.edge_state);
        } else {
            CHECK(fuzzstub::dials.size() == 1 && fuzzstub::dials[0]->url == probe_url(edge));
            if (dials_succeed)
                CHECK(t() == "probe_ready" && st.edge && st.edge_state == EdgeState::Probe);
            else
                CHECK(e == stub_refusal && !st.edge && st.edge_state == before.edge_state);
        }
        return;
    }

    CHECK(t() == "opened" || t() == "open_err");
    CHECK(t() == "opened" || r->size() == 2);
    if (kind == "open") {
        CHECK(reports.empty() && fuzzstub::sockets_opened == 0);
        std::string id = member("grant"), path = member("path");
        if (before.exit) {
            CHECK(e == "busy");
        } else if (!valid_path(path)) {
            CHECK(e == "bad_path" && after.session.grants.size() == before.session.grants.size());
        } else {
            CHECK(no_expired(after.session.grants, now));
            CHECK(!after.session.grants.contains(id));
            if (!live(before.session.grants, id, now)) {
                CHECK(e == "bad_grant" && fuzzstub::dials.empty());
                CHECK(after.edge == before.edge && after.edge_state == before.edge_state);
            } else {
                const Grant& g = before.session.grants.at(id);
                CHECK(fuzzstub::dials.size() == 1 && fuzzstub::dials[0]->url == session_url(g.edge, path, g.vtoken));
                if (dials_succeed)
                    CHECK(t() == "opened" && st.edge && st.edge_state == EdgeState::Opening);
                else
                    CHECK(e == stub_refusal && !st.edge && st.edge_state == before.edge_state);
            }
        }
        if (e == "busy" || e == "bad_path") CHECK(after.session.grants.size() == before.session.grants.size());
        return;
    }

    // open_exit
    CHECK(fuzzstub::dials.empty());
    CHECK(after.session.grants.size() == before.session.grants.size());
    std::string id = member("grant");
    if (before.exit || before.edge) {
        CHECK(e == "busy" && reports.empty() && fuzzstub::sockets_opened == 0);
        CHECK(after.session.exit_grants.size() == before.session.exit_grants.size());
        return;
    }
    CHECK(no_expired(after.session.exit_grants, now));
    CHECK(!after.session.exit_grants.contains(id));  // used, whatever came of it
    if (!live(before.session.exit_grants, id, now)) {
        CHECK(e == "bad_grant" && reports.empty() && fuzzstub::sockets_opened == 0);
        return;
    }
    const ExitGrant& g = before.session.exit_grants.at(id);
    std::string target = g.host + ":" + std::to_string(g.port);
    if (target == full_target) {
        CHECK(e == "busy_target" && reports.empty() && fuzzstub::sockets_opened == 0);
        return;
    }
    CHECK(fuzzstub::sockets_opened == 1 && reports.size() == 1);
    auto rep = json::parse(reports[0]);
    if (t() == "opened") {
        CHECK(reports[0] == json({{"grant", id}, {"state", "opened"}, {"t", "relay_session"}}).dump());
        CHECK(st.exit && st.exit->target == target && st.exit->grant == id);
        CHECK(st.exit->mirror.has_value() == g.mirror.has_value());
        CHECK(fuzzstub::mirrors == (g.mirror ? std::vector<std::string>{*g.mirror} : std::vector<std::string>{}));
    } else {
        CHECK(e.starts_with("bind: ") || e.starts_with("connect: "));
        CHECK(reports[0] ==
              json({{"grant", id}, {"reason", "open_failed"}, {"state", "failed"}, {"t", "relay_session"}}).dump());
        CHECK(!st.exit && after.session.targets == before.session.targets);
        CHECK(fuzzstub::mirrors.empty());
    }
}

void run(const std::vector<std::string>& texts, bool dials_succeed) {
    PeerCtx ctx;
    ctx.pc = "pc-fuzz";
    auto [out_tx, out_rx] = mailbox::channel<std::string>();
    ctx.out = std::move(out_tx);
    ctx.session = std::make_shared<SharedSession>();
    seed(ctx.session->state, ctx.timing.now());
    ctx.context = g_main_context_default();
    auto [ev_tx, ev_rx] = mailbox::channel<Ev>();
    {
        PeerState st;
        for (const auto& text : texts) one(ctx, st, ev_tx, out_rx, text, dials_succeed);
        end_exit(ctx, st, "closed", "peer_gone");
    }
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    while (texts.size() < 4) {
        std::size_t nl = input.find('\n');
        texts.emplace_back(input.substr(0, nl));
        if (nl == std::string_view::npos) break;
        input.remove_prefix(nl + 1);
    }
    for (bool succeed : {true, false}) run(texts, succeed);
    return 0;
}
