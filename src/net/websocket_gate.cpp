#include "net/websocket_gate.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>

namespace quarnel::ws {

// ---------------------------------------------------------------- the frames

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv = 0x70;
constexpr std::uint8_t kOpcode = 0x0f;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kPong = 0xa;
constexpr std::uint64_t kMaxControlPayload = 125;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// The header's length once its first two bytes are known.
std::size_t header_size(const std::array<std::uint8_t, 14>& h, std::size_t have) {
    if (have < 2) return 2;
    std::uint8_t code = h[1] & 0x7f;
    std::size_t size = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0);
    return size + ((h[1] & kMasked) ? 4 : 0);
}

std::uint64_t payload_length(const std::array<std::uint8_t, 14>& h) {
    std::uint8_t code = h[1] & 0x7f;
    if (code < 126) return code;
    std::uint64_t n = 0;
    std::size_t bytes = code == 126 ? 2 : 8;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | h[2 + i];
    return n;
}

}  // namespace

void MessageGate::append(std::string_view bytes) {
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    } else if (out_pos_ > 65536) {
        out_.erase(0, out_pos_);
        out_pos_ = 0;
    }
    out_.append(bytes);
    produced_ += bytes.size();
}

void MessageGate::emit(std::uint8_t first, std::string_view payload) {
    std::string h(1, static_cast<char>(first));
    std::uint64_t n = payload.size();
    if (n < 126) {
        h.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        h.push_back(126);
        for (int shift = 8; shift >= 0; shift -= 8) h.push_back(static_cast<char>((n >> shift) & 0xff));
    } else {
        h.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    append(h);
    append(payload);
}

void MessageGate::feed(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (phase_ == Phase::Raw) {
            append(bytes.substr(i));
            return;
        }
        if (phase_ == Phase::Header) {
            header_[header_len_++] = static_cast<std::uint8_t>(bytes[i++]);
            if (header_len_ == header_size(header_, header_len_)) on_header();
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - i, left_));
        std::string_view part = bytes.substr(i, n);
        if (mode_ == Mode::Pass) append(part);
        if (mode_ == Mode::Hold) held_.append(part);
        i += n;
        left_ -= n;
        if (left_ == 0) end_of_frame();
    }
}

void MessageGate::on_header() {
    const std::uint8_t first = header_[0];
    const std::uint8_t opcode = first & kOpcode;
    frame_opcode_ = opcode;
    fin_ = (first & kFin) != 0;
    left_ = payload_length(header_);
    const std::string_view header(reinterpret_cast<const char*>(header_.data()), header_len_);
    header_len_ = 0;

    // What libsoup refuses (it negotiates no extension here, so no reserved
    // bit may be set, and a server never masks): libsoup is shown the fault.
    bool broken = (header_[1] & kMasked) || (first & kRsv);
    if (is_control(opcode)) {
        broken = broken || opcode > kPong || !fin_ || left_ > kMaxControlPayload;
    } else if (opcode == kContinuation) {
        broken = broken || message_ == Message::None;
    } else {
        broken = broken || (opcode != kText && opcode != kBinary) || message_ != Message::None;
    }
    if (broken) {
        break_open();
        append(header);
        phase_ = Phase::Raw;
        return;
    }

    phase_ = Phase::Payload;
    if (is_control(opcode)) {
        mode_ = Mode::Pass;
        append(header);
    } else if (opcode != kContinuation) {
        opcode_ = opcode;
        if (left_ > max_) {
            mode_ = Mode::Skip;
            message_ = Message::Dropping;
            ++dropped_;
        } else if (fin_) {
            // A message in one frame needs no holding: it passes as it comes.
            mode_ = Mode::Pass;
            ends_message_ = true;
            append(header);
        } else {
            mode_ = Mode::Hold;
            message_ = Message::Holding;
        }
    } else if (message_ == Message::Dropping) {
        mode_ = Mode::Skip;
    } else if (left_ > max_ - held_.size()) {
        std::string().swap(held_);
        mode_ = Mode::Skip;
        message_ = Message::Dropping;
        ++dropped_;
    } else {
        mode_ = Mode::Hold;
    }
    if (left_ == 0) end_of_frame();
}

void MessageGate::end_of_frame() {
    phase_ = Phase::Header;
    if (ends_message_) {
        ends_message_ = false;
        ends_.push_back(produced_);
    }
    if (is_control(frame_opcode_) || !fin_) return;
    // The last frame of a data message.
    if (message_ == Message::Holding) {
        emit(kFin | opcode_, held_);
        ends_.push_back(produced_);
    }
    std::string().swap(held_);
    message_ = Message::None;
}

void MessageGate::break_open() {
    if (message_ == Message::Holding) emit(opcode_, held_);
    if (message_ == Message::Dropping) emit(opcode_, {});
    std::string().swap(held_);
    message_ = Message::None;
}

std::size_t MessageGate::take(std::size_t n) {
    out_pos_ += n;
    taken_ += n;
    std::size_t ended = 0;
    while (!ends_.empty() && ends_.front() <= taken_) {
        ends_.pop_front();
        ++ended;
    }
    return ended;
}

std::optional<std::size_t> MessageGate::to_message_end() const {
    if (ends_.empty()) return std::nullopt;
    return static_cast<std::size_t>(ends_.front() - taken_);
}

// ---------------------------------------------------------------- the stream

namespace {

struct GateState {
    GateState(GIOStream* base, const GateOptions& o)
        : base(G_IO_STREAM(g_object_ref(base))),
          in(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(base))),
          gate(o.max_message),
          one_at_a_time(o.one_at_a_time) {}
    ~GateState() {
        if (waiting) g_source_unref(waiting);
        g_object_unref(base);
    }
    GateState(const GateState&) = delete;

    // Bytes libsoup may read now.
    std::size_t deliverable() const {
        if (paused) return 0;
        std::size_t n = gate.ready().size();
        if (one_at_a_time) {
            if (auto end = gate.to_message_end()) n = std::min(n, *end);
        }
        return n;
    }

    GIOStream* base;
    GPollableInputStream* in;
    MessageGate gate;
    bool one_at_a_time;
    bool paused = false;  // one message went through; the next waits
    bool eof = false;
    std::size_t turn_left = kTurnShare;  // bytes this turn may still take from the stream below
    std::size_t since_yield = 0;         // bytes taken since the reader last waited behind the others
    GSource* waiting = nullptr;          // the source handed out while paused
};

gssize would_block(GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no message may be read yet");
    return -1;
}

gssize gate_read(GateState& s, void* buffer, gsize count, bool blocking, GCancellable* cancellable, GError** error) {
    if (count == 0) return 0;
    char chunk[16384];
    for (;;) {
        // A blocking read (libsoup makes none) is not held back.
        std::size_t n = blocking ? s.gate.ready().size() : s.deliverable();
        if (n > 0) {
            n = std::min<std::size_t>(n, count);
            std::memcpy(buffer, s.gate.ready().data(), n);
            if (s.gate.take(n) > 0 && s.one_at_a_time) s.paused = true;
            return static_cast<gssize>(n);
        }
        if (s.paused && !blocking) return would_block(error);
        if (s.eof) return 0;
        std::size_t want = sizeof chunk;
        if (!blocking) {
            if (s.turn_left == 0) return would_block(error);
            want = std::min(want, s.turn_left);
        }
        gssize r = blocking ? g_input_stream_read(G_INPUT_STREAM(s.in), chunk, want, cancellable, error)
                            : g_pollable_input_stream_read_nonblocking(s.in, chunk, want, cancellable, error);
        if (r < 0) return -1;
        if (r == 0) {
            s.eof = true;
            continue;
        }
        if (!blocking) {
            s.turn_left -= static_cast<std::size_t>(r);
            s.since_yield += static_cast<std::size_t>(r);
        }
        s.gate.feed(std::string_view(chunk, static_cast<std::size_t>(r)));
    }
}

}  // namespace
}  // namespace quarnel::ws

// GObject types, in C linkage as GLib's macros expect.
extern "C" {

struct QuarnelGateInput {
    GInputStream parent_instance;
    quarnel::ws::GateState* state;
};
struct QuarnelGateInputClass {
    GInputStreamClass parent_class;
};

static void quarnel_gate_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(QuarnelGateInput, quarnel_gate_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, quarnel_gate_input_pollable_init))

static quarnel::ws::GateState& gate_state(gpointer stream) {
    return *reinterpret_cast<QuarnelGateInput*>(stream)->state;
}

static void quarnel_gate_input_init(QuarnelGateInput*) {}

static void quarnel_gate_input_finalize(GObject* object) {
    delete reinterpret_cast<QuarnelGateInput*>(object)->state;
    G_OBJECT_CLASS(quarnel_gate_input_parent_class)->finalize(object);
}

static gssize quarnel_gate_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                      GError** error) {
    return quarnel::ws::gate_read(gate_state(stream), buffer, count, true, cancellable, error);
}

static gboolean quarnel_gate_input_close(GInputStream*, GCancellable*, GError**) {
    return TRUE;  // the stream under it closes with the connection's stream
}

static void quarnel_gate_input_class_init(QuarnelGateInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = quarnel_gate_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = quarnel_gate_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = quarnel_gate_input_close;
}

static gboolean quarnel_gate_input_can_poll(GPollableInputStream*) { return TRUE; }

static gboolean quarnel_gate_input_is_readable(GPollableInputStream* stream) {
    auto& s = gate_state(stream);
    if (s.paused) return FALSE;
    if (s.deliverable() > 0 || s.eof) return TRUE;
    return s.turn_left > 0 && g_pollable_input_stream_is_readable(s.in);
}

// The reader's source: a pollable source whose every dispatch is a new turn
// with a fresh share of the stream below.
struct QuarnelGateSource {
    GSource source;
    GObject* stream;
    bool behind;  // made to wait behind the context's other sources
};

static gboolean quarnel_gate_source_dispatch(GSource* source, GSourceFunc callback, gpointer data) {
    auto* self = reinterpret_cast<QuarnelGateSource*>(source);
    auto& s = gate_state(self->stream);
    s.turn_left = quarnel::ws::kTurnShare;
    if (self->behind) s.since_yield = 0;
    if (!callback) return G_SOURCE_REMOVE;
    return reinterpret_cast<GPollableSourceFunc>(reinterpret_cast<void (*)()>(callback))(self->stream, data);
}

static void quarnel_gate_source_finalize(GSource* source) {
    g_object_unref(reinterpret_cast<QuarnelGateSource*>(source)->stream);
}

static GSourceFuncs quarnel_gate_source_funcs = {
    nullptr, nullptr, quarnel_gate_source_dispatch, quarnel_gate_source_finalize, nullptr, nullptr,
};

static void add_child(GSource* source, GSource* child) {
    g_source_set_dummy_callback(child);
    g_source_add_child_source(source, child);
    g_source_unref(child);
}

// libsoup 3.2.3 reads until a read would block, all within one dispatch of
// its source, and then makes a new source for the next bytes (it stops and
// starts its reader around every pass). A dispatch takes at most a share of
// the stream below and then hands back a would-block. Once the reader has
// taken a share since it last waited, its next source has idle priority: it
// runs when no other source of default priority is ready, beside the idle
// ones, so that a server sending just fast enough to keep the reader ready
// does not starve those either.
static GSource* quarnel_gate_input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    auto& s = gate_state(stream);
    GSource* source = g_source_new(&quarnel_gate_source_funcs, sizeof(QuarnelGateSource));
    g_source_set_static_name(source, "quarnel gate input");
    auto* gs = reinterpret_cast<QuarnelGateSource*>(source);
    gs->stream = G_OBJECT(g_object_ref(stream));
    gs->behind = s.since_yield >= quarnel::ws::kTurnShare;
    if (gs->behind) g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
    if (cancellable) add_child(source, g_cancellable_source_new(cancellable));
    if (s.paused) {
        // Woken by let_next_message_through().
        if (s.waiting) g_source_unref(s.waiting);
        s.waiting = g_source_ref(source);
    } else if (s.deliverable() > 0 || s.eof) {
        g_source_set_ready_time(source, 0);
    } else {
        add_child(source, g_pollable_input_stream_create_source(s.in, nullptr));
    }
    return source;
}

static gssize quarnel_gate_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                  GError** error) {
    return quarnel::ws::gate_read(gate_state(stream), buffer, count, false, nullptr, error);
}

static void quarnel_gate_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = quarnel_gate_input_can_poll;
    iface->is_readable = quarnel_gate_input_is_readable;
    iface->create_source = quarnel_gate_input_create_source;
    iface->read_nonblocking = quarnel_gate_input_read_nonblocking;
}

// The connection's stream: the gate's input over the stream libsoup made,
// and that stream's output as it is.
struct QuarnelGateStream {
    GIOStream parent_instance;
    GIOStream* base;
    GInputStream* input;
};
struct QuarnelGateStreamClass {
    GIOStreamClass parent_class;
};

G_DEFINE_TYPE(QuarnelGateStream, quarnel_gate_stream, G_TYPE_IO_STREAM)

static void quarnel_gate_stream_init(QuarnelGateStream*) {}

static void quarnel_gate_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<QuarnelGateStream*>(object);
    g_object_unref(self->input);
    g_object_unref(self->base);
    G_OBJECT_CLASS(quarnel_gate_stream_parent_class)->finalize(object);
}

static GInputStream* quarnel_gate_stream_get_input(GIOStream* stream) {
    return reinterpret_cast<QuarnelGateStream*>(stream)->input;
}

static GOutputStream* quarnel_gate_stream_get_output(GIOStream* stream) {
    return g_io_stream_get_output_stream(reinterpret_cast<QuarnelGateStream*>(stream)->base);
}

static gboolean quarnel_gate_stream_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
    return g_io_stream_close(reinterpret_cast<QuarnelGateStream*>(stream)->base, cancellable, error);
}

// GIOStream's own asynchronous close runs the close in a thread of GLib's
// pool; the stream under it (TLS, libsoup's) is closed on its own thread.
static void quarnel_gate_stream_close_async(GIOStream* stream, int priority, GCancellable* cancellable,
                                            GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_io_stream_close_async(
        reinterpret_cast<QuarnelGateStream*>(stream)->base, priority, cancellable,
        +[](GObject* base, GAsyncResult* result, gpointer data) {
            GTask* task = G_TASK(data);
            GError* e = nullptr;
            if (g_io_stream_close_finish(G_IO_STREAM(base), result, &e))
                g_task_return_boolean(task, TRUE);
            else
                g_task_return_error(task, e);
            g_object_unref(task);
        },
        task);
}

static gboolean quarnel_gate_stream_close_finish(GIOStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void quarnel_gate_stream_class_init(QuarnelGateStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = quarnel_gate_stream_finalize;
    GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
    io->get_input_stream = quarnel_gate_stream_get_input;
    io->get_output_stream = quarnel_gate_stream_get_output;
    io->close_fn = quarnel_gate_stream_close;
    io->close_async = quarnel_gate_stream_close_async;
    io->close_finish = quarnel_gate_stream_close_finish;
}

}  // extern "C"

namespace quarnel::ws {
namespace {

GateState* state_of(SoupWebsocketConnection* conn) {
    GIOStream* io = soup_websocket_connection_get_io_stream(conn);
    if (!G_TYPE_CHECK_INSTANCE_TYPE(io, quarnel_gate_stream_get_type())) return nullptr;
    return reinterpret_cast<QuarnelGateInput*>(reinterpret_cast<QuarnelGateStream*>(io)->input)->state;
}

}  // namespace

// What libsoup 3.2.3 does here, read in its source and checked against it:
// soup_session_websocket_connect_async builds the connection on the stream
// of the handshake and completes in the same dispatch of the context (the
// GTask returns at once, a later iteration than the one it began in), so
// the callback runs before the connection's reader has read a byte; bytes
// that came with the handshake's answer wait in that stream. The reader is
// a pollable source whose callback data is the connection, the only source
// that carries it then. Disposing the connection closes its stream, so it
// is kept, with its reader gone, until the connection that replaces it is
// finalized; no public call stops its reader.
SoupWebsocketConnection* take_over(SoupWebsocketConnection* made, const GateOptions& options) {
    GMainContext* ctx = g_main_context_get_thread_default();
    GSource* reader = g_main_context_find_source_by_user_data(ctx, made);
    if (!reader || soup_websocket_connection_get_extensions(made)) {
        g_object_unref(made);
        return nullptr;
    }
    g_source_destroy(reader);
    if (g_main_context_find_source_by_user_data(ctx, made)) {
        g_object_unref(made);  // another source of its own: not the connection described above
        return nullptr;
    }

    auto* gate = static_cast<QuarnelGateStream*>(g_object_new(quarnel_gate_stream_get_type(), nullptr));
    GIOStream* io = soup_websocket_connection_get_io_stream(made);
    gate->base = G_IO_STREAM(g_object_ref(io));
    auto* input = static_cast<QuarnelGateInput*>(g_object_new(quarnel_gate_input_get_type(), nullptr));
    input->state = new GateState(io, options);
    gate->input = G_INPUT_STREAM(input);

    SoupWebsocketConnection* conn = soup_websocket_connection_new(
        G_IO_STREAM(gate), soup_websocket_connection_get_uri(made), SOUP_WEBSOCKET_CONNECTION_CLIENT,
        soup_websocket_connection_get_origin(made), soup_websocket_connection_get_protocol(made), nullptr);
    g_object_unref(gate);
    g_object_set_data_full(G_OBJECT(conn), "quarnel-handshake-connection", made, g_object_unref);
    return conn;
}

void let_next_message_through(SoupWebsocketConnection* conn, bool and_all_after) {
    GateState* s = state_of(conn);
    if (!s) return;
    if (and_all_after) s->one_at_a_time = false;
    s->paused = false;
    if (s->waiting) {
        if (!g_source_is_destroyed(s->waiting)) g_source_set_ready_time(s->waiting, 0);
        g_source_unref(s->waiting);
        s->waiting = nullptr;
    }
}

std::uint64_t dropped_messages(SoupWebsocketConnection* conn) {
    GateState* s = state_of(conn);
    return s ? s->gate.dropped() : 0;
}

}  // namespace quarnel::ws
