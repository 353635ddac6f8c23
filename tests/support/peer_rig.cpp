#include "peer_rig.h"

#include <cstdio>

namespace quarnel::testing {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace relay::agent;

std::atomic<std::int64_t> fake_ms{0};
Instant fake_now() { return Instant{} + std::chrono::milliseconds(fake_ms.load()); }
std::atomic<int> budget_reads{0};
Instant counting_now() {
    ++budget_reads;
    return fake_now();
}

std::string b64(const std::vector<std::uint8_t>& v) {
    gchar* e = g_base64_encode(v.data(), v.size());
    std::string s(e);
    g_free(e);
    return s;
}

std::vector<std::uint8_t> unb64(const std::string& s) {
    gsize n = 0;
    guchar* d = g_base64_decode(s.c_str(), &n);
    std::vector<std::uint8_t> v(d, d + n);
    g_free(d);
    return v;
}

std::vector<std::uint8_t> connectionless(char c, std::size_t size) {
    std::vector<std::uint8_t> d = {0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(c)};
    d.resize(size, 'q');
    return d;
}

std::vector<std::uint8_t> sequenced(std::uint32_t seq, std::size_t size) {
    std::vector<std::uint8_t> d = {std::uint8_t(seq), std::uint8_t(seq >> 8), std::uint8_t(seq >> 16),
                                   std::uint8_t(seq >> 24)};
    d.resize(size, std::uint8_t(seq));
    return d;
}

PeerRig::PeerRig(int n) : pages(n), dir_("quarnel-peer") {
    // The peers' context is the thread default, as on the relay agent's
    // thread: edge and mirror connections live on it.
    g_main_context_push_thread_default(ctx_);
    browser_ = std::make_unique<BrowserPlayer>(dir_.path() / "browser.log", n);
    auto [tx, rx] = mailbox::channel<std::string>();
    out_tx_ = std::move(tx);
    out_rx_ = std::move(rx);
    out_rx_.start(ctx_, [this](std::string t) { central.push_back(json::parse(t)); });
    timing.local_addresses = {"198.51.100.7"};
}

PeerRig::~PeerRig() {
    // Let the peers that still run end on the context.
    for (auto& p : pages) p.cmds.reset();
    spin(
        [&] {
            for (auto& p : pages)
                if (p.cmds && !p.ended) return false;
            return true;
        },
        10s);
    out_rx_ = {};
    browser_.reset();
    while (g_main_context_iteration(ctx_, FALSE)) {}
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
}

PeerRig::Tick::Tick(GMainContext* ctx) : source_(g_timeout_source_new(5)) {
    g_source_set_callback(
        source_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(source_, ctx);
}

PeerRig::Tick::~Tick() {
    g_source_destroy(source_);
    g_source_unref(source_);
}

void PeerRig::grant(const std::string& id, std::uint16_t port, const std::string& host) {
    std::lock_guard l(session->mutex);
    session->state.exit_grants[id] = ExitGrant{host, port, timing.now() + 60s, std::nullopt};
}

bool PeerRig::start(json start, bool wait_open, int page) {
    // A start that fails says where it stopped, and when.
    auto began = std::chrono::steady_clock::now();
    auto failed = [&](const char* what) {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        std::fprintf(stderr, "peer rig: %s (%.1f s into the start; the browser was ready after %.1f s)\n", what,
                     took.count(), browser_->ready_after().count());
        return false;
    };
    if (!browser_->ready()) return failed("the browser never became ready");
    browser_->send(start, page);
    json offer;
    Page& p = pages[page];
    if (!spin([&] {
            for (auto it = p.reports.begin(); it != p.reports.end(); ++it)
                if ((*it)["t"] == "offer") {
                    offer = *it;
                    p.reports.erase(it);
                    return true;
                }
            return false;
        }))
        return failed("no offer from the page");
    auto [tx, rx] = mailbox::channel<PeerCmd>();
    // Set before the peer runs: the rig keeps a sender, so "started" is
    // told by it.
    p.cmds = std::move(tx);
    PeerCtx ctx{"pc-" + std::to_string(page + 1),
                *webrtc::description_from_json(offer["sdp"]),
                std::move(rx),
                out_tx_,
                session,
                stats,
                budget,
                ctx_,
                timing,
                edge};
    run_peer(std::move(ctx), [this, page](std::optional<std::string> r) { pages[page].ended = std::move(r); });
    if (!wait_open || spin([&] { return p.opened.size() == 2 || p.ended; })) {
        if (!wait_open || p.opened.size() == 2) return true;
        return failed(("the peer ended before its channels opened: " + p.ended->value_or("no reason")).c_str());
    }
    return failed(("the page's channels did not open (" + std::to_string(p.opened.size()) + " of 2)").c_str());
}

void PeerRig::carry() {
    for (; sent_ < central.size(); ++sent_) {
        const json& m = central[sent_];
        if (!m.contains("pc")) continue;
        int page = std::stoi(m["pc"].get<std::string>().substr(3)) - 1;
        if (m["t"] == "vol_answer") browser_->send({{"t", "answer"}, {"sdp", m["sdp"]}}, page);
        if (m["t"] == "vol_ice") browser_->send({{"t", "ice"}, {"c", m["c"]}}, page);
    }
    for (auto& r : browser_->take_all()) {
        std::string t = r.value("t", "");
        int n = r.value("page", 0);
        if (n < 0 || n >= int(pages.size())) continue;
        Page& p = pages[n];
        if (t == "ice" && p.cmds) {
            auto c = webrtc::candidate_from_json(r["c"]);
            if (c) p.cmds.send(PeerCmd{PeerCmd::Ice, *c});
        } else if (t == "open") {
            p.opened.push_back(r["label"]);
        } else if (t == "close") {
            p.closed.push_back(r["label"]);
        } else if (t == "msg" && r["label"] == "vexa-vol-ctl") {
            p.ctl.push_back(json::parse(r["text"].get<std::string>()));
        } else if (t == "msg") {
            p.game.push_back(unb64(r["b64"]));
        } else {
            p.reports.push_back(r);
        }
    }
}

json PeerRig::take_page(const std::string& t) {
    for (auto& p : pages)
        for (auto it = p.reports.begin(); it != p.reports.end(); ++it)
            if ((*it)["t"] == t) {
                json j = *it;
                p.reports.erase(it);
                return j;
            }
    return nullptr;
}

std::vector<json> PeerRig::from_peer(const std::string& t) const {
    std::vector<json> out;
    for (const auto& m : central)
        if (m["t"] == t) out.push_back(m);
    return out;
}

void PeerRig::ctl_send(const json& j, int page) {
    browser_->send({{"t", "send"}, {"label", "vexa-vol-ctl"}, {"text", j.dump()}}, page);
}

void PeerRig::game_send(const std::vector<std::uint8_t>& d, int page) {
    browser_->send({{"t", "send"}, {"label", "vexa-vol"}, {"b64", b64(d)}}, page);
}

void PeerRig::close_peer(int page) { pages[page].cmds.send(PeerCmd{PeerCmd::Close, {}}); }

bool PeerRig::open_exit(const std::string& id, int page) {
    auto& ctl = pages[page].ctl;
    std::size_t before = ctl.size();
    ctl_send({{"t", "open_exit"}, {"grant", id}}, page);
    if (!spin([&] { return ctl.size() > before; })) return false;
    bool ok = ctl.back() == json({{"t", "opened"}});
    ctl.pop_back();
    return ok;
}

std::string PeerRig::log() const { return read_file(dir_.path() / "browser.log"); }

std::uint32_t PeerRig::target_count(const std::string& target) {
    std::lock_guard l(session->mutex);
    auto it = session->state.targets.find(target);
    return it == session->state.targets.end() ? 0 : it->second;
}

}  // namespace quarnel::testing
