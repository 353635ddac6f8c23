// A relay peer on the real road for the tests and the benchmark: Debian's
// chromium plays the other player (tests/support/browser.h), this rig plays
// the central service (it carries the offer, the answer and the candidates
// between the page and the peer) and runs the peer's main context on the
// calling thread. Meant for a private network namespace
// (tools/netns-run.sh): the peer gathers on 198.51.100.7.
#pragma once

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/mod.h"
#include "relay/peer.h"
#include "support/browser.h"
#include "support/process.h"

namespace quarnel::testing {

using relay::agent::Instant;

// A clock moved by hand, for PeerTiming::now.
extern std::atomic<std::int64_t> fake_ms;
Instant fake_now();
// The same clock, counting how often it is read: a Budget on it reads it
// once a take, so a test sees how many frames the peers have charged.
extern std::atomic<int> budget_reads;
Instant counting_now();

std::string b64(const std::vector<std::uint8_t>& v);
std::vector<std::uint8_t> unb64(const std::string& s);
// GoldSrc-shaped datagrams: a connectionless one with the command byte, a
// sequenced one with the number in its header.
std::vector<std::uint8_t> connectionless(char c, std::size_t size = 16);
std::vector<std::uint8_t> sequenced(std::uint32_t seq, std::size_t size = 40);

class PeerRig {
public:
    // One page per peer; the peers share the session, the counters and the
    // budget.
    explicit PeerRig(int pages = 1);
    ~PeerRig();
    PeerRig(const PeerRig&) = delete;

    void grant(const std::string& id, std::uint16_t port, const std::string& host = "203.0.113.7");

    // The page offers, the peer answers (peer id "pc-<page+1>"); with
    // wait_open, until both channels are open on the page. False on a
    // time-out.
    bool start(nlohmann::json start = {{"t", "start"}}, bool wait_open = true, int page = 0);

    // Runs the context and carries the signalling both ways until the
    // condition holds; false at the deadline. The context sleeps until one
    // of its sources is ready, as under the agent's main loop, so that the
    // peer's traffic is handled when it comes and not on the next poll;
    // what other threads change (the browser's reports, the stand-ins'
    // records) is looked at on a short tick. The default time-out is a
    // patient one; a fixed time to let pass is given as it is.
    template <typename C>
    bool spin(C&& done, std::chrono::milliseconds timeout = patient(std::chrono::milliseconds(20000))) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        Tick tick(ctx_);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(ctx_, TRUE);
            while (g_main_context_iteration(ctx_, FALSE)) {}
            carry();
        }
        return true;
    }

    // What the central service received, of a kind ("t").
    std::vector<nlohmann::json> from_peer(const std::string& t) const;
    // A report of the page of a kind (taken out), or null.
    nlohmann::json take_page(const std::string& t);

    void ctl_send(const nlohmann::json& j, int page = 0);
    void game_send(const std::vector<std::uint8_t>& d, int page = 0);
    void close_peer(int page = 0);
    // Sends "open_exit" and waits for the reply; true when it is "opened".
    bool open_exit(const std::string& id, int page = 0);

    std::string log() const;
    std::uint32_t target_count(const std::string& target);

    BrowserPlayer& browser() { return *browser_; }

    relay::agent::PeerTiming timing;
    // How the peers dial edges and mirror hosts (a test trusts its stand-in
    // edge's certificate here).
    relay::agent::EdgeOptions edge;
    std::shared_ptr<relay::agent::SharedSession> session = std::make_shared<relay::agent::SharedSession>();
    std::shared_ptr<relay::RelayStats> stats = std::make_shared<relay::RelayStats>();
    std::shared_ptr<relay::agent::Budget> budget = std::make_shared<relay::agent::Budget>();

    // Per page.
    struct Page {
        std::vector<nlohmann::json> ctl, reports;
        std::vector<std::vector<std::uint8_t>> game;
        std::vector<std::string> opened, closed;
        std::optional<std::optional<std::string>> ended;  // the peer's end reason
        mailbox::Sender<relay::agent::PeerCmd> cmds;
    };
    std::vector<Page> pages;
    std::vector<nlohmann::json> central;

private:
    // A timer on the context that only wakes it, while it lives.
    class Tick {
    public:
        explicit Tick(GMainContext* ctx);
        ~Tick();
        Tick(const Tick&) = delete;

    private:
        GSource* source_;
    };
    void carry();

    TempDir dir_;
    std::unique_ptr<BrowserPlayer> browser_;
    GMainContext* ctx_ = g_main_context_new();
    mailbox::Sender<std::string> out_tx_;
    mailbox::Receiver<std::string> out_rx_;
    std::size_t sent_ = 0;
};

}  // namespace quarnel::testing
