// The tray's texts for each state of the Steam link and the relay, and its
// Quit.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "platform/app.h"
#include "relay/mod.h"
#include "shell/tray.h"
#include "steam/steam.h"

namespace quarnel::tray {
namespace {

TEST(TrayLines, SteamLine) {
    struct Case {
        bool running, ready, quitting;
        const char* line;
    } cases[] = {
        {false, false, false, "Steam: not paired"}, {false, true, false, "Steam: not paired"},
        {true, true, true, "Steam: not paired"},    {true, false, true, "Steam: not paired"},
        {true, true, false, "Steam: connected"},    {true, false, false, "Steam: connecting\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(steam_line(c.running, c.ready, c.quitting), c.line) << c.running << c.ready << c.quitting;
}

TEST(TrayLines, RelayLine) {
    struct Case {
        bool allowed, connected, accepting;
        std::uint64_t sessions;
        const char* line;
    } cases[] = {
        {false, true, true, 3, "Relaying: off"},
        {true, false, true, 2, "Relaying: connecting\u2026"},
        {true, true, true, 0, "Relaying: on (idle)"},
        {true, true, true, 1, "Relaying: on (1 player)"},
        {true, true, true, 2, "Relaying: on (2 players)"},
        {true, true, true, 4, "Relaying: on (4 players)"},
        {true, true, false, 1, "Relaying: paused (1 finishing)"},
        {true, true, false, 3, "Relaying: paused (3 finishing)"},
        {true, true, false, 0, "Relaying: paused while the game is open"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_line(c.allowed, c.connected, c.accepting, c.sessions), c.line)
            << c.allowed << c.connected << c.accepting << c.sessions;
}

TEST(TrayLines, Tooltip) {
    EXPECT_EQ(tooltip(true), "Quarnel \u2014 Steam ready");
    EXPECT_EQ(tooltip(false), "Quarnel");
}

// Quit ends residency and tells the relay agent to stop before it asks for
// the exit, which the run-event handler then lets go ahead.
TEST(TrayQuit, StopsTheRelayBeforeItAsksForTheExit) {
    auto [stop, stopped] = watch::make<bool>(false);
    {
        std::lock_guard l(relay::R.stop_mutex);
        relay::R.stop = std::move(stop);
    }
    relay::R.allowed.store(true);
    steam::STEAM.running.store(true);
    struct Seen {
        int requests = 0;
        std::optional<int> code;
        bool stop_sent = false;
        bool resident = true;
    } seen;
    auto app =
        platform::App::for_tests({}, {}, platform::App::TestLoop::None, [&](platform::App&, platform::RunEvent& event) {
            if (event.kind != platform::RunEventKind::ExitRequested) return;
            ++seen.requests;
            seen.code = event.request->code;
            seen.stop_sent = stopped.value() || stopped.sender_gone();
            seen.resident = relay::any_resident();
        });
    quit(*app);
    EXPECT_EQ(seen.requests, 1);
    EXPECT_EQ(seen.code, 0);
    EXPECT_TRUE(seen.stop_sent) << "the exit was asked for before the relay's stop signal";
    EXPECT_FALSE(seen.resident);
    EXPECT_TRUE(relay::R.quitting.load());
    EXPECT_TRUE(steam::STEAM.quitting.load());
}

}  // namespace
}  // namespace quarnel::tray
