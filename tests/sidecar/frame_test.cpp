// The frame reader and writer, and the reader threads' deframing.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "transport.h"

namespace quarnel::keltrim::transport {
namespace {

Bytes frame_of(const Bytes& payload) { return wire::encode_frame(payload); }
Bytes frame_of(std::string_view text) { return wire::encode_frame(text); }

Bytes header(uint16_t length) { return {'K', 'T', 'R', 'M', uint8_t(length & 0xFF), uint8_t(length >> 8)}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes filler(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Hands out one scripted chunk (or errno) per read; the end of the script is
// the end of input. Counts the reads.
struct ScriptTransport {
    std::vector<std::variant<Bytes, int>> script;
    size_t next = 0;
    int* reads;
    Bytes* written;

    std::expected<size_t, int> read(std::span<uint8_t> into) {
        ++*reads;
        if (next == script.size()) return 0;
        const auto& step = script[next++];
        if (const int* err = std::get_if<int>(&step)) return std::unexpected(*err);
        const Bytes& chunk = std::get<Bytes>(step);
        EXPECT_LE(chunk.size(), into.size()) << "a read never brings more than 4096 bytes";
        std::copy(chunk.begin(), chunk.end(), into.begin());
        return chunk.size();
    }
    std::expected<void, BrokerError> write(std::span<const uint8_t> frame) {
        written->insert(written->end(), frame.begin(), frame.end());
        return {};
    }
};

struct Outcome {
    std::vector<Bytes> payloads;
    std::optional<std::string> error;  // else the input ended
    int reads = 0;
};

// Calls next_frame until it reports the end or an error.
Outcome read_all(std::vector<std::variant<Bytes, int>> script) {
    Outcome out;
    Bytes unused;
    Framed<ScriptTransport> framed(ScriptTransport{std::move(script), 0, &out.reads, &unused});
    for (;;) {
        auto next = framed.next_frame();
        if (!next) {
            out.error = next.error().display();
            return out;
        }
        if (!*next) return out;
        out.payloads.push_back(std::move(**next));
    }
}

std::vector<std::variant<Bytes, int>> one_byte_reads(const Bytes& b) {
    std::vector<std::variant<Bytes, int>> script;
    for (uint8_t c : b) script.push_back(Bytes{c});
    return script;
}

struct ReaderCase {
    const char* name;
    std::vector<std::variant<Bytes, int>> script;
    std::vector<Bytes> payloads;
    std::optional<std::string> error;
    int reads;  // reads made in all, including the one that found the end
};

TEST(FrameReader, Table) {
    const Bytes max_payload = filler(4096, 1);
    const Bytes big = frame_of(max_payload);  // 4102 bytes
    const Bytes first = frame_of("sb_gamedir cstrike"), second = frame_of("sb_terminate");
    // An incomplete 4102-byte frame with 4101 bytes buffered, then a read of
    // 4091 bytes (its last byte and most of the next frame): 8192 in all.
    const Bytes almost = Bytes(big.begin(), big.end() - 1);
    const Bytes rest_and_next = concat({Bytes{big.back()}, header(4095), filler(4091 - 7)});

    const std::vector<ReaderCase> cases = {
        {"empty payload", {frame_of("")}, {Bytes{}}, std::nullopt, 2},
        {"4096-byte payload",
         {Bytes(big.begin(), big.begin() + 4096), Bytes(big.begin() + 4096, big.end())},
         {max_payload},
         std::nullopt,
         3},
        {"length 4097 is judged at six bytes", {header(4097)}, {}, "frame too large", 1},
        {"length 65535", {concat({header(65535), filler(100)})}, {}, "frame too large", 1},
        {"one byte at a time",
         one_byte_reads(second),
         {Bytes(second.begin() + 6, second.end())},
         std::nullopt,
         int(second.size()) + 1},
        {"two frames in one read",
         {concat({first, second})},
         {Bytes(first.begin() + 6, first.end()), Bytes(second.begin() + 6, second.end())},
         std::nullopt,
         2},
        {"end in the middle of a frame",
         {concat({first, Bytes(second.begin(), second.end() - 1)})},
         {Bytes(first.begin() + 6, first.end())},
         std::nullopt,
         2},
        {"end in the middle of a header", {Bytes{'K', 'T', 'R'}}, {}, std::nullopt, 2},
        {"bad magic at six bytes", {Bytes{'K', 'T', 'R', 'X', 0, 0}}, {}, "invalid frame magic", 1},
        {"bad magic after a good frame",
         {concat({first, Bytes{'k', 'T', 'R', 'M', 1, 0, 'x'}})},
         {Bytes(first.begin() + 6, first.end())},
         "invalid frame magic",
         1},
        {"five bytes of bad magic wait for the sixth", {Bytes{'X', 'X', 'X', 'X', 0}}, {}, std::nullopt, 2},
        {"rx overflow: 4101 buffered plus 4092",
         {Bytes(almost.begin(), almost.begin() + 4096), Bytes(almost.begin() + 4096, almost.end()), filler(4092)},
         {},
         "rx buffer overflow",
         3},
        {"8192 buffered is still allowed",
         {Bytes(almost.begin(), almost.begin() + 4096), Bytes(almost.begin() + 4096, almost.end()), rest_and_next},
         {max_payload},
         std::nullopt,
         4},
        {"interrupted read is repeated", {EINTR, frame_of("x")}, {Bytes{'x'}}, std::nullopt, 3},
        {"read failure", {frame_of("a"), EIO}, {Bytes{'a'}}, "io error, Input/output error (os error 5)", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = read_all(c.script);
        EXPECT_EQ(got.payloads, c.payloads);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.reads, c.reads);
    }
}

TEST(FrameWriter, SendsOneWholeFrameOrNothing) {
    int reads = 0;
    Bytes written;
    Framed<ScriptTransport> framed(ScriptTransport{{}, 0, &reads, &written});

    ASSERT_TRUE(framed.send(Bytes{}));
    EXPECT_EQ(written, header(0));

    written.clear();
    const Bytes max_payload = filler(4096);
    ASSERT_TRUE(framed.send(max_payload));
    EXPECT_EQ(written, concat({header(4096), max_payload}));

    written.clear();
    auto refused = framed.send(filler(4097));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "response payload too large");
    EXPECT_TRUE(written.empty());
}

TEST(FrameWriter, WriteAllReportsABrokenPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    auto sigpipe = signal(SIGPIPE, SIG_IGN);
    auto result = write_all(fds[1], frame_of("x"));
    signal(SIGPIPE, sigpipe);
    close(fds[1]);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "send error, Broken pipe (os error 32)");
}

// The reader thread over a real pipe: payloads in order, then the channel
// reports the sender gone once the input ends or turns bad.
struct PumpCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> payloads;
};

TEST(ReaderThread, DeliversPayloadsThenDisconnects) {
    const Bytes a = frame_of("ready x"), b = frame_of("");
    const std::vector<PumpCase> cases = {
        {"input ends", concat({a, b}), {Bytes(a.begin() + 6, a.end()), Bytes{}}},
        {"input ends mid-frame", concat({a, Bytes(a.begin(), a.begin() + 8)}), {Bytes(a.begin() + 6, a.end())}},
        {"wrong magic stops it", concat({a, Bytes{'K', 'T', 'R', 'N', 0, 0}, b}), {Bytes(a.begin() + 6, a.end())}},
        {"length above 4096 stops it", concat({header(4097), filler(4097), b}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        auto [tx, rx] = chan::channel<Bytes>();
        std::thread reader([fd = fds[0], tx = std::move(tx)]() mutable {
            deframe_into(fd, std::move(tx));
            close(fd);
        });
        std::thread writer([&] {
            (void)write_all(fds[1], c.input);
            close(fds[1]);
        });
        std::vector<Bytes> got;
        for (;;) {
            auto [next, why] = rx.recv_for(std::chrono::seconds(5));
            if (!next) {
                EXPECT_EQ(why, chan::RecvError::Disconnected);
                break;
            }
            got.push_back(std::move(*next));
        }
        writer.join();
        reader.join();
        EXPECT_EQ(got, c.payloads);
    }
}

TEST(Channel, TimesOutWhileTheSenderLives) {
    auto [tx, rx] = chan::channel<Bytes>();
    auto start = std::chrono::steady_clock::now();
    auto [got, why] = rx.recv_for(std::chrono::milliseconds(30));
    ASSERT_FALSE(got);
    EXPECT_EQ(why, chan::RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// The fields of the binary messages: numbers little-endian at any offset,
// text as its bytes.
TEST(Fields, WrittenAndReadBack) {
    Bytes out;
    wire::put_text(out, "ok ");
    wire::put_u64(out, 0x0102030405060708ULL);
    wire::put_u32(out, 0xA0B0C0D0u);
    EXPECT_EQ(out, (Bytes{'o', 'k', ' ', 8, 7, 6, 5, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));
    EXPECT_EQ(wire::get_u64(out, 3), 0x0102030405060708ULL);
    EXPECT_EQ(wire::get_u32(out, 11), 0xA0B0C0D0u);
    EXPECT_EQ(wire::get_u32(out, 7), 0x01020304u);

    struct PrefixCase {
        std::string_view prefix;
        bool expected;
    };
    const std::string all(out.begin(), out.end());
    const std::string longer = all + "x";
    const std::vector<PrefixCase> cases = {
        {"", true}, {"ok", true}, {"ok ", true}, {all, true}, {"ok!", false}, {"err", false}, {longer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.size());
        EXPECT_EQ(wire::starts_with(out, c.prefix), c.expected);
    }
}

TEST(TcpTransport, PeerLabel) {
    // Not a connected socket: the peer address cannot be read.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    TcpTransport unknown(fds[0]);
    EXPECT_EQ(unknown.peer_label(), "<unknown>");
}

}  // namespace
}  // namespace quarnel::keltrim::transport
