// The game window's delayed steps with a real (hidden) window: the timers
// run on the event loop that the test turns.
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/app.h"
#include "platform/webkit_harness.h"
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

}  // namespace
}  // namespace quarnel::game
