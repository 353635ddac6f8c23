// The tray's rule end to end: while the client runs, the user has a way
// back to it, a window of the client on screen or a tray host holding the
// icon with its whole menu. Each row of the table walks the real client
// through a situation: a stand-in tray host present from the start, coming
// late, leaving and coming back; the client resident through the relay or
// the Steam link (connecting or ready), or no longer; the game window
// visible, hidden, closed or never built; a consent page that never loads.
// After every step the screen and the host are read, and a watch that reads
// both all along fails the row when neither holds for longer than the
// client's own wait, with room for a loaded machine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/central_standin.h"
#include "support/needs.h"
#include "support/process.h"
#include "support/site.h"
#include "support/tray_host.h"

namespace quarnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Entry = TrayHost::MenuEntry;

// The client shows a window after 6 s without a way back.
constexpr auto kGrace = 14s;
constexpr const char* kDenied = R"({"version":"1.41.1+4","allowed":false,"at":5,"text_rev":2})";
constexpr const char* kAllowed = R"({"version":"1.41.1+4","allowed":true,"at":5,"text_rev":2})";
constexpr const char* kConsentTitle = "Quarnel \u2014 help other players connect";

enum class Resident { No, Relay, SteamConnecting, SteamReady };

enum class Do {
    HostUp,        // a tray host comes onto the bus (at `after` since the start, when given)
    HostDown,      // the tray host goes
    IconWhole,     // the host holds the icon with its whole menu
    MenuSays,      // ... and one of its entries reads `text`
    GameShown,     // the game window is on screen
    CloseGame,     // the user closes the game window
    GameHidden,    // the game window is in the tray, and the client runs on
    CloseSplash,   // the user closes the splash
    WindowShown,   // a window of the client is on screen
    Open,          // "Open Quarnel" in the menu brings a window on screen
    Untick,        // the relay switch in the menu
    Refuse,        // the central service refuses the Steam link's pairing
    Quit,          // "Quit" in the menu ends the client with status 0
    Ends,          // the client ends by itself with status 0
    Consent,       // the consent window comes on screen, or the client ends; closed, it ends the client
    ConsentShown,  // the consent window is on screen
    ActivateGame,  // the user clicks the game window in a task bar
    Fullscreen,    // the page switches the game window's fullscreen: the focus stays with the game
    Wait,          // time passes (the watch goes on)
};

struct Step {
    Do what;
    std::string text = "";
    std::chrono::milliseconds after{0};
};

struct Row {
    const char* name;
    Resident resident;
    bool host_at_start;
    const char* record;  // the consent record, none when null
    std::vector<std::string> site;
    std::vector<Step> steps;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> labels(const std::vector<Entry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.type == "separator" ? "--" : e.label);
    return out;
}

// The seven entries, with the texts and the working ones enabled.
bool whole(const std::vector<Entry>& m) {
    if (m.size() != 7) return false;
    auto l = labels(m);
    return l[0].starts_with("Steam: ") && l[1].starts_with("Relaying: ") &&
           l[2] == "Help other players connect (relay)" && l[3] == "--" && l[4] == "Open Quarnel" && l[5] == "--" &&
           l[6] == "Quit" && m[2].enabled && m[4].enabled && m[6].enabled;
}

class TrayRule : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) QUARNEL_CANNOT_RUN("needs a display (run under tools/with-display.sh)");
    }
    void TearDown() override {
        stop_.store(true);
        if (watch_.joinable()) watch_.join();
        client.reset();
        std::lock_guard l(host_mutex_);
        host_.reset();
    }

    void start(const Row& row) {
        std::string origin;
        if (row.resident == Resident::SteamConnecting || row.resident == Resident::SteamReady) {
            CentralStandin::Options o;
            o.then = Act{row.resident == Resident::SteamReady ? Act::Ready : Act::Nothing};
            o.site = true;
            central = std::make_unique<CentralStandin>(std::move(o));
            origin = central->origin();
            h.unset_env("VEXA_KELTRIM");  // the keltrim beside the client
            h.set_env("KELTRIM_FAKE_STEAM", "1");
            h.set_env("TMPDIR", h.home().string());
            write_file(h.config_dir() / "keltrim.token", "stored-rule-token");
            ::chmod((h.config_dir() / "keltrim.token").c_str(), 0600);
        } else {
            h.set_env("VEXA_KELTRIM", (h.home() / "no-keltrim").string());
            site = std::make_unique<Site>(QUARNEL_SITE, h.home(), row.site);
            origin = site->origin();
        }
        if (row.record) write_file(h.config_dir() / "relay-consent.json", row.record);
        // The page's own switches only: the client leaves fullscreen a
        // moment after a page that is not the play page loads, and a switch
        // the page made within that moment was undone before the window
        // manager had shown it.
        if (std::ranges::any_of(row.steps, [](const Step& s) { return s.what == Do::Fullscreen; }))
            h.set_env("VEXA_NO_AUTO_FULLSCREEN", "1");
        h.set_env("VEXA_ORIGIN", origin);
        if (row.host_at_start) host_up();
        client = h.launch();
        started_ = Clock::now();
        watch_ = std::thread([this] { watch(); });
    }

    void host_up() {
        std::lock_guard l(host_mutex_);
        host_ = std::make_unique<TrayHost>(h.bus_address());
    }
    void host_down() {
        std::lock_guard l(host_mutex_);
        host_.reset();
    }
    // The menu of the icon the host holds, when it is whole.
    std::optional<std::vector<Entry>> held_menu() const {
        std::lock_guard l(host_mutex_);
        if (!host_) return std::nullopt;
        auto items = host_->items();
        if (items.empty()) return std::nullopt;
        auto m = host_->menu(items.back());
        if (!m || !whole(*m)) return std::nullopt;
        return m;
    }
    // Clicks the entry with that text in the menu as it is now.
    bool click(const std::string& label) const {
        std::lock_guard l(host_mutex_);
        if (!host_ || host_->items().empty()) return false;
        auto item = host_->items().back();
        auto m = host_->menu(item);
        if (!m) return false;
        for (const auto& e : *m)
            if (e.label == label) return host_->click(item, e.id);
        return false;
    }
    std::string menu_text() const {
        std::lock_guard l(host_mutex_);
        if (!host_) return "no tray host";
        auto items = host_->items();
        if (items.empty()) return "no icon in the tray";
        auto m = host_->menu(items.back());
        if (!m) return "no menu";
        std::string out;
        for (const auto& s : labels(*m)) out += "[" + s + "] ";
        return out;
    }

    std::string windows() const {
        Process list({XWIN, "list", std::to_string(client->pid())}, h.env(), h.home(), "xwin");
        list.wait(5s);
        return list.out();
    }
    bool any_window_shown() const { return windows().find(" mapped ") != std::string::npos; }
    // The state of the client's window of that size ("mapped", "unmapped"),
    // "" when it has none.
    std::string window_of(const std::string& size) const {
        for (const auto& line : lines_with(windows(), " " + size + " "))
            return line.find(" unmapped ") != std::string::npos ? "unmapped" : "mapped";
        return "";
    }
    std::string game_window() const {
        std::string w = windows();
        if (w.find(" mapped 1600x1000 Quarnel\n") != std::string::npos) return "mapped";
        return window_of("1280x720");
    }
    bool consent_shown() const {
        for (const auto& line : lines_with(windows(), kConsentTitle))
            if (line.find(" mapped ") != std::string::npos) return true;
        return false;
    }
    bool close_window(const std::string& title, const std::string& size = "") const {
        std::vector<std::string> argv{XWIN, "close", std::to_string(client->pid()), title};
        if (!size.empty()) argv.push_back(size);
        Process close(argv, h.env(), h.home(), "xwin-close");
        return close.wait(5s) == 0;
    }
    // The client's windows as the window manager stacks them, bottom first,
    // and the title of the one with the focus.
    std::pair<std::vector<std::string>, std::string> stacking() const {
        Process stack({XWIN, "stack", std::to_string(client->pid())}, h.env(), h.home(), "xwin-stack");
        stack.wait(5s);
        std::vector<std::string> titles;
        std::string active;
        std::map<std::string, std::string> title_of;
        std::istringstream lines(stack.out());
        for (std::string line; std::getline(lines, line);) {
            auto blank = line.find(' ');
            if (blank == std::string::npos) continue;
            std::string first = line.substr(0, blank), rest = line.substr(blank + 1);
            if (first == "active") {
                active = title_of.contains(rest) ? title_of[rest] : rest;
            } else {
                title_of[first] = rest;
                titles.push_back(rest);
            }
        }
        return {titles, active};
    }
    // The game has the focus, and the consent window lies above it.
    static bool game_focused_under_the_question(const std::pair<std::vector<std::string>, std::string>& stack) {
        const auto& [titles, active] = stack;
        auto game = std::ranges::find(titles, "Quarnel"), consent = std::ranges::find(titles, kConsentTitle);
        return active == "Quarnel" && game != titles.end() && consent != titles.end() && consent > game;
    }

    // Reads the screen and the host all along; the first stretch without
    // either for longer than kGrace is kept. Until a way back has been seen
    // once the client is starting (a loaded machine takes its time).
    void watch() {
        auto last_ok = Clock::now();
        bool seen = false;
        while (!stop_.load()) {
            bool window = any_window_shown();
            bool held = !window && held_menu().has_value();
            auto now = Clock::now();
            if (window || held) {
                last_ok = now;
                seen = true;
            } else if ((seen || now - started_ > 60s) && now - last_ok > kGrace && !stop_.load()) {
                std::lock_guard l(violation_mutex_);
                if (violation_.empty())
                    violation_ =
                        "no window on screen and no whole menu in the tray for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last_ok).count()) +
                        " s (at " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()) +
                        " s); windows:\n" + windows() + "tray: " + menu_text();
            }
            std::this_thread::sleep_for(250ms);
        }
    }
    std::string violation() const {
        std::lock_guard l(violation_mutex_);
        return violation_;
    }
    // The client is ending as it should: the watch stops.
    void ending() { stop_.store(true); }

    void run(const Step& s);

    ClientHarness h;
    std::unique_ptr<Site> site;
    std::unique_ptr<CentralStandin> central;
    std::unique_ptr<Process> client;

private:
    mutable std::mutex host_mutex_;
    std::unique_ptr<TrayHost> host_;
    Clock::time_point started_;
    std::thread watch_;
    std::atomic<bool> stop_{false};
    mutable std::mutex violation_mutex_;
    std::string violation_;
};

void TrayRule::run(const Step& s) {
    auto log = [&] { return client->out() + "tray: " + menu_text() + "\nwindows:\n" + windows(); };
    switch (s.what) {
        case Do::HostUp:
            if (s.after > 0ms) std::this_thread::sleep_until(started_ + s.after);
            host_up();
            break;
        case Do::HostDown: host_down(); break;
        case Do::IconWhole:
            ASSERT_TRUE(wait_until([&] { return held_menu().has_value(); }, 30s, 100ms)) << log();
            break;
        case Do::MenuSays:
            ASSERT_TRUE(wait_until(
                [&] {
                    auto m = held_menu();
                    return m && std::ranges::count(labels(*m), s.text) == 1;
                },
                30s, 100ms))
                << s.text << "\n"
                << log();
            break;
        case Do::GameShown:
            ASSERT_TRUE(wait_until([&] { return game_window() == "mapped"; }, 45s, 100ms)) << log();
            break;
        case Do::CloseGame:
            // (A listing taken while another window goes can miss one.)
            ASSERT_TRUE(wait_until([&] { return game_window() == "mapped"; }, 10s, 100ms)) << log();
            ASSERT_TRUE(close_window("Quarnel", "1280x720")) << log();
            break;
        case Do::GameHidden:
            ASSERT_TRUE(wait_until([&] { return game_window() == "unmapped"; }, 30s, 100ms)) << log();
            ASSERT_TRUE(client->running()) << log();
            break;
        case Do::CloseSplash:
            ASSERT_TRUE(wait_until([&] { return window_of("620x380") == "mapped"; }, 30s, 100ms)) << log();
            ASSERT_TRUE(close_window("Quarnel", "620x380")) << log();
            ASSERT_TRUE(wait_until([&] { return window_of("620x380").empty(); }, 30s, 100ms)) << log();
            break;
        case Do::WindowShown:
            ASSERT_TRUE(wait_until([&] { return any_window_shown(); }, kGrace + 5s, 100ms)) << log();
            break;
        case Do::Open:
            ASSERT_TRUE(click("Open Quarnel")) << log();
            ASSERT_TRUE(wait_until([&] { return any_window_shown(); }, 30s, 100ms)) << log();
            break;
        case Do::Untick: ASSERT_TRUE(click("Help other players connect (relay)")) << log(); break;
        case Do::Refuse:
            central->close(4001);
            ASSERT_TRUE(client->wait_for_output("keltrim: pairing rejected - clearing the stored token\n", 30s))
                << log();
            break;
        case Do::Quit: {
            ASSERT_TRUE(click("Quit")) << log();
            auto status = client->wait(20s);
            ending();
            ASSERT_EQ(status, 0) << log();
            break;
        }
        case Do::Ends: {
            auto status = client->wait(20s);
            ending();
            ASSERT_EQ(status, 0) << log();
            break;
        }
        case Do::Consent: {
            ASSERT_TRUE(wait_until([&] { return consent_shown() || !client->running(); }, kGrace + 5s, 100ms)) << log();
            if (client->running()) {
                ASSERT_TRUE(close_window(kConsentTitle)) << log();
            }
            auto status = client->wait(20s);
            ending();
            ASSERT_EQ(status, 0) << log();
            // The page never loaded: the question was never asked.
            EXPECT_FALSE(std::filesystem::exists(h.config_dir() / "relay-consent.json")) << log();
            break;
        }
        case Do::ConsentShown: ASSERT_TRUE(wait_until([&] { return consent_shown(); }, 30s, 100ms)) << log(); break;
        case Do::ActivateGame: {
            Process a({XWIN, "activate", std::to_string(client->pid()), "Quarnel"}, h.env(), h.home(), "xwin-act");
            ASSERT_EQ(a.wait(5s), 0) << log();
            ASSERT_TRUE(wait_until([&] { return game_focused_under_the_question(stacking()); }, 10s, 100ms)) << log();
            break;
        }
        case Do::Fullscreen: {
            bool was = windows().find(" mapped 1600x1000 Quarnel\n") != std::string::npos;
            site->proc().kill(SIGUSR1);
            ASSERT_TRUE(
                wait_until([&] { return (windows().find(" mapped 1600x1000 Quarnel\n") != std::string::npos) != was; },
                           30s, 100ms))
                << log();
            // The window manager has confirmed the switch; the client hears
            // of it a moment later.
            auto until = Clock::now() + 1500ms;
            while (Clock::now() < until) {
                auto stack = stacking();
                ASSERT_TRUE(game_focused_under_the_question(stack)) << "focus on " << stack.second << "\n" << log();
                std::this_thread::sleep_for(100ms);
            }
            break;
        }
        case Do::Wait: std::this_thread::sleep_for(s.after); break;
    }
}

TEST_P(TrayRule, TheUserAlwaysHasAWayBack) {
    const Row& row = GetParam();
    start(row);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        run(row.steps[i]);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(violation(), "") << client->out();
    }
    // Rows that end with the client running: it still does, with a way back.
    if (client->running()) {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(violation(), "") << client->out();
    }
}

const char* kConsentPage = "/public/desktop/relay-consent.html";
// The game page switches fullscreen at each go-ahead of the test.
const char* kToggleOnGo = "/=await site.visible(); for (;;) { await site.go(); vexaDesktop.toggleFullscreen(); }";

INSTANTIATE_TEST_SUITE_P(
    Rows, TrayRule,
    ::testing::Values(
        Row{"HostFromTheStart",
            Resident::Relay,
            true,
            kAllowed,
            {},
            {{Do::IconWhole},
             {Do::MenuSays, "Relaying: connecting\u2026"},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Wait, "", 3s},
             {Do::Open},
             {Do::GameShown},
             {Do::Quit}}},
        // The icon is built while no host is there; one comes 15 s later,
        // after the menu has changed (a close) its menu must still be whole.
        Row{"HostFifteenSecondsLate",
            Resident::Relay,
            false,
            kAllowed,
            {},
            {{Do::GameShown},
             {Do::HostUp, "", 15s},
             {Do::IconWhole},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Wait, "", 3s},
             {Do::IconWhole},
             {Do::Open},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Quit}}},
        Row{"HostNeverComes", Resident::Relay, false, kAllowed, {}, {{Do::GameShown}, {Do::CloseGame}, {Do::Ends}}},
        Row{"SteamLinkConnecting",
            Resident::SteamConnecting,
            true,
            kDenied,
            {},
            {{Do::MenuSays, "Steam: connecting\u2026"},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Quit}}},
        Row{"SteamLinkReadyHostLeavesAndComesBack",
            Resident::SteamReady,
            true,
            kDenied,
            {},
            {{Do::MenuSays, "Steam: connected"},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::HostDown},
             {Do::GameShown},
             {Do::HostUp},
             {Do::IconWhole},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Open},
             {Do::GameShown},
             {Do::Quit}}},
        Row{"RelayingEndedWhileHiddenThenTheHostLeaves",
            Resident::Relay,
            true,
            kAllowed,
            {},
            {{Do::IconWhole},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Untick},
             {Do::MenuSays, "Relaying: off"},
             {Do::HostDown},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::Ends}}},
        Row{"PairingRefusedWhileHiddenThenTheHostLeaves",
            Resident::SteamConnecting,
            true,
            kDenied,
            {},
            {{Do::IconWhole},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::GameHidden},
             {Do::Refuse},
             {Do::MenuSays, "Steam: not paired"},
             {Do::HostDown},
             {Do::GameShown},
             {Do::CloseGame},
             {Do::Ends}}},
        // The splash never gets its answer from the site.
        Row{"GameWindowNeverBuilt",
            Resident::Relay,
            true,
            kAllowed,
            {"--changelog", "stall"},
            {{Do::IconWhole},
             {Do::CloseSplash},
             {Do::Wait, "", 3s},
             {Do::HostDown},
             {Do::WindowShown},
             {Do::HostUp},
             {Do::IconWhole},
             {Do::Quit}}},
        Row{"ConsentPageStalled",
            Resident::No,
            false,
            nullptr,
            {"--stall", kConsentPage},
            {{Do::GameShown}, {Do::CloseGame}, {Do::Consent}}},
        Row{"ConsentWindowOverTheGameThroughFullscreenSwitches",
            Resident::No,
            false,
            nullptr,
            {"--js", kToggleOnGo},
            {{Do::GameShown}, {Do::ConsentShown}, {Do::ActivateGame}, {Do::Fullscreen}, {Do::Fullscreen}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarnel::testing
