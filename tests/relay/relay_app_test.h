// An application handle whose configuration folder, and with it
// relay-agent.token, lies in a temporary home of the test's own.
#pragma once

#include <memory>

#include "relay/mod.h"
#include "support/app_fixture.h"

namespace quarnel::relay {

class RelayAppTest : public testing::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        home_ = std::make_unique<testing::TempDir>();
        env_ = std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", home_->path().string());
        R.token_path = *app->config_dir() / "relay-agent.token";
    }
    void TearDown() override {
        AppTest::TearDown();
        env_.reset();
        home_.reset();
    }

private:
    std::unique_ptr<testing::TempDir> home_;
    std::unique_ptr<testing::ScopedEnv> env_;
};

}  // namespace quarnel::relay
