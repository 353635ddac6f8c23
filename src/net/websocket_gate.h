// A reader of the frames a WebSocket server sends, under libsoup's client
// connection, so that one incoming message has a bounded cost.
//
// libsoup 3.2 bounds each frame (max-incoming-payload-size), not a message:
// a message sent as many continuation frames is gathered whole before the
// application sees it, however large it grows. The gate reads the frame
// headers before libsoup does. A data message up to the bound reaches libsoup
// as one frame; a larger one is dropped as it streams by, without being held
// and without ending the connection. Control frames pass at once. A frame
// that breaks the protocol is passed on as it came, after whatever was held,
// and from then on everything is: libsoup sees the fault and ends the
// connection as it would have without the gate.
//
// The gate also bounds what one connection costs the main context it runs
// on. libsoup's reader reads on for as long as bytes are waiting, all in one
// dispatch, so a server that keeps sending would hold every other source of
// the context back for as long as it sends. Through the gate the reader takes
// at most kTurnShare bytes of the stream in one turn of the context, whatever
// they hold (small messages, large ones, ones being dropped), and once it has
// taken that much it waits for a turn in which no other source of default
// priority is ready, and shares that one with the idle sources.
//
// take_over() puts a gate under a connection libsoup has just made. The
// connection then belongs, like the one it replaces, to the thread-default
// main context of the thread that connected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace quarnel::ws {

// What a gated connection reads of its stream in one turn of its context at
// most. A message larger than this arrives over several turns.
inline constexpr std::size_t kTurnShare = 16 * 1024;

class MessageGate {
public:
    explicit MessageGate(std::size_t max_message) : max_(max_message) {}

    // Takes bytes as they came from the server.
    void feed(std::string_view bytes);

    // What libsoup is given next, in order.
    std::string_view ready() const { return std::string_view(out_).substr(out_pos_); }
    // Takes n bytes of ready() away; returns how many data messages ended
    // within them.
    std::size_t take(std::size_t n);
    // How many bytes of ready() lead up to the end of the next whole data
    // message; none when no message ends within ready().
    std::optional<std::size_t> to_message_end() const;

    // Bytes of an unfinished message held back.
    std::size_t held() const { return held_.size(); }
    // Data messages dropped so far for passing the bound.
    std::uint64_t dropped() const { return dropped_; }

private:
    enum class Phase { Header, Payload, Raw };
    enum class Mode { Pass, Hold, Skip };
    enum class Message { None, Holding, Dropping };

    void on_header();
    void end_of_frame();
    // Hands on what is held as an unfinished message, then this frame's
    // header and every byte after it as they come.
    void break_open();
    void emit(std::uint8_t first, std::string_view payload);
    void append(std::string_view bytes);

    const std::size_t max_;
    Phase phase_ = Phase::Header;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_len_ = 0;
    Mode mode_ = Mode::Pass;
    std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
    std::uint8_t frame_opcode_ = 0;
    bool fin_ = false;
    bool ends_message_ = false;  // the current frame, passed whole, ends a data message
    Message message_ = Message::None;
    std::uint8_t opcode_ = 0;  // of the message in progress
    std::string held_;
    std::string out_;
    std::size_t out_pos_ = 0;
    std::uint64_t produced_ = 0, taken_ = 0;  // bytes put in and taken out since the start
    std::deque<std::uint64_t> ends_;          // where data messages end, counted like produced_
    std::uint64_t dropped_ = 0;
};

struct GateOptions {
    // Largest incoming data message; a larger one is dropped unread.
    std::size_t max_message = 16 * 1024 * 1024;
    // Hand libsoup one data message, then nothing more until
    // let_next_message_through(): what is read but not yet handled stays on
    // the wire, so that a fault further on cannot end the connection before
    // the answers to the messages before it are sent.
    bool one_at_a_time = false;
};

// Takes over a client connection that libsoup has just made, inside the
// callback of soup_session_websocket_connect_async before anything else runs
// on the context, and returns a connection on the same stream read through
// a gate. The connection that was made is kept, idle, until the new one is
// finalized. Null when the connection cannot be taken over (see the .cpp).
SoupWebsocketConnection* take_over(SoupWebsocketConnection* made, const GateOptions& options);

// One message at a time (GateOptions::one_at_a_time): lets the next data
// message reach libsoup. With `and_all_after`, the gate stops holding messages
// back at all (before closing, so that the peer's close frame is read).
void let_next_message_through(SoupWebsocketConnection* conn, bool and_all_after = false);

// Data messages the gate of a taken-over connection has dropped.
std::uint64_t dropped_messages(SoupWebsocketConnection* conn);

}  // namespace quarnel::ws
