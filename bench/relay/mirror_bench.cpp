// Encoding and compression cost of mirror batches on traffic shaped like a
// GoldSrc game: a player sending small sequenced movement packets about every
// 10 ms, the server answering with larger sequenced entity updates, and a few
// connectionless queries and answers. The records go through PendingBatch as
// the uploader gathers them; each full batch is encoded and compressed as a
// flush does. Prints the time per datagram, the longest single flush and the
// compressed size as a share of the raw datagram bytes. Times are the
// thread's CPU time, so that a busy machine changes them less than the wall
// clock's.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "relay/mirror.h"

using namespace quarnel::relay::agent;

// The calling thread's CPU time.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

namespace {

class Traffic {
public:
    explicit Traffic(unsigned seed) : rng_(seed) {}

    MirrorRec next() {
        time_ += 5;
        ++n_;
        if (n_ % 500 == 0) return connectionless(n_ % 1000 == 0);
        bool from_server = n_ % 2 == 0;
        return from_server ? server_update() : player_move();
    }

private:
    void header(std::vector<std::uint8_t>& d, std::uint32_t seq, std::uint32_t ack) {
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(ack >> (8 * i)));
    }

    // A usercmd: mostly the same bytes as the last one, a few changed.
    MirrorRec player_move() {
        std::vector<std::uint8_t> d;
        header(d, ++client_seq_, server_seq_);
        if (move_.empty()) move_.resize(36);
        for (int i = 0; i < 4; ++i) move_[below(move_.size())] = byte();
        d.insert(d.end(), move_.begin(), move_.end());
        d.resize(d.size() + below(13), 0);
        return {std::move(d), time_, false};
    }

    // Entity deltas: field masks and values, about half of them noise.
    MirrorRec server_update() {
        std::vector<std::uint8_t> d;
        header(d, ++server_seq_, client_seq_);
        std::size_t len = 100 + below(1301);
        while (d.size() < len) {
            d.push_back(0x0e);  // svc_packetentities-like marker
            d.push_back(static_cast<std::uint8_t>(d.size() & 0x3f));
            for (int i = 0; i < 6; ++i) d.push_back(byte() & 0x0f);
            for (int i = 0; i < 4; ++i) d.push_back(byte());
            for (int i = 0; i < 4; ++i) d.push_back(0);
        }
        d.resize(len);
        return {std::move(d), time_, true};
    }

    MirrorRec connectionless(bool from_server) {
        std::string s = from_server ? std::string(
                                          "\xff\xff\xff\xff"
                                          "I0Vexa Public #3 | de_dust2\0de_dust2\0cstrike\0"
                                          "Counter-Strike\0\x0a\x20\x00",
                                          64)
                                    : std::string(
                                          "\xff\xff\xff\xff"
                                          "TSource Engine Query\0",
                                          25);
        return {std::vector<std::uint8_t>(s.begin(), s.end()), time_, from_server};
    }

    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_() & 0xff); }
    std::size_t below(std::size_t n) { return rng_() % n; }

    std::mt19937 rng_;
    std::uint64_t time_ = 1733250000000;
    std::uint64_t n_ = 0;
    std::uint32_t client_seq_ = 1000, server_seq_ = 5000;
    std::vector<std::uint8_t> move_;
};

}  // namespace

int main(int argc, char** argv) {
    long records = 300000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--records")) records = std::atol(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    Traffic traffic(seed);
    std::vector<MirrorRec> input;
    input.reserve(static_cast<std::size_t>(records));
    for (long i = 0; i < records; ++i) input.push_back(traffic.next());

    PendingBatch pending;
    std::uint64_t raw_data = 0, batch_bytes = 0, packed_bytes = 0, batches = 0;
    Clock::duration encode{}, compress{}, longest{};
    auto flush = [&] {
        auto t0 = Clock::now();
        auto raw = encode_batch(pending.take());
        auto t1 = Clock::now();
        auto packed = compress_batch(raw);
        auto t2 = Clock::now();
        if (!packed) {
            std::fprintf(stderr, "%s\n", packed.error().c_str());
            std::exit(1);
        }
        encode += t1 - t0;
        compress += t2 - t1;
        longest = std::max(longest, t2 - t0);
        batch_bytes += raw.size();
        packed_bytes += packed->size();
        ++batches;
    };
    auto start = Clock::now();
    for (auto& r : input) {
        raw_data += r.data.size();
        if (pending.add(std::move(r))) flush();
    }
    if (!pending.empty()) flush();
    auto total = Clock::now() - start;

    auto ns = [](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
    std::printf("records            %ld (%.1f MB of datagrams, %llu batches)\n", records, raw_data / 1e6,
                static_cast<unsigned long long>(batches));
    std::printf("per datagram       %.0f ns (encode %.0f ns, compress %.0f ns)\n", ns(total) / records,
                ns(encode) / records, ns(compress) / records);
    std::printf("longest flush      %.2f ms (encode and compress of one batch)\n", ns(longest) / 1e6);
    std::printf("compressed size    %.1f %% of the datagram bytes (%.1f %% of the batch bytes)\n",
                100.0 * packed_bytes / raw_data, 100.0 * packed_bytes / batch_bytes);
    return 0;
}
