#define GST_USE_UNSTABLE_API 1
#include "net/webrtc.h"

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/mailbox.h"
#include "base/text.h"
#include "net/sctp_streams.h"

namespace quarnel::webrtc {

std::expected<void, std::string> init() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        GError* e = nullptr;
        if (!gst_init_check(nullptr, nullptr, &e)) {
            error = "GStreamer: " + text::take_error(e);
            return;
        }
        GstElementFactory* f = gst_element_factory_find("webrtcbin");
        if (!f) {
            error = "GStreamer has no webrtcbin (gstreamer1.0-plugins-bad, gstreamer1.0-nice)";
            return;
        }
        gst_object_unref(f);
    });
    if (!error.empty()) return std::unexpected(error);
    return {};
}

std::expected<SessionDescription, std::string> description_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected("a session description is an object");
    auto type = j.find("type");
    auto sdp = j.find("sdp");
    if (type == j.end() || !type->is_string()) return std::unexpected("a session description has a string \"type\"");
    if (sdp == j.end() || !sdp->is_string()) return std::unexpected("a session description has a string \"sdp\"");
    std::string t = type->get<std::string>();
    if (t != "offer" && t != "answer" && t != "pranswer")
        return std::unexpected("unknown session description type " + text::debug_quote(t));
    return SessionDescription{t, sdp->get<std::string>()};
}

nlohmann::json to_json(const SessionDescription& d) { return {{"sdp", d.sdp}, {"type", d.type}}; }

nlohmann::ordered_json to_json(const CandidateInit& c) {
    nlohmann::ordered_json j;
    j["candidate"] = c.candidate;
    j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nullptr;
    j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nullptr;
    if (c.url) j["url"] = *c.url;
    j["usernameFragment"] = c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nullptr;
    return j;
}

std::expected<CandidateInit, std::string> candidate_from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::unexpected("a candidate is an object");
    auto cand = j.find("candidate");
    if (cand == j.end() || !cand->is_string()) return std::unexpected("a candidate has a string \"candidate\"");
    CandidateInit c;
    c.candidate = cand->get<std::string>();
    if (auto m = j.find("sdpMid"); m != j.end() && m->is_string()) c.sdp_mid = m->get<std::string>();
    if (auto m = j.find("sdpMLineIndex"); m != j.end() && m->is_number_integer() && m->get<std::int64_t>() >= 0)
        c.sdp_mline_index = m->get<std::uint32_t>();
    if (auto u = j.find("usernameFragment"); u != j.end() && u->is_string())
        c.username_fragment = u->get<std::string>();
    if (auto u = j.find("url"); u != j.end() && u->is_string()) c.url = u->get<std::string>();
    return c;
}

std::string_view state_name(PeerState s) {
    switch (s) {
        case PeerState::New: return "new";
        case PeerState::Connecting: return "connecting";
        case PeerState::Connected: return "connected";
        case PeerState::Disconnected: return "disconnected";
        case PeerState::Failed: return "failed";
        case PeerState::Closed: return "closed";
    }
    return "unknown";
}

namespace {

using Task = std::function<void()>;

PeerState from_gst(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
    }
    return PeerState::New;
}

// Every IPv4 address of the interfaces that are up and running, loopback
// left out: what libnice gathers on by itself, without its IPv6 ones.
std::vector<std::string> machine_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return out;
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        if (std::ranges::find(out, text) == out.end()) out.emplace_back(text);
    }
    freeifaddrs(all);
    return out;
}

// The configured list with "0.0.0.0" put out as the machine's addresses.
std::vector<std::string> gathering_addresses(const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    for (const auto& a : configured) {
        if (a != "0.0.0.0") {
            out.push_back(a);
            continue;
        }
        for (auto& m : machine_ipv4_addresses())
            if (std::ranges::find(out, m) == out.end()) out.push_back(std::move(m));
    }
    return out;
}

// Memory back to the system once a connection's threads are gone. webrtcbin
// runs streaming threads per data channel (the SCTP decoder's task for the
// channel's stream, the channel's own source), so a page that opens hundreds
// of channels makes the process start and end hundreds of threads, and
// glibc's malloc keeps what they freed in holes of its arenas: with every
// peer of 512 channels the resident memory grew by about 7 MB for good (12
// such peers in a row: 62 to 143 MB, while the memory in use stayed at 18 MB;
// bench/relay_channels.sh). A trim once GLib has let the idle threads go (it
// keeps them 15 s) gives it back; one trim serves the connections that end
// meanwhile.
void trim_memory_later(GMainContext* ctx) {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    GSource* s = g_timeout_source_new_seconds(20);
    g_source_set_callback(
        s,
        [](gpointer) -> gboolean {
            pending = false;
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr, [](gpointer) { pending = false; });
    g_source_attach(s, ctx);
    g_source_unref(s);
}

// "stun:host:port" and "turn[s]:host:port?…" in webrtcbin's URI forms.
std::optional<std::string> stun_uri(const std::string& url) {
    if (url.rfind("stun:", 0) != 0) return std::nullopt;
    return "stun://" + url.substr(5);
}

std::optional<std::string> turn_uri(const IceServer& s, const std::string& url) {
    std::string scheme;
    if (url.rfind("turn:", 0) == 0)
        scheme = "turn";
    else if (url.rfind("turns:", 0) == 0)
        scheme = "turns";
    else
        return std::nullopt;
    auto esc = [](const std::string& v) {
        char* e = g_uri_escape_string(v.c_str(), nullptr, FALSE);
        std::string r(e);
        g_free(e);
        return r;
    };
    return scheme + "://" + esc(s.username) + ":" + esc(s.credential) + "@" + url.substr(scheme.size() + 1);
}

std::string sdp_text(GstWebRTCSessionDescription* d) {
    gchar* t = gst_sdp_message_as_text(d->sdp);
    std::string s(t ? t : "");
    g_free(t);
    return s;
}

std::string type_name(GstWebRTCSDPType t) {
    switch (t) {
        case GST_WEBRTC_SDP_TYPE_OFFER: return "offer";
        case GST_WEBRTC_SDP_TYPE_ANSWER: return "answer";
        case GST_WEBRTC_SDP_TYPE_PRANSWER: return "pranswer";
        case GST_WEBRTC_SDP_TYPE_ROLLBACK: return "rollback";
    }
    return "offer";
}

std::expected<GstWebRTCSessionDescription*, std::string> to_gst(const SessionDescription& d) {
    GstWebRTCSDPType type;
    if (d.type == "offer")
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (d.type == "answer")
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (d.type == "pranswer")
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else
        return std::unexpected("unknown session description type " + text::debug_quote(d.type));
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
        return std::unexpected("the session description does not parse");
    if (gst_sdp_message_medias_len(msg) == 0) {
        gst_sdp_message_free(msg);
        return std::unexpected("the session description has no media section");
    }
    return gst_webrtc_session_description_new(type, msg);
}

// The a=mid and a=ice-ufrag of one media section (the session's ufrag when
// the section has none).
struct MediaIds {
    std::optional<std::string> mid, ufrag;
};

MediaIds media_ids(const GstSDPMessage* sdp, guint mline) {
    MediaIds ids;
    if (const gchar* u = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag")) ids.ufrag = u;
    if (mline >= gst_sdp_message_medias_len(sdp)) return ids;
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, mline);
    if (const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid")) ids.mid = mid;
    if (const gchar* u = gst_sdp_media_get_attribute_val(m, "ice-ufrag")) ids.ufrag = u;
    return ids;
}

}  // namespace

// What webrtcbin's threads may touch: the hand-over queue and the list of
// channels (for the tear-down). A signal's link lives as long as the signal
// handler, also when a disconnect races with a running emission; the
// connection itself is reached only from the tasks it hands over, which run
// on the owner's thread while the connection lives.
struct ChannelList {
    std::mutex mutex;
    std::vector<std::shared_ptr<DataChannel>> channels;
    bool closed = false;
};

struct SignalLink {
    mailbox::Sender<Task> post;
    struct ConnectionImpl* impl;
    std::shared_ptr<ChannelList> channels;
    std::uint16_t max_streams = 0;
};

struct ChannelBridge {
    mailbox::Sender<Task> post;
    std::weak_ptr<DataChannel> channel;
    std::shared_ptr<std::atomic<bool>> ended;  // close and error count once
};

struct ChannelAccess {
    static std::shared_ptr<DataChannel> make(GstWebRTCDataChannel* ch) {
        std::shared_ptr<DataChannel> dc(new DataChannel());
        gchar* label = nullptr;
        g_object_get(ch, "label", &label, nullptr);
        dc->label_ = label ? label : "";
        g_free(label);
        dc->channel_ = gst_object_ref(ch);
        return dc;
    }
    static void message(const std::weak_ptr<DataChannel>& ch, std::vector<std::uint8_t> bytes) {
        auto c = ch.lock();
        if (!c) return;
        if (c->handlers_.on_message)
            c->handlers_.on_message(std::move(bytes));
        else if (!c->handlers_set_ && c->early_.size() < DataChannel::early_limit)
            c->early_.push_back(std::move(bytes));
    }
    static bool is_closed(const DataChannel& dc) {
        if (!dc.channel_) return true;
        GstWebRTCDataChannelState s;
        g_object_get(dc.channel_, "ready-state", &s, nullptr);
        return s == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    }
    static void closed(const std::weak_ptr<DataChannel>& ch) {
        auto c = ch.lock();
        if (!c) return;
        if (c->handlers_.on_close)
            c->handlers_.on_close();
        else if (!c->handlers_set_)
            c->closed_early_ = true;
    }
};

struct ConnectionImpl {
    GMainContext* ctx = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GSource* bus_watch = nullptr;
    PeerConnection::Handlers handlers;
    mailbox::Receiver<Task> inbox;
    mailbox::Sender<Task> post;
    std::vector<gulong> signal_ids;
    std::shared_ptr<ChannelList> channels = std::make_shared<ChannelList>();

    bool connected_once = false;
    bool ended = false;  // Failed or Closed was reported
    bool closed = false;
    std::uint64_t next_op = 0;
    std::map<std::uint64_t, std::function<void(std::expected<std::string, std::string>)>> pending;

    ~ConnectionImpl() { teardown(); }

    void streams_exceeded(std::uint16_t max_streams) {
        if (!closed && handlers.on_streams_exceeded) handlers.on_streams_exceeded(max_streams);
    }

    void report_state(PeerState s) {
        if (ended || closed) return;
        if (s == PeerState::Connected) connected_once = true;
        if (s == PeerState::Failed || s == PeerState::Closed) ended = true;
        if (handlers.on_state) handlers.on_state(s);
    }

    void local_candidate(guint mline, std::string line) {
        CandidateInit c;
        c.candidate = std::move(line);
        c.sdp_mline_index = mline;
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc, "local-description", &local, nullptr);
        if (local) {
            auto ids = media_ids(local->sdp, mline);
            c.sdp_mid = ids.mid;
            c.username_fragment = ids.ufrag;
            gst_webrtc_session_description_free(local);
        }
        if (handlers.on_ice_candidate) handlers.on_ice_candidate(std::move(c));
    }

    // A promise whose reply comes back to `done` on the owner's thread;
    // `extract` runs on webrtcbin's thread with the reply.
    GstPromise* promise(std::function<void(std::expected<std::string, std::string>)> done,
                        std::string (*extract)(const GstStructure*)) {
        std::uint64_t op = ++next_op;
        pending[op] = std::move(done);
        struct Ctx {
            mailbox::Sender<Task> post;
            ConnectionImpl* impl;
            std::uint64_t op;
            std::string (*extract)(const GstStructure*);
        };
        auto* c = new Ctx{post, this, op, extract};
        return gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer data) {
                auto* c = static_cast<Ctx*>(data);
                std::expected<std::string, std::string> result;
                if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
                    result = std::unexpected("webrtc: the operation was interrupted");
                } else {
                    const GstStructure* reply = gst_promise_get_reply(p);
                    GError* err = nullptr;
                    if (reply && gst_structure_has_field(reply, "error") &&
                        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr) && err) {
                        result = std::unexpected("webrtc: " + text::take_error(err));
                    } else {
                        result = c->extract ? c->extract(reply) : std::string();
                    }
                }
                auto* impl = c->impl;
                auto op = c->op;
                c->post.send([impl, op, result = std::move(result)] { impl->finish(op, result); });
            },
            c, [](gpointer data) { delete static_cast<Ctx*>(data); });
    }

    void finish(std::uint64_t op, const std::expected<std::string, std::string>& result) {
        auto it = pending.find(op);
        if (it == pending.end()) return;
        auto done = std::move(it->second);
        pending.erase(it);
        done(result);
    }

    void teardown() {
        if (closed) return;
        closed = true;
        std::vector<std::shared_ptr<DataChannel>> chs;
        {
            std::lock_guard l(channels->mutex);
            channels->closed = true;
            chs.swap(channels->channels);
        }
        // The channels first: the browser then sees them close at once.
        for (auto& ch : chs) ch->close();
        for (gulong id : signal_ids) g_signal_handler_disconnect(webrtc, id);
        signal_ids.clear();
        if (bus_watch) {
            g_source_destroy(bus_watch);
            g_source_unref(bus_watch);
            bus_watch = nullptr;
        }
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            pipeline = webrtc = nullptr;
            trim_memory_later(ctx);
        }
        pending.clear();
        inbox = mailbox::Receiver<Task>();
    }
};

// webrtcbin's threads: each signal is copied and handed to the owner.

static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* link = static_cast<SignalLink*>(data);
    std::string line = candidate ? candidate : "";
    link->post.send([impl = link->impl, mline, line = std::move(line)]() mutable {
        impl->local_candidate(mline, std::move(line));
    });
}

static void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto* link = static_cast<SignalLink*>(data);
    GstWebRTCPeerConnectionState s;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    link->post.send([impl = link->impl, state = from_gst(s)] { impl->report_state(state); });
}

static void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* b = static_cast<ChannelBridge*>(data);
    std::vector<std::uint8_t> copy;
    if (bytes) {
        gsize n = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
        if (p) copy.assign(p, p + n);
    }
    b->post.send([ch = b->channel, copy = std::move(copy)]() mutable { ChannelAccess::message(ch, std::move(copy)); });
}

// Text messages as bytes. webrtcbin 1.22 hands a text message to
// "on-message-string" as a C string (g_strndup of the payload): the bytes
// after a NUL are gone and nobody learns the real length. The SCTP decoder
// before it still holds the whole payload, with its kind in the buffer's
// receive meta (the PPID), and webrtcbin reads that kind only to choose the
// signal. So every buffer that leaves the decoder has its text kinds turned
// into the binary ones, and webrtcbin hands each text over whole, as the
// bytes of "on-message-data", on its own channel and in its own order.
// "on-message-string" is not listened to: whatever came that way could be
// cut.
static GstPadProbeReturn take_texts_as_bytes(GstPad*, GstPadProbeInfo* info, gpointer) {
    // The data channel PPIDs (RFC 8831): text, text partial (deprecated),
    // empty text, and the binary kind each becomes.
    constexpr guint32 text = 51, text_partial = 54, text_empty = 57;
    constexpr guint32 binary = 53, binary_partial = 52, binary_empty = 56;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstSctpReceiveMeta* meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
    if (!meta) return GST_PAD_PROBE_OK;
    guint32 as_binary;
    switch (meta->ppid) {
        case text: as_binary = binary; break;
        case text_partial: as_binary = binary_partial; break;
        case text_empty: as_binary = binary_empty; break;
        default: return GST_PAD_PROBE_OK;
    }
    // The decoder hands its only reference on, so this copies nothing.
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (auto* m = gst_sctp_buffer_get_receive_meta(buffer))
        m->ppid = as_binary;
    else
        gst_sctp_buffer_add_receive_meta(buffer, as_binary);
    return GST_PAD_PROBE_OK;
}

// The decoder adds a pad per SCTP stream, before it pushes anything on it.
static void on_decoder_pad(GstElement*, GstPad* pad, gpointer) {
    if (GST_PAD_IS_SRC(pad)) gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, take_texts_as_bytes, nullptr, nullptr);
}

// The remote's SCTP packets on their way into the decoder, under the limit
// on the streams they set up (net/sctp_streams.h). Past it they are dropped,
// and the owner hears of it once.
struct StreamGuard {
    mailbox::Sender<Task> post;
    struct ConnectionImpl* impl;
    sctp::StreamLimit limit;
};

static bool take_packet(sctp::StreamLimit& limit, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
    bool pass = limit.take({map.data, map.size});
    gst_buffer_unmap(buffer, &map);
    return pass;
}

static GstPadProbeReturn limit_streams(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* g = static_cast<StreamGuard*>(data);
    bool was_exceeded = g->limit.exceeded();
    bool pass = true;
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
        pass = take_packet(g->limit, buffer);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        // A list passes whole or not at all.
        for (guint i = 0, n = gst_buffer_list_length(list); pass && i < n; ++i)
            pass = take_packet(g->limit, gst_buffer_list_get(list, i));
    }
    if (pass) return GST_PAD_PROBE_OK;
    if (!was_exceeded) g->post.send([impl = g->impl, n = g->limit.max()] { impl->streams_exceeded(n); });
    return GST_PAD_PROBE_DROP;
}

// webrtcbin adds its SCTP decoder once a description with a data section is
// set, before the association starts.
static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto* link = static_cast<SignalLink*>(data);
    GstElementFactory* f = gst_element_get_factory(element);
    if (!f || g_strcmp0(GST_OBJECT_NAME(f), "sctpdec") != 0) return;
    g_signal_connect(element, "pad-added", G_CALLBACK(on_decoder_pad), nullptr);
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          limit_streams, new StreamGuard{link->post, link->impl, sctp::StreamLimit(link->max_streams)},
                          [](gpointer p) { delete static_cast<StreamGuard*>(p); });
        gst_object_unref(sink);
    }
}

static void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto* b = static_cast<ChannelBridge*>(data);
    if (b->ended->exchange(true)) return;
    b->post.send([ch = b->channel] { ChannelAccess::closed(ch); });
}

static void on_channel_error(GstWebRTCDataChannel* ch, GError*, gpointer data) { on_channel_close(ch, data); }

static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* link = static_cast<SignalLink*>(data);
    auto dc = ChannelAccess::make(channel);
    {
        std::lock_guard l(link->channels->mutex);
        if (link->channels->closed) {
            dc->close();
            return;
        }
        link->channels->channels.push_back(dc);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto connect = [&](const char* signal, GCallback cb) {
        g_signal_connect_data(
            channel, signal, cb, new ChannelBridge{link->post, dc, ended},
            [](gpointer p, GClosure*) { delete static_cast<ChannelBridge*>(p); }, GConnectFlags(0));
    };
    connect("on-message-data", G_CALLBACK(on_channel_data));
    connect("on-close", G_CALLBACK(on_channel_close));
    connect("on-error", G_CALLBACK(on_channel_error));
    // Connected before the hand-over; messages that come before the owner
    // has set its handlers wait in the channel.
    link->post.send([impl = link->impl, dc] {
        if (impl->handlers.on_data_channel) impl->handlers.on_data_channel(dc);
    });
}

static gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
    auto* impl = static_cast<ConnectionImpl*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        // The browser's end of the association shows up here (the SCTP
        // association in error, the DTLS transport closed), not as a state.
        impl->report_state(impl->connected_once ? PeerState::Closed : PeerState::Failed);
    }
    return TRUE;
}

void DataChannel::set_handlers(Handlers h) {
    handlers_ = std::move(h);
    handlers_set_ = true;
    auto early = std::move(early_);
    early_.clear();
    for (auto& bytes : early)
        if (handlers_.on_message) handlers_.on_message(std::move(bytes));
    if (closed_early_ && handlers_.on_close) handlers_.on_close();
    closed_early_ = false;
}

DataChannel::~DataChannel() {
    if (channel_) gst_object_unref(channel_);
}

std::expected<void, std::string> DataChannel::send(ByteView bytes) {
    if (bytes.empty()) return std::unexpected("an empty message is not sent");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(static_cast<GstWebRTCDataChannel*>(channel_), b, &err);
    g_bytes_unref(b);
    if (!ok) return std::unexpected(text::take_error(err, "send failed"));
    return {};
}

std::expected<void, std::string> DataChannel::send_text(std::string_view text) {
    if (text.empty()) return std::unexpected("an empty message is not sent");
    std::string s(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(static_cast<GstWebRTCDataChannel*>(channel_), s.c_str(), &err))
        return std::unexpected(text::take_error(err, "send failed"));
    return {};
}

void DataChannel::close() {
    if (!channel_) return;
    GstWebRTCDataChannelState s;
    g_object_get(channel_, "ready-state", &s, nullptr);
    if (s == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING || s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        gst_webrtc_data_channel_close(static_cast<GstWebRTCDataChannel*>(channel_));
}

PeerConnection::PeerConnection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { impl_->teardown(); }

void PeerConnection::close(std::function<void()> done) {
    auto impl = impl_;
    std::vector<std::shared_ptr<DataChannel>> chs;
    if (!impl->closed) {
        std::lock_guard l(impl->channels->mutex);
        chs = impl->channels->channels;
    }
    for (auto& ch : chs) ch->close();
    // A channel counts as closed once the browser has reset its side of the
    // stream too; the answer to that reset is still on its way out of the
    // pipeline then, and a pipeline stopped at once drops it, leaving the
    // browser's channel open until ICE fails. So the pipeline lingers a
    // little after the last channel has closed.
    constexpr int tick_ms = 10;
    constexpr int wait_ticks = 1000 / tick_ms;
    constexpr int linger_ticks = 200 / tick_ms;
    struct Wait {
        std::shared_ptr<ConnectionImpl> impl;
        std::vector<std::shared_ptr<DataChannel>> channels;
        std::function<void()> done;
        int ticks = 0;
        int lingered = 0;
    };
    auto* w = new Wait{std::move(impl), std::move(chs), std::move(done)};
    GSource* s = g_timeout_source_new(tick_ms);
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
            auto* w = static_cast<Wait*>(p);
            bool torn_down = w->impl->closed;
            bool all_closed =
                torn_down || std::ranges::all_of(w->channels, [](auto& ch) { return ChannelAccess::is_closed(*ch); });
            if (!all_closed && ++w->ticks < wait_ticks) return G_SOURCE_CONTINUE;
            if (all_closed && !torn_down && !w->channels.empty() && ++w->lingered < linger_ticks)
                return G_SOURCE_CONTINUE;
            w->impl->teardown();
            w->channels.clear();
            auto done = std::move(w->done);
            if (done) done();
            return G_SOURCE_REMOVE;
        },
        w, [](gpointer p) { delete static_cast<Wait*>(p); });
    g_source_attach(s, impl_->ctx);
    g_source_unref(s);
}

std::expected<std::unique_ptr<PeerConnection>, std::string> PeerConnection::create(GMainContext* context,
                                                                                   const Config& config,
                                                                                   Handlers handlers) {
    if (auto ok = init(); !ok) return std::unexpected(ok.error());
    // Given no address, libnice gathers on every address of the machine,
    // IPv6 included: a "0.0.0.0" that found no IPv4 address must not fall
    // back to that.
    std::vector<std::string> addresses = gathering_addresses(config.local_addresses);
    if (!config.local_addresses.empty() && addresses.empty())
        return std::unexpected("webrtc: no IPv4 address to gather candidates on");
    auto impl = std::make_shared<ConnectionImpl>();
    impl->ctx = context;
    impl->handlers = std::move(handlers);
    auto [tx, rx] = mailbox::channel<Task>();
    impl->post = std::move(tx);
    impl->inbox = std::move(rx);
    impl->inbox.start(context, [](Task t) { t(); });

    impl->pipeline = gst_pipeline_new(nullptr);
    impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!impl->pipeline || !impl->webrtc) {
        if (impl->webrtc) gst_object_unref(impl->webrtc);
        impl->webrtc = nullptr;
        return std::unexpected("webrtc: webrtcbin cannot be created");
    }
    gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
    g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    bool stun_set = false;
    for (const auto& server : config.ice_servers) {
        for (const auto& url : server.urls) {
            if (auto s = stun_uri(url)) {
                // webrtcbin takes one STUN server; the first one serves.
                if (!stun_set) g_object_set(impl->webrtc, "stun-server", s->c_str(), nullptr);
                stun_set = true;
            } else if (auto t = turn_uri(server, url)) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(impl->webrtc, "add-turn-server", t->c_str(), &ok);
            }
        }
    }

    GObject* ice = nullptr;
    g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        for (const auto& addr : addresses) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", addr.c_str(), &ok);
        }
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // (Consent freshness would be quicker, but libnice takes it only
            // when the agent is made, and webrtcbin makes it.)
            g_object_set(agent, "keepalive-conncheck", config.keepalive_checks ? TRUE : FALSE, nullptr);
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }

    auto* raw = impl.get();
    auto connect = [&](const char* signal, GCallback cb) {
        impl->signal_ids.push_back(g_signal_connect_data(
            impl->webrtc, signal, cb, new SignalLink{impl->post, raw, impl->channels, config.max_streams},
            [](gpointer p, GClosure*) { delete static_cast<SignalLink*>(p); }, GConnectFlags(0)));
    };
    connect("deep-element-added", G_CALLBACK(webrtc::on_element_added));
    connect("on-ice-candidate", G_CALLBACK(webrtc::on_ice_candidate));
    connect("notify::connection-state", G_CALLBACK(webrtc::on_connection_state));
    connect("on-data-channel", G_CALLBACK(webrtc::on_data_channel));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
    impl->bus_watch = gst_bus_create_watch(bus);
    g_source_set_callback(impl->bus_watch, G_SOURCE_FUNC(webrtc::on_bus), raw, nullptr);
    g_source_attach(impl->bus_watch, context);
    gst_object_unref(bus);

    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return std::unexpected("webrtc: the pipeline does not start");
    return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

namespace {

// "set-remote-description" or "set-local-description" with the description;
// done runs on the context once webrtcbin has answered.
void set_description(ConnectionImpl& impl, const char* signal, const SessionDescription& d,
                     PeerConnection::Done<void> done) {
    auto desc = to_gst(d);
    if (!desc) {
        done(std::unexpected("webrtc: " + desc.error()));
        return;
    }
    GstPromise* p = impl.promise(
        [done = std::move(done)](std::expected<std::string, std::string> r) {
            if (r)
                done({});
            else
                done(std::unexpected(r.error()));
        },
        nullptr);
    g_signal_emit_by_name(impl.webrtc, signal, *desc, p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(*desc);
}

}  // namespace

void PeerConnection::set_remote_description(const SessionDescription& d, Done<void> done) {
    set_description(*impl_, "set-remote-description", d, std::move(done));
}

void PeerConnection::create_answer(Done<SessionDescription> done) {
    GstPromise* p = impl_->promise(
        [done = std::move(done)](std::expected<std::string, std::string> r) {
            if (!r)
                done(std::unexpected(r.error()));
            else if (r->empty())
                done(std::unexpected("webrtc: no answer"));
            else
                done(SessionDescription{"answer", *r});
        },
        [](const GstStructure* reply) -> std::string {
            GstWebRTCSessionDescription* answer = nullptr;
            if (!reply || !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
                !answer)
                return {};
            std::string s = sdp_text(answer);
            gst_webrtc_session_description_free(answer);
            return s;
        });
    g_signal_emit_by_name(impl_->webrtc, "create-answer", nullptr, p);
    gst_promise_unref(p);
}

void PeerConnection::set_local_description(const SessionDescription& d, Done<void> done) {
    set_description(*impl_, "set-local-description", d, std::move(done));
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    if (!impl_->webrtc) return std::nullopt;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(impl_->webrtc, "local-description", &local, nullptr);
    if (!local) return std::nullopt;
    SessionDescription d{type_name(local->type), sdp_text(local)};
    gst_webrtc_session_description_free(local);
    return d;
}

std::expected<void, std::string> PeerConnection::add_ice_candidate(const CandidateInit& c) {
    if (!impl_->webrtc) return std::unexpected("webrtc: the connection is closed");
    if (c.candidate.empty()) return {};
    std::optional<guint> mline = c.sdp_mline_index;
    if (!mline && c.sdp_mid) {
        GstWebRTCSessionDescription* remote = nullptr;
        g_object_get(impl_->webrtc, "remote-description", &remote, nullptr);
        if (remote) {
            for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp); ++i)
                if (media_ids(remote->sdp, i).mid == c.sdp_mid) mline = i;
            gst_webrtc_session_description_free(remote);
        }
    }
    if (!mline) return std::unexpected("webrtc: the candidate names no known media section");
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", *mline, c.candidate.c_str());
    return {};
}

}  // namespace quarnel::webrtc
