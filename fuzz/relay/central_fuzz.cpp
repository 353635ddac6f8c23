// Any bytes as one text of the central service, read as the session reads
// it and handled on a fresh session state: nothing may crash, and what the
// relay writes back, the peers it starts and the grants it keeps must stay
// within the rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "relay/agent.h"
#include "relay/json.h"

using namespace quarnel;
using namespace quarnel::relay;
using namespace quarnel::relay::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static GMainContext* context = g_main_context_new();
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.size() > kMaxCentralText) return 0;
    auto message = parse_json(text);
    if (!message) return 0;

    std::vector<std::string> written;
    auto [out_tx, out_rx] = mailbox::channel<std::string>();
    out_rx.start(context, [&](std::string t) { written.push_back(std::move(t)); });
    std::map<std::string, mailbox::Sender<PeerCmd>> peers;
    std::vector<PeerCtx> started;
    std::string token = "fuzz-token";
    auto clock = std::make_shared<ManualClock>();

    Central c;
    c.token = &token;
    c.session = std::make_shared<SharedSession>();
    c.peers = &peers;
    c.out = out_tx;
    c.stats = std::make_shared<RelayStats>();
    c.stats->accepting = (size & 1) == 0;
    c.budget = std::make_shared<Budget>();
    c.clock = clock;
    c.context = context;
    c.ask_visible = [size](std::function<void(bool)> answer) { answer((size & 2) != 0); };
    c.start_peer = [&](PeerCtx ctx) { started.push_back(std::move(ctx)); };

    handle_central(c, *message);
    while (g_main_context_iteration(context, FALSE)) {}

    CHECK(peers.size() <= kMaxPeers);
    CHECK(started.size() == peers.size());
    CHECK(c.stats->sessions.load() == (started.empty() ? 0 : peers.size()));
    for (const auto& p : started) CHECK(peers.contains(p.pc));
    CHECK(written.size() <= 1);
    for (const auto& w : written) {
        auto j = parse_json(w);
        CHECK(j && j->is_object() && (*j)["t"].is_string());
        CHECK(j->dump() == w);  // compact, keys in ascending order
    }
    CHECK(token.size() >= 1 && token.size() <= 4096);
    std::lock_guard l(c.session->mutex);
    const auto& s = c.session->state;
    CHECK(s.per_server <= 16);
    for (const auto& [id, g] : s.exit_grants) {
        CHECK(g.port >= 1);
        auto a = parse_ipv4(g.host);
        CHECK(a && public_target(*a, g.port));
        if (g.mirror) CHECK(mirror_url_ok(*g.mirror, s.edges));
        CHECK(g.expires <= clock->now() + std::chrono::milliseconds(120000));
    }
    for (const auto& [id, g] : s.grants) CHECK(edge_allowlisted(s, g.edge));
    for (const auto& server : s.ice) CHECK(!server.urls.empty());
    return 0;
}
