// WebRTC peer connections that answer a browser's data-channel offer, over
// GStreamer's webrtcbin: one pipeline per connection, holding webrtcbin
// alone.
//
// Threads: a connection belongs to the main context it was created for and
// is used and destroyed on that context's thread only. webrtcbin raises its
// signals and answers its promises on threads of its own; every one of them
// is copied there and handed to the owner's context through one queue per
// connection, so the handlers below run on the owner's thread, in the order
// webrtcbin raised them, and never after the connection is destroyed. A data
// channel's message handlers are connected inside webrtcbin's own
// on-data-channel callback, so no message that follows the channel's
// arrival is lost. webrtcbin streams each data channel on threads of its
// own until the connection stops, so a connection takes a bounded number of
// channels (Config::max_streams); 20 s after a connection has stopped, once
// the threads are gone, a timer on the context hands what they freed back to
// the system (malloc_trim).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GMainContext GMainContext;

namespace quarnel::webrtc {

using ByteView = std::span<const std::uint8_t>;

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:…"
    std::string username;
    std::string credential;
};

struct Config {
    std::vector<IceServer> ice_servers;
    // Local addresses to gather candidates on (UDP only, on free ports).
    // "0.0.0.0" stands for every IPv4 address of the machine's interfaces
    // that are up, loopback left out; creating the connection fails when
    // the list then holds no address at all. An empty list leaves the choice
    // to libnice, which takes IPv6 addresses too (link-local ones built from
    // the network card's hardware address among them).
    std::vector<std::string> local_addresses = {"0.0.0.0"};
    // Connectivity checks as keep-alives, so that a peer that falls silent
    // fails the connection (after about 50 s) instead of holding it open.
    bool keepalive_checks = true;
    // How many SCTP streams the remote may set up over the connection's
    // life (each data channel is one; one used again after a reset counts
    // again). webrtcbin gives each one or two threads of its own until the
    // connection ends, whatever becomes of the channel. Past the limit the
    // remote's packets are dropped and on_streams_exceeded is called: the
    // connection cannot go on (net/sctp_streams.h).
    std::uint16_t max_streams = 16;
};

struct SessionDescription {
    std::string type;  // "offer" or "answer"
    std::string sdp;
};

// {"sdp": text, "type": "offer"|"answer"}, as browsers write it.
std::expected<SessionDescription, std::string> description_from_json(const nlohmann::json& j);
nlohmann::json to_json(const SessionDescription& d);

// An ICE candidate in the browsers' candidate-init form.
struct CandidateInit {
    std::string candidate;  // the candidate line; empty at the end of gathering
    std::optional<std::string> sdp_mid;
    std::optional<std::uint32_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    std::optional<std::string> url;
};

// Members in this order: "candidate", "sdpMLineIndex", "sdpMid", "url" (left
// out when there is none), "usernameFragment"; absent values are null.
nlohmann::ordered_json to_json(const CandidateInit& c);
// "candidate" must be a string; the other members are read when they have
// the right type.
std::expected<CandidateInit, std::string> candidate_from_json(const nlohmann::json& j);

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view state_name(PeerState s);  // "new", …, "closed"

class DataChannel {
public:
    struct Handlers {
        // One message, whole: a binary one's bytes, a text one's UTF-8
        // bytes (NUL bytes included; the kind is not told apart). An empty
        // message arrives as no bytes.
        std::function<void(std::vector<std::uint8_t> bytes)> on_message;
        std::function<void()> on_close;
    };

    ~DataChannel();
    DataChannel(const DataChannel&) = delete;

    const std::string& label() const { return label_; }
    // Sends one message; an empty one is refused and nothing is sent (the
    // stack cannot carry empty messages).
    std::expected<void, std::string> send(ByteView bytes);
    std::expected<void, std::string> send_text(std::string_view text);
    // On the owner's thread. Messages (up to 256) and the close that came
    // before the first call are handed to it then; empty handlers drop
    // everything of the channel.
    void set_handlers(Handlers h);
    void close();

private:
    friend struct ChannelAccess;
    DataChannel() = default;
    std::string label_;
    static constexpr std::size_t early_limit = 256;
    void* channel_ = nullptr;  // GstWebRTCDataChannel*, referenced
    Handlers handlers_;
    bool handlers_set_ = false;
    std::vector<std::vector<std::uint8_t>> early_;
    bool closed_early_ = false;
};

class PeerConnection {
public:
    struct Handlers {
        // Each local candidate as webrtcbin finds it; one with an empty
        // candidate line marks the end of gathering.
        std::function<void(CandidateInit)> on_ice_candidate;
        // Changes of the connection's state. Closed also stands for the
        // transport's end that webrtcbin reports only as an error (the
        // browser closed its side).
        std::function<void(PeerState)> on_state;
        std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
        // Once, when the remote sets up more streams than max_streams.
        std::function<void(std::uint16_t max_streams)> on_streams_exceeded;
    };
    template <typename T>
    using Done = std::function<void(std::expected<T, std::string>)>;

    // Builds the pipeline and starts it.
    static std::expected<std::unique_ptr<PeerConnection>, std::string> create(GMainContext* context,
                                                                              const Config& config, Handlers handlers);
    // Closes the data channels and stops the pipeline at once (the browser
    // may not hear of the channels' end; close() waits for that).
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;

    void set_remote_description(const SessionDescription& d, Done<void> done);
    void create_answer(Done<SessionDescription> done);
    void set_local_description(const SessionDescription& d, Done<void> done);
    std::optional<SessionDescription> local_description() const;
    // A remote candidate; an empty candidate line (end of candidates) is
    // accepted and ignored.
    std::expected<void, std::string> add_ice_candidate(const CandidateInit& c);
    // Closes the data channels, waits (on the context, at most a second)
    // until the browser has acknowledged their closing, lets the last
    // answers leave (0.2 s), then stops the pipeline; done runs on the
    // context.
    void close(std::function<void()> done);

private:
    explicit PeerConnection(std::shared_ptr<struct ConnectionImpl> impl);
    std::shared_ptr<struct ConnectionImpl> impl_;
};

// GStreamer's start-up, once per process (any thread); its failure text.
std::expected<void, std::string> init();

}  // namespace quarnel::webrtc
