// The exit's record, its report and the live-exit counts: no sockets here
// (udp.cpp has them), so that the control channel builds without them.
#include "relay/exit.h"

#include <nlohmann/json.hpp>

#include "relay/peer.h"

namespace quarnel::relay::agent {

std::uint64_t unix_ms(std::chrono::system_clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void release_target(Targets& targets, const std::string& target) {
    auto it = targets.find(target);
    if (it == targets.end()) return;
    if (it->second > 1)
        --it->second;
    else
        targets.erase(it);
}

std::string exit_report(const Exit& exit, std::string_view state, std::string_view reason) {
    nlohmann::json j = {{"bytes_down", exit.bytes_down},
                        {"bytes_up", exit.bytes_up},
                        {"grant", exit.grant},
                        {"reason", reason},
                        {"state", state},
                        {"t", "relay_session"}};
    return j.dump();
}

void end_exit(PeerCtx& ctx, PeerState& st, std::string_view state, std::string_view reason) {
    if (!st.exit) return;
    Exit exit = std::move(*st.exit);
    st.exit.reset();
    exit.reader.reset();  // no event of it after this
    {
        std::lock_guard l(ctx.session->mutex);
        release_target(ctx.session->state.targets, exit.target);
    }
    if (st.edge_state == EdgeState::Exit) st.edge_state = EdgeState::Idle;
    ctx.out.send(exit_report(exit, state, reason));
    // The socket closes with the exit; a mirror uploader sees its channel
    // close and sends its last batch.
}

}  // namespace quarnel::relay::agent
