#include "relay/agent.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "config/config.h"

// The relay role's messages: what the central session does with each text of
// the central service, and the texts the relay writes.
namespace quarnel::relay::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quarnel_lib::relay::agent";
constexpr std::size_t kMaxToken = 4096;
constexpr std::chrono::milliseconds kTtlDefault{60000};
constexpr std::chrono::milliseconds kTtlMax{120000};

// Compact, keys in ascending order (nlohmann's objects are sorted maps).
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> string_item(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> string_list(const json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto i = it->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

void refresh(const Central& c) {
    if (c.app) notify_changed(*c.app);
}

void on_ready(Central& c) {
    auto out = c.out;
    auto stats = c.stats;
    c.ask_visible([out, stats](bool visible) {
        bool accepting = !visible;
        stats->accepting.store(accepting);
        out.send(hello_message(accepting));
    });
}

void on_relay_ready(Central& c, const json& m) {
    std::size_t edges;
    {
        std::lock_guard l(c.session->mutex);
        SessionState& s = c.session->state;
        s.vid = string_item(m, "vid").value_or("");
        auto e = m.find("edges");
        s.edges = e != m.end() ? string_list(*e) : std::vector<std::string>{};
        s.ice = ice_servers(m);
        s.per_server = per_server(m);
        edges = s.edges.size();
        log::info(kTarget, "relay: registered ({} edge host(s))", edges);
        c.stats->connected.store(true);
    }
    refresh(c);
}

bool vid_matches(Central& c, const json& m) {
    auto vid = string_item(m, "vid");
    std::lock_guard l(c.session->mutex);
    return vid && *vid == c.session->state.vid;
}

void on_offer(Central& c, const json& m) {
    bool vid_ok = vid_matches(c, m);
    auto pc = string_item(m, "pc");
    auto sdp = m.find("sdp");
    if (!pc || sdp == m.end() || !vid_ok) return;
    auto& peers = *c.peers;
    if (c.stats->accepting.load() && peers.size() < kMaxPeers && !peers.contains(*pc)) {
        auto offer = webrtc::description_from_json(*sdp);
        if (!offer) return;
        auto [tx, rx] = mailbox::channel<PeerCmd>();
        peers.emplace(*pc, std::move(tx));
        c.stats->sessions.store(peers.size());
        refresh(c);
        c.start_peer(PeerCtx{*pc, std::move(*offer), std::move(rx), c.out, c.session, c.stats, c.budget, c.context,
                             c.peer_timing});
        return;
    }
    c.out.send(dump(json{{"pc", *pc}, {"t", "vol_close"}}));
}

void on_ice(Central& c, const json& m) {
    auto pc = string_item(m, "pc");
    auto cand = m.find("c");
    if (!pc || cand == m.end()) return;
    auto it = c.peers->find(*pc);
    if (it == c.peers->end()) return;
    if (auto init = webrtc::candidate_from_json(*cand)) it->second.send(PeerCmd{PeerCmd::Ice, std::move(*init)});
}

void on_close(Central& c, const json& m) {
    auto pc = string_item(m, "pc");
    if (!pc) return;
    if (auto it = c.peers->find(*pc); it != c.peers->end()) it->second.send(PeerCmd{PeerCmd::Close, {}});
}

void on_grant(Central& c, const json& m) {
    auto vid = string_item(m, "vid"), grant = string_item(m, "grant"), edge = string_item(m, "edge"),
         vtoken = string_item(m, "vtoken");
    std::lock_guard l(c.session->mutex);
    SessionState& s = c.session->state;
    if (!vid || *vid != s.vid || !grant || !edge || !vtoken) return;
    if (!edge_allowlisted(s, *edge)) {
        log::warn(kTarget, "relay: grant for an edge not on the allowlist \u2014 ignored");
        return;
    }
    Instant now = c.clock->now();
    purge_grants(s, now);
    s.grants[*grant] = Grant{*edge, *vtoken, now + grant_ttl(m)};
}

void on_exit_grant(Central& c, const json& m) {
    auto vid = string_item(m, "vid"), grant = string_item(m, "grant"), host = string_item(m, "host");
    auto port = non_negative(m, "port");
    std::lock_guard l(c.session->mutex);
    SessionState& s = c.session->state;
    if (!vid || *vid != s.vid || !grant || !host || !port) return;
    auto address = parse_ipv4(*host);
    if (!address) return;
    if (!public_target(*address, *port)) {
        log::warn(kTarget, "relay: exit grant for a non-public target \u2014 ignored");
        return;
    }
    Instant now = c.clock->now();
    purge_exit_grants(s, now);
    std::optional<std::string> mirror;
    if (auto mi = m.find("mirror"); mi != m.end() && mi->is_object()) {
        auto url = string_item(*mi, "url");
        if (url && mirror_url_ok(*url, s.edges)) mirror = *url;
    }
    s.exit_grants[*grant] = ExitGrant{*host, static_cast<std::uint16_t>(*port), now + grant_ttl(m), mirror};
}

void on_token(Central& c, const json& m) {
    auto token = string_item(m, "token");
    if (!token || token->empty() || token->size() > kMaxToken) return;
    if (c.token) *c.token = *token;
    replace_token(*token);
}

}  // namespace

std::string auth_message(const std::string& token) {
    return dump(json{{"broker_token", token}, {"role", "relay"}, {"t", "auth"}});
}

std::string hello_message(bool accepting) {
    return dump(json{{"accepting", accepting},
                     {"cap_kbps", 2000},
                     {"max_sessions", kMaxPeers},
                     {"t", "relay_hello"},
                     {"v", 1},
                     {"version", config::context().version.to_string()}});
}

std::string stats_message(const RelayStats& stats, std::size_t sessions) {
    return dump(json{{"accepting", stats.accepting.load()},
                     {"bytes_down", stats.bytes_down.load()},
                     {"bytes_up", stats.bytes_up.load()},
                     {"sessions", sessions},
                     {"t", "relay_stats"}});
}

std::vector<webrtc::IceServer> ice_servers(const json& m) {
    std::vector<webrtc::IceServer> out;
    auto ice = m.find("ice");
    if (ice == m.end()) return out;
    if (ice->is_object()) {
        if (auto stun = ice->find("stun"); stun != ice->end() && stun->is_array()) {
            for (const auto& e : *stun)
                if (e.is_string()) out.push_back(webrtc::IceServer{{e.get<std::string>()}, "", ""});
        }
        if (auto turn = ice->find("turn"); turn != ice->end() && turn->is_array()) {
            for (const auto& e : *turn) {
                if (!e.is_object()) continue;
                auto urls = e.find("urls");
                if (urls == e.end() || !urls->is_array()) continue;
                auto list = string_list(*urls);
                if (list.empty()) continue;
                out.push_back(webrtc::IceServer{std::move(list), string_item(e, "username").value_or(""),
                                                string_item(e, "credential").value_or("")});
            }
        }
    }
    if (out.empty()) out.push_back(webrtc::IceServer{{kDefaultStun}, "", ""});
    return out;
}

std::uint32_t per_server(const json& m) {
    auto n = non_negative(m, "per_server");
    if (!n) return 3;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 16));
}

std::chrono::milliseconds grant_ttl(const json& m) {
    auto ms = non_negative(m, "ttl_ms");
    if (!ms) return kTtlDefault;
    return std::chrono::milliseconds(std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(kTtlMax.count())));
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        std::uint32_t part = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || part > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        address = (address << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

bool public_target(std::uint32_t a, std::uint64_t port) {
    if (port < 1 || port > 65535) return false;
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    if (a == 0) return false;
    if (in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
        in(0xE0000000, 4) || in(0xF0000000, 4))
        return false;
    return true;
}

void handle_central(Central& c, const json& m) {
    if (!m.is_object()) return;
    auto t = string_item(m, "t");
    if (!t) return;
    if (*t == "ready") return on_ready(c);
    if (*t == "relay_ready") return on_relay_ready(c, m);
    if (*t == "vol_offer") return on_offer(c, m);
    if (*t == "vol_ice") return on_ice(c, m);
    if (*t == "vol_close") return on_close(c, m);
    if (*t == "relay_grant") return on_grant(c, m);
    if (*t == "relay_exit_grant") return on_exit_grant(c, m);
    if (*t == "broker_token") return on_token(c, m);
}

}  // namespace quarnel::relay::agent
