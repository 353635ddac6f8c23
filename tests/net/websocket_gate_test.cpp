// The gate under libsoup's client connections: what of each kind of frame
// and message reaches libsoup, fed whole and a byte at a time; what it holds
// while a message is on its way; and both clients over it against the
// stand-in of the central service, with messages in many fragments, and with
// a server that sends without a pause.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "net/websocket.h"
#include "net/websocket_async.h"
#include "net/websocket_gate.h"
#include "support/central_standin.h"
#include "support/process.h"

namespace quarnel::ws {
namespace {

using testing::Act;
using testing::CentralStandin;
using testing::ws_fragmented;
using testing::ws_frame;
using namespace std::chrono_literals;

constexpr int kText = 1, kBinary = 2, kContinuation = 0, kClose = 8, kPing = 9, kPong = 10;

// What libsoup is handed for the input, fed in pieces of `piece` bytes.
std::string through(MessageGate& gate, const std::string& input, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        gate.feed(std::string_view(input).substr(at, piece));
        out += gate.ready();
        gate.take(gate.ready().size());
    }
    return out;
}

std::string bytes(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(MessageGate, WhatReachesLibsoup) {
    const std::string ten = "0123456789";
    struct Case {
        const char* name;
        std::string input, output;
        std::uint64_t dropped = 0;
    } cases[] = {
        {"a message in one frame at the bound passes as it came", ws_frame(kText, true, ten),
         ws_frame(kText, true, ten)},
        {"one over the bound is dropped, the next one passes",
         ws_frame(kText, true, ten + "!") + ws_frame(kBinary, true, "ok"), ws_frame(kBinary, true, "ok"), 1},
        {"fragments up to the bound become one frame", ws_fragmented(kText, ten, 3), ws_frame(kText, true, ten)},
        {"fragments over the bound are dropped", ws_fragmented(kText, ten + "!", 3) + ws_frame(kBinary, true, "b"),
         ws_frame(kBinary, true, "b"), 1},
        {"a message whose first fragment is over the bound is dropped",
         ws_frame(kBinary, false, ten + "!") + ws_frame(kContinuation, true, "x") + ws_frame(kText, true, "y"),
         ws_frame(kText, true, "y"), 1},
        {"control frames pass before the message they interrupt",
         ws_frame(kText, false, "abc") + ws_frame(kPing, true, "p") + ws_frame(kContinuation, true, "de"),
         ws_frame(kPing, true, "p") + ws_frame(kText, true, "abcde")},
        {"and while a message is dropped",
         ws_frame(kText, false, bytes(8)) + ws_frame(kPong, true, "") + ws_frame(kContinuation, false, bytes(5)) +
             ws_frame(kClose, true, "\x03\xe8"),
         ws_frame(kPong, true, "") + ws_frame(kClose, true, "\x03\xe8"), 1},
        {"empty fragments add nothing",
         ws_frame(kText, false, "a") +
             [] {
                 std::string empties;
                 for (int i = 0; i < 1000; ++i) empties += ws_frame(kContinuation, false, "");
                 return empties;
             }() +
             ws_frame(kContinuation, true, "b"),
         ws_frame(kText, true, "ab")},
        {"an empty message passes", ws_frame(kText, true, ""), ws_frame(kText, true, "")},
        // Faults of the server pass as they came, after what was held, so
        // that libsoup refuses them; so does everything after them.
        {"a masked frame", "\x81\x82mask\x01\x02" + ws_fragmented(kText, ten + "!", 3),
         "\x81\x82mask\x01\x02" + ws_fragmented(kText, ten + "!", 3)},
        {"a reserved bit", "\xc1\x01x", "\xc1\x01x"},
        {"a continuation with no message", ws_frame(kContinuation, true, "x"), ws_frame(kContinuation, true, "x")},
        {"a new message while one is held", ws_frame(kText, false, "ab") + ws_frame(kText, true, "c"),
         ws_frame(kText, false, "ab") + ws_frame(kText, true, "c")},
        {"a new message while one is dropped", ws_frame(kText, false, ten + "!") + ws_frame(kText, true, "c"),
         ws_frame(kText, false, "") + ws_frame(kText, true, "c"), 1},
        {"a fragmented ping", ws_frame(kPing, false, "p") + ws_frame(kText, true, ten + "!"),
         ws_frame(kPing, false, "p") + ws_frame(kText, true, ten + "!")},
        {"a control frame over 125 bytes", ws_frame(kPing, true, bytes(126)), ws_frame(kPing, true, bytes(126))},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(7), c.input.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            MessageGate gate(10);
            EXPECT_EQ(through(gate, c.input, piece), c.output);
            EXPECT_EQ(gate.dropped(), c.dropped);
            EXPECT_EQ(gate.held(), 0u);
        }
    }
}

TEST(MessageGate, LongLengthsAreWrittenAsLibsoupReadsThem) {
    for (std::size_t size : {125u, 126u, 65535u, 65536u, 70000u}) {
        SCOPED_TRACE(size);
        MessageGate gate(70000);
        std::string payload = bytes(size, 'a' + size % 26);
        EXPECT_EQ(through(gate, ws_fragmented(kBinary, payload, 1000), 4096), ws_frame(kBinary, true, payload));
    }
}

TEST(MessageGate, HoldsNoMoreThanTheBoundWhateverTheMessage) {
    MessageGate gate(16384);
    std::size_t most = 0;
    std::string out;
    // 4 MiB in fragments of 100 bytes, then a message at the bound.
    const std::string big = ws_fragmented(kText, bytes(4 * 1024 * 1024), 100);
    const std::string last = ws_fragmented(kText, bytes(16384, 'y'), 100);
    for (const std::string* part : {&big, &last}) {
        for (std::size_t at = 0; at < part->size(); at += 4096) {
            gate.feed(std::string_view(*part).substr(at, 4096));
            most = std::max(most, gate.held() + gate.ready().size());
            out += gate.ready();
            gate.take(gate.ready().size());
        }
    }
    EXPECT_EQ(out, ws_frame(kText, true, bytes(16384, 'y')));
    EXPECT_LE(most, 16384u + 4096u + 10u);
    EXPECT_EQ(gate.dropped(), 1u);
}

TEST(MessageGate, TellsWhereEachDataMessageEnds) {
    MessageGate gate(100);
    gate.feed(ws_frame(kText, true, "a") + ws_frame(kPing, true, "") + ws_frame(kText, false, "b"));
    ASSERT_EQ(gate.to_message_end(), 3u);  // "a" in its frame; the ping and "b" are no whole message yet
    EXPECT_EQ(gate.take(2), 0u);
    EXPECT_EQ(gate.to_message_end(), 1u);
    EXPECT_EQ(gate.take(1), 1u);
    EXPECT_EQ(gate.to_message_end(), std::nullopt);
    gate.feed(ws_frame(kContinuation, true, "c"));
    // The ping (2 bytes), then "bc" as one frame (4 bytes).
    EXPECT_EQ(gate.to_message_end(), 6u);
    EXPECT_EQ(gate.take(6), 1u);
    gate.feed(ws_frame(kText, true, "d") + ws_frame(kText, true, "e"));
    EXPECT_EQ(gate.take(gate.ready().size()), 2u);
}

// ---------------------------------------------------------------- the clients

std::string url(const CentralStandin& c) { return "ws://127.0.0.1:" + std::to_string(c.port()) + "/api/social/ws"; }

// The asynchronous client: a message in many fragments arrives whole up to
// the bound and is dropped above it, and the connection goes on.
TEST(GatedClients, TheAsynchronousClientTakesWholeMessagesUpToTheBound) {
    CentralStandin central({.then = Act{Act::Nothing}});
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    std::unique_ptr<AsyncClient> client;
    std::vector<std::string> texts;
    std::optional<Ended> ended;
    AsyncOptions o;
    o.max_message = 16384;
    auto attempt = AsyncClient::connect(url(central), o, [&](auto r) {
        ASSERT_TRUE(r) << r.error();
        client = std::move(*r);
        client->set_events({
            .on_text = [&](std::string t) { texts.push_back(std::move(t)); },
            .on_binary = nullptr,
            .on_ended = [&](const Ended& e) { ended = e; },
        });
    });
    auto run_until = [&](auto done) {
        return testing::wait_until([&] { return testing::iterate(ctx), done(); }, 10s, 1ms);
    };
    ASSERT_TRUE(run_until([&] { return client != nullptr; }));
    ASSERT_TRUE(central.next_of(CentralStandin::Event::Connected));

    central.send_raw(ws_fragmented(kText, bytes(16384, 'a'), 1000));
    central.send_raw(ws_fragmented(kText, bytes(16385, 'b'), 1000));
    central.send_raw(ws_fragmented(kText, bytes(200000, 'c'), 1000));
    central.send("after");
    ASSERT_TRUE(run_until([&] { return texts.size() == 2; }));
    EXPECT_EQ(texts[0], bytes(16384, 'a'));
    EXPECT_EQ(texts[1], "after");
    EXPECT_FALSE(ended);
    ASSERT_TRUE(client->send_text("still open"));
    auto got = central.next_of(CentralStandin::Event::Text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "still open");

    client.reset();
    attempt.reset();
    for (int i = 0; i < 100 && g_main_context_iteration(ctx, FALSE); ++i) {}
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

// A source of the context that the test wakes: it is ready on the context's
// next turn, and runs the function then.
class Probe {
public:
    Probe(GMainContext* ctx, int priority, std::function<void()> on_run) : on_run_(std::move(on_run)) {
        static GSourceFuncs funcs = {nullptr,
                                     nullptr,
                                     [](GSource* s, GSourceFunc callback, gpointer data) -> gboolean {
                                         g_source_set_ready_time(s, -1);
                                         return callback(data);
                                     },
                                     nullptr,
                                     nullptr,
                                     nullptr};
        source_ = g_source_new(&funcs, sizeof(GSource));
        g_source_set_callback(
            source_,
            [](gpointer p) -> gboolean {
                static_cast<Probe*>(p)->on_run_();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        g_source_set_priority(source_, priority);
        g_source_attach(source_, ctx);
    }
    ~Probe() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    Probe(const Probe&) = delete;
    void wake() { g_source_set_ready_time(source_, 0); }

private:
    GSource* source_;
    std::function<void()> on_run_;
};

struct FloodCase {
    const char* name;
    std::string unit;       // sent again and again
    std::string delivered;  // what the client gets of each
};

// Over TLS with this certificate and key.
using Pem = std::pair<std::filesystem::path, std::filesystem::path>;

// The server writes about 4 MiB of the case's frames in one go while the
// client reads: every message arrives, and between two runs of a source of
// the priority the client gets no more than two turns' worth.
void flood_one(const FloodCase& c, int priority, const Pem* pem) {
    CentralStandin::Options co{.then = Act{Act::Nothing}};
    if (pem) {
        co.cert_file = pem->first;
        co.key_file = pem->second;
    }
    CentralStandin central(co);
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    std::unique_ptr<AsyncClient> client;
    std::size_t got = 0, since = 0, most = 0, runs = 0, wrong = 0;
    bool done = false;
    {
        Probe probe(ctx, priority, [&] {
            most = std::max(most, since);
            since = 0;
            ++runs;
        });
        AsyncOptions o;
        o.max_message = 16384;
        GTlsDatabase* db = pem ? g_tls_file_database_new(pem->first.c_str(), nullptr) : nullptr;
        o.tls_database = db;
        std::string u = (pem ? "wss" : "ws") + url(central).substr(2);
        auto attempt = AsyncClient::connect(u, o, [&](auto r) {
            ASSERT_TRUE(r) << r.error();
            client = std::move(*r);
            client->set_events({
                .on_text =
                    [&](std::string t) {
                        if (std::string_view(t) == "end") {
                            done = true;
                            return;
                        }
                        if (t != c.delivered) ++wrong;
                        ++got;
                        ++since;
                        probe.wake();
                    },
                .on_binary = nullptr,
                .on_ended = nullptr,
            });
        });
        auto run_until = [&](auto cond) {
            return testing::wait_until([&] { return testing::iterate(ctx), cond(); }, 30s, 1ms);
        };
        if (run_until([&] { return client != nullptr; }) && central.next_of(CentralStandin::Event::Connected)) {
            const std::size_t count = (4u << 20) / c.unit.size();
            std::string flood;
            for (std::size_t i = 0; i < count; ++i) flood += c.unit;
            central.send_raw(flood + ws_frame(kText, true, "end"));
            EXPECT_TRUE(run_until([&] { return done; }));
            EXPECT_EQ(got, count);
            EXPECT_EQ(wrong, 0u);
            EXPECT_LE(most * c.unit.size(), 2 * kTurnShare + c.unit.size())
                << most << " messages between two runs of the other source, which ran " << runs << " times";
        } else {
            ADD_FAILURE() << "no connection";
        }
        client.reset();
        attempt.reset();
        if (db) g_object_unref(db);
    }
    for (int i = 0; i < 100 && g_main_context_iteration(ctx, FALSE); ++i) {}
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

// The server sends without a pause, faster than the client takes it: between
// two runs of any other source of the client's context, whatever its
// priority, the connection reads no more than its share of two turns, over
// TLS as well (where a turn can end inside a record). Large messages, those
// at the bound included, still arrive whole.
TEST(GatedClients, AServerThatKeepsSendingLeavesTheContextTurnsForItsOtherSources) {
    const std::string small = R"({"t":"vol_ice","pc":"nobody","c":{"candidate":"c"}})";
    const FloodCase cases[] = {
        {"small texts", ws_frame(kText, true, small), small},
        {"texts at the bound", ws_frame(kText, true, bytes(16384, 'a')), bytes(16384, 'a')},
        {"texts over the bound, each before a small one",
         ws_frame(kText, true, bytes(20000, 'b')) + ws_frame(kText, true, small), small},
    };
    testing::TempDir dir("quarnel-gate-tls");
    auto pem = testing::make_test_certificate(dir.path());
    ASSERT_TRUE(pem) << "openssl is needed to make a test certificate";
    for (bool tls : {false, true}) {
        for (int priority : {G_PRIORITY_DEFAULT, G_PRIORITY_DEFAULT_IDLE}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (tls ? ", over TLS" : "") +
                             (priority == G_PRIORITY_DEFAULT ? ", a source of default priority" : ", an idle source"));
                flood_one(c, priority, tls ? &*pem : nullptr);
            }
        }
    }
}

ws::Options quiet(std::size_t max_message) {
    ws::Options o;
    o.keepalive = std::chrono::seconds(0);
    o.max_message = max_message;
    return o;
}

// The blocking client reads one message at a time: what follows a message
// (here a fault that ends the connection) is not read before the client asks
// for the next one, so an answer to the first still goes out.
TEST(GatedClients, TheBlockingClientReadsOneMessageAtATime) {
    CentralStandin central({.then = Act{Act::Nothing}});
    auto client = ws::Client::connect(url(central), quiet(16384));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(central.next_of(CentralStandin::Event::Connected));

    central.send_raw(ws_fragmented(kText, bytes(100000, 'z'), 4096) + ws_fragmented(kText, "first", 2) +
                     ws_frame(kText, true, "second") + ws_frame(kText, true, "\xff\xfe"));
    for (const char* want : {"first", "second"}) {
        auto m = (*client)->read();
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->text, want);
        ASSERT_TRUE((*client)->send_text(std::string("answer to ") + want));
        auto answer = central.next_of(CentralStandin::Event::Text);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->text, std::string("answer to ") + want);
    }
    auto fault = (*client)->read();
    if (fault) {
        // libsoup answers invalid text with a close frame of its own; the
        // stand-in's answer to it is what the client reads.
        EXPECT_EQ(fault->kind, ws::Message::Kind::Close);
    }
    EXPECT_FALSE((*client)->send_text("late"));
}

}  // namespace
}  // namespace quarnel::ws
