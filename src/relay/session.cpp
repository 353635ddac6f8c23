// The session state's grants and edge allowlist, as the central session and
// the control channel read them: pure, so that the fuzzing builds take this
// file alone.
#include <algorithm>

#include "relay/peer.h"

namespace quarnel::relay::agent {

void purge_grants(SessionState& s, Instant now) {
    std::erase_if(s.grants, [now](const auto& g) { return g.second.expires <= now; });
}

void purge_exit_grants(SessionState& s, Instant now) {
    std::erase_if(s.exit_grants, [now](const auto& g) { return g.second.expires <= now; });
}

bool edge_allowlisted(const SessionState& s, std::string_view edge) {
    return std::find(s.edges.begin(), s.edges.end(), edge) != s.edges.end();
}

bool mirror_url_ok(std::string_view url, const std::vector<std::string>& edges) {
    constexpr std::string_view kScheme = "wss://";
    if (!url.starts_with(kScheme)) return false;
    auto m = url.find("/m/", kScheme.size());
    if (m == std::string_view::npos) return false;
    std::string_view host = url.substr(kScheme.size(), m - kScheme.size());
    return std::find(edges.begin(), edges.end(), host) != edges.end();
}

}  // namespace quarnel::relay::agent
