// Relay peers: one WebRTC connection from another player's page to this
// client, with the page's game data channel "vexa-vol" and control channel
// "vexa-vol-ctl", carrying the page's frames to a UDP exit (or an edge
// session) and the answers back.
//
// Threads: a peer is a task on the relay agent's main context. webrtcbin's
// signals reach it through the connection wrapper (net/webrtc.h), its UDP
// reader is a socket source on the same context, and everything else that
// runs apart from it reaches it only through its `Ev` queue. Only the peer
// touches its PeerState, its channels and its exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mailbox.h"
#include "net/webrtc.h"
#include "relay/budget.h"
#include "relay/edge.h"
#include "relay/exit.h"

typedef struct _GMainContext GMainContext;

namespace quarnel::relay {
struct RelayStats;
}

namespace quarnel::relay::agent {

using Instant = std::chrono::steady_clock::time_point;

// An edge grant of the central service: one session on an allowlisted edge.
struct Grant {
    std::string edge;
    std::string vtoken;
    Instant expires{};
};

// An exit grant of the central service: one UDP exit to a public server.
struct ExitGrant {
    std::string host;  // dotted IPv4, as received
    std::uint16_t port = 0;
    Instant expires{};
    std::optional<std::string> mirror;  // mirror URL
};

// What a connection to the central service shares with its peers, behind
// one mutex held only for one lookup or change.
struct SessionState {
    std::string vid;
    std::vector<std::string> edges;
    std::vector<webrtc::IceServer> ice;
    std::map<std::string, Grant> grants;
    std::map<std::string, ExitGrant> exit_grants;
    Targets targets;               // live exits per "host:port"
    std::uint32_t per_server = 0;  // 0 counts as 3
};

struct SharedSession {
    std::mutex mutex;
    SessionState state;
};

// Remove every grant whose expiry is not later than `now` (with the mutex
// held).
void purge_grants(SessionState& s, Instant now);
void purge_exit_grants(SessionState& s, Instant now);

// Exact, case-sensitive comparison with each edge host of the session.
bool edge_allowlisted(const SessionState& s, std::string_view edge);

// A mirror URL is "wss://", an edge host of the list exactly, then "/m/"
// and anything.
bool mirror_url_ok(std::string_view url, const std::vector<std::string>& edges);

// Commands of the central session to one peer.
struct PeerCmd {
    enum Kind { Ice, Close } kind = Close;
    webrtc::CandidateInit candidate;
};

// Timings of a peer (tests shorten them and bring their own clock).
struct PeerTiming {
    std::chrono::milliseconds setup{20000};    // both channels must have come by then
    std::chrono::milliseconds watchdog{5000};  // exit checks, the first at once
    std::chrono::milliseconds server_silence{15000};
    std::chrono::milliseconds idle{120000};
    std::chrono::milliseconds mirror_tick{5000};  // a mirror's batch goes out at least this often
    Instant (*now)() = &std::chrono::steady_clock::now;
    // The addresses candidates are gathered on: every IPv4 address of the
    // machine ("0.0.0.0"), so that the other player's page never learns its
    // IPv6 addresses; tests name one.
    std::vector<std::string> local_addresses = {"0.0.0.0"};
};

// What a peer task receives.
struct PeerCtx {
    std::string pc;  // the peer id of the central service
    webrtc::SessionDescription offer;
    mailbox::Receiver<PeerCmd> cmds;
    mailbox::Sender<std::string> out;  // texts to the central service
    std::shared_ptr<SharedSession> session;
    std::shared_ptr<RelayStats> stats;
    std::shared_ptr<Budget> budget;
    GMainContext* context = nullptr;
    PeerTiming timing;
    // How edges and mirror hosts are dialled (tests trust their own
    // certificates here).
    EdgeOptions edge;
};

// An event for a peer's loop. Events of UDP readers and edge connections
// carry the number of the reader or connection that sent them, so a late
// one of a replaced reader is never applied to its successor.
struct Ev {
    enum Kind { Channel, End, Ctl, Data, EdgeData, EdgeClosed, UdpData, UdpErr } kind = End;
    std::string text;                 // End: reason; Ctl: message; EdgeClosed, UdpErr: reason
    std::vector<std::uint8_t> bytes;  // Data, EdgeData, UdpData
    std::shared_ptr<webrtc::DataChannel> channel;
    std::uint64_t source = 0;  // EdgeData, EdgeClosed, UdpData, UdpErr: the sender's number
};

using EvSender = mailbox::Sender<Ev>;

// The writing half of an edge WebSocket (a probe connection or an edge
// session), kept by the peer.
class EdgeLink {
public:
    virtual ~EdgeLink() = default;
    // One binary message, written and flushed; false when that failed.
    virtual bool send(ByteView bytes) = 0;
    // Starts the closing handshake; done runs once it is over (on the
    // context).
    virtual void close(std::function<void()> done) = 0;
};

enum class EdgeState { Idle, Opening, Open, Probe, Exit };

// Owned by the peer task, lent to handle_ctl and end_exit.
struct PeerState {
    std::optional<Exit> exit;
    std::uint64_t exit_number = 0;  // of the exit in the slot (readers carry it)
    std::unique_ptr<EdgeLink> edge;
    std::uint64_t edge_number = 0;
    std::unique_ptr<EdgeDial> dial;  // a dial of "probe" or "open" on its way
    EdgeState edge_state = EdgeState::Idle;
    std::uint64_t next_number = 0;  // numbers handed to new readers and connections
};

// Ends the exit in the slot, if any: stops its reader, releases its target,
// leaves the Exit edge state, and sends its report with the state and the
// reason to the central service.
void end_exit(PeerCtx& ctx, PeerState& st, std::string_view state, std::string_view reason);

// Answers the offer and runs the peer until it ends; `done` gets the end
// reason (none when the central service or the page closed it). Returns at
// once; the peer lives on the context until then.
void run_peer(PeerCtx ctx, std::function<void(std::optional<std::string>)> done);

}  // namespace quarnel::relay::agent
