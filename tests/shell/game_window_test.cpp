// The game window's delayed steps with a real (hidden) window: the timers
// run on the event loop that the test turns. The fullscreen command on a shown
// window under the display's window manager (openbox grants fullscreen to a
// normal window and refuses it to a utility window).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "config/config.h"
#include "platform/app.h"
#include "platform/webkit_harness.h"
#include "shell/bridge.h"
#include "shell/game.h"
#include "shell/state.h"

namespace quarnel::game {
namespace {

using namespace std::chrono_literals;

class GameWindowTimers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(testing::init_gui()) << "these tests need a display"; }

    void SetUp() override {
        platform::Builder b;
        b.info = config::context().app_info();
        b.state = std::make_shared<state::AppState>();
        app_ = platform::App::for_tests(std::move(b), {}, platform::App::TestLoop::Iterated);
        platform::WindowOptions o;
        o.label = "game";
        o.visible = false;
        auto w = app_->create_window(o);
        ASSERT_TRUE(w) << w.error();
        window_ = *w;
        set_timings({45s, 40ms});
    }
    void TearDown() override {
        set_timings({});
        app_.reset();
    }

    bool fullscreen() const { return window_->is_fullscreen().value_or(false); }

    std::unique_ptr<platform::App> app_;
    platform::Window* window_ = nullptr;
};

// A site navigation counts up; only the follow-up of the latest one leaves
// fullscreen, and only after the settle time.
TEST_F(GameWindowTimers, FullscreenFollowUpOnlyForTheLatestNavigation) {
    ASSERT_TRUE(window_->set_fullscreen(true));
    state::of(*app_).nav_generation.store(5);
    sync_fullscreen_for(*app_, 4);
    testing::run_for(120ms);
    EXPECT_TRUE(fullscreen()) << "a stale follow-up left fullscreen";

    sync_fullscreen_for(*app_, 5);
    testing::run_for(10ms);
    EXPECT_TRUE(fullscreen()) << "left before the settle time";
    EXPECT_TRUE(testing::run_until([&] { return !fullscreen(); }, 2s));
}

// Work still pending when the handle goes is dropped with it, not run later
// against a handle that is gone.
TEST_F(GameWindowTimers, PendingStepsGoWithTheHandle) {
    ASSERT_TRUE(window_->set_fullscreen(true));
    state::of(*app_).nav_generation.store(1);
    sync_fullscreen_for(*app_, 1);
    bool ran = false;
    ASSERT_TRUE(app_->post_delayed(20ms, [&] { ran = true; }));
    app_.reset();
    testing::run_for(120ms);
    EXPECT_FALSE(ran);
}

TEST_F(GameWindowTimers, ACancelledTimerNeverRuns) {
    bool ran = false;
    auto timer = app_->post_delayed(20ms, [&] { ran = true; });
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->pending());
    timer->cancel();
    EXPECT_FALSE(timer->pending());
    testing::run_for(80ms);
    EXPECT_FALSE(ran);

    auto later = app_->post_delayed(10ms, [&] { ran = true; });
    ASSERT_TRUE(later);
    EXPECT_TRUE(testing::run_until([&] { return ran; }, 1s));
    EXPECT_FALSE(later->pending());
    later->cancel();  // after it ran: nothing
}

// The page's fullscreen command, steps of one case in a row. Steps in a row
// without a wait run in one turn of the loop, before the window manager's
// answer can arrive: what the window reports then is what it was asked.
class GameWindowFullscreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(testing::init_gui()) << "these tests need a display"; }

    void SetUp() override {
        platform::Builder b;
        b.info = config::context().app_info();
        b.state = std::make_shared<state::AppState>();
        app_ = platform::App::for_tests(std::move(b), {}, platform::App::TestLoop::Iterated);
    }
    void TearDown() override { app_.reset(); }

    // Shows the window "game" and waits until the window manager has it.
    platform::Window* show(bool utility) {
        platform::WindowOptions o;
        o.label = "game";
        o.width = 400;
        o.height = 300;
        o.visible = false;
        auto w = app_->create_window(o);
        if (!w) return nullptr;
        if (utility) gtk_window_set_type_hint((*w)->gtk(), GDK_WINDOW_TYPE_HINT_UTILITY);
        (*w)->show();
        bool managed = testing::run_until(
            [&] {
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET((*w)->gtk()));
                return gdk && gtk_widget_get_mapped(GTK_WIDGET((*w)->gtk())) &&
                       !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
            },
            10s);
        return managed ? *w : nullptr;
    }
    // The state the window manager has confirmed.
    static bool confirmed(platform::Window* w) {
        return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w->gtk()))) & GDK_WINDOW_STATE_FULLSCREEN;
    }

    std::unique_ptr<platform::App> app_;
};

TEST_F(GameWindowFullscreen, ToggleActsOnTheLastRequestUntilConfirmedOrRefused) {
    enum Step {
        Toggle,
        On,
        Off,
        Confirmed,    // the loop turns until the manager has confirmed the expected state
        OutsideOff,   // the window leaves fullscreen without the command (the manager's own key)
        RefusalWait,  // the loop turns past the time a confirmation may take
    };
    struct Case {
        const char* name;
        bool utility;
        std::vector<std::pair<Step, bool>> steps;  // the step and the state the window reports after it
    } cases[] = {
        {"two toggles before the manager answers the first",
         false,
         {{Toggle, true},
          {Toggle, false},
          {Confirmed, false},
          {On, true},
          {Toggle, false},
          {Toggle, true},
          {Confirmed, true},
          {Toggle, false},
          {Confirmed, false}}},
        {"a change the client did not ask for counts once the manager made it",
         false,
         {{On, true}, {Confirmed, true}, {OutsideOff, false}, {Toggle, true}, {Confirmed, true}}},
        {"a refused change falls back to the state the manager keeps",
         true,
         {{On, true}, {RefusalWait, false}, {Toggle, true}, {Toggle, false}, {Off, false}, {RefusalWait, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* w = show(c.utility);
        ASSERT_TRUE(w) << "the window manager did not take the window on";
        int i = 0;
        for (const auto& [step, want] : c.steps) {
            SCOPED_TRACE("step " + std::to_string(i++));
            switch (step) {
                case Toggle: bridge::handle_command(*app_, *Url::parse("vexacmd://app/fullscreen")); break;
                case On: bridge::handle_command(*app_, *Url::parse("vexacmd://app/fullscreen?mode=on")); break;
                case Off: bridge::handle_command(*app_, *Url::parse("vexacmd://app/fullscreen?mode=off")); break;
                case Confirmed:
                    ASSERT_TRUE(testing::run_until([&] { return confirmed(w) == want; }, 10s))
                        << "no confirmation: is a window manager on the display (tools/with-display.sh)?";
                    break;
                case OutsideOff:
                    gtk_window_unfullscreen(w->gtk());
                    ASSERT_TRUE(testing::run_until([&] { return !confirmed(w); }, 10s));
                    break;
                case RefusalWait:
                    testing::run_for(platform::Window::kFullscreenConfirmWait + 200ms);
                    EXPECT_FALSE(confirmed(w));
                    break;
            }
            EXPECT_EQ(w->is_fullscreen().value_or(!want), want);
        }
        gtk_widget_destroy(GTK_WIDGET(w->gtk()));
        testing::run_for(20ms);
    }
}

}  // namespace
}  // namespace quarnel::game
