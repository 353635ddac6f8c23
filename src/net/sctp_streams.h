// A limit on the SCTP streams a remote peer can make the local stack set up
// over one connection, checked on the remote's SCTP packets before the stack
// reads them.
//
// Each data channel is one SCTP stream. webrtcbin (GStreamer 1.22) sets up a
// stream, with one or two streaming threads and a data channel object of its
// own, whenever data arrives on a stream id it has no stream for, and also
// whenever the remote resets a stream id it has none for (the SCTP decoder
// makes the stream only to take it down again); what it sets up stays until
// the connection ends, closed or not, and a stream id used again after a
// reset is set up anew. Nothing in SCTP lets the local side refuse one
// stream and keep the association: data chunks it does not take are sent
// again until the association fails. So the limit counts every set-up the
// stack would make and, at the first one past it, refuses the whole packet
// and every packet after it; the connection is then to end.
//
// A set-up is a DATA or I-DATA chunk on a stream id that is not up (the
// first message of a channel is its DATA_CHANNEL_OPEN, but any data sets a
// stream up), or an entry of an outgoing SSN reset request (RE-CONFIG) for a
// stream id that is not up. A reset of a stream that is up takes it down.
// One packet may bundle chunks of many streams: they are counted one by one,
// in their order. Packets come from one streaming thread, one at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarnel::webrtc::sctp {

class StreamLimit {
public:
    explicit StreamLimit(std::uint16_t max_set_ups) : max_(max_set_ups) {}

    // One packet from the remote: true when it may go to the stack; false
    // when it would set up a stream past the limit, and for every packet
    // after that one.
    bool take(std::span<const std::uint8_t> packet);

    std::uint16_t max() const { return max_; }
    bool exceeded() const { return exceeded_; }
    int set_ups() const { return set_ups_; }

private:
    bool set_up(std::uint16_t stream);
    void reset(std::uint16_t stream);

    std::uint16_t max_;
    int set_ups_ = 0;
    bool exceeded_ = false;
    std::vector<std::uint16_t> up_;  // at most max_ of them
};

}  // namespace quarnel::webrtc::sctp
