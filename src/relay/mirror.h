// Mirror batches: the datagrams of an exit whose grant names a mirror, packed
// into compressed batches for the mirror host.
//
// A batch before compression, integers big-endian: the format version 0x01,
// the base time (8 bytes, the first record's time in milliseconds since
// 1970), then per record its direction (1 from the game server, 0 from the
// player), its time offset from the base (4 bytes, 0 for a record older than
// the base), its data length (2 bytes) and the data. The wire form is that
// batch as one zlib stream at level 6.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mailbox.h"
#include "relay/budget.h"
#include "relay/edge.h"
#include "relay/mirror_rec.h"

namespace quarnel::relay::agent {

// Bytes of a batch before its records, and of a record before its data.
inline constexpr std::size_t batch_header_size = 9;
inline constexpr std::size_t record_header_size = 7;
// The longest datagram an exit relays.
inline constexpr std::size_t max_mirror_data = 16384;

// The batch of the records, in their order, allocated once at its final
// size. The base time is the first record's; a record 2^32 ms or more after
// it is left out, and so is one whose length the format cannot carry (empty
// or longer than 16384 bytes; an exit relays neither). No records: empty.
std::vector<std::uint8_t> encode_batch(std::span<const MirrorRec> records);

// The batch as one zlib stream (RFC 1950) at compression level 6.
std::expected<std::vector<std::uint8_t>, std::string> compress_batch(std::span<const std::uint8_t> batch);

// The records waiting for the next flush and their count: data length plus 7
// for each record added since the last take.
class PendingBatch {
public:
    // The count at which a batch goes out without waiting for the tick.
    static constexpr std::size_t flush_at = 131072;

    // Appends the record; true when the count has now reached flush_at.
    bool add(MirrorRec record);
    bool empty() const { return records_.empty(); }
    std::size_t counted() const { return counted_; }
    // The records, in order; leaves none and the count at 0.
    std::vector<MirrorRec> take();

private:
    std::vector<MirrorRec> records_;
    std::size_t counted_ = 0;
};

struct MirrorOptions {
    // The tick that sends what has gathered.
    std::chrono::milliseconds interval{5000};
    EdgeOptions edge;
};

// The uploader of one exit, on the thread-default main context of the
// calling thread (the relay agent's). It takes the exit's records from the
// channel and sends a batch when 131072 counted bytes have gathered or at
// each tick: the batch is encoded and compressed on a worker thread, its
// compressed size charged to the budget (refused: dropped), and sent as one
// binary message over a connection to the mirror URL that is dialled when
// none is open. A failed dial logs "relay: mirror unavailable ({e}) — this
// batch is not recorded" and drops the batch; a failed send drops the batch
// and the connection; the next batch dials again. Records wait in the
// channel while a batch is on its way. When every sender of the channel is
// gone (the exit has ended), the last records go out, the connection is
// closed and the uploader ends on its own.
void run_mirror(std::string url, mailbox::Receiver<MirrorRec> records, std::shared_ptr<Budget> budget,
                MirrorOptions options = {});

}  // namespace quarnel::relay::agent
