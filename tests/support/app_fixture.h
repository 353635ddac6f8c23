// Test support for code that takes an application handle: a handle without
// an event loop (every post fails and says so) and the log captured in a
// file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "shell/state.h"
#include "support/process.h"

namespace quarnel::testing {

// Captures the log in a file for the life of the value.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    void clear() const;
    // The lines without their date and time.
    std::vector<std::string> lines() const;
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    TempDir dir_;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string log_text() const { return log_->text(); }
    std::vector<std::string> log_lines() const { return log_->lines(); }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return log_->wait_for(text, timeout);
    }
    void clear_log() const { log_->clear(); }
    state::AppState& st() const { return state::of(*app); }

    // Makes the handle anew with an event loop that the test turns itself
    // (iterate_until): posted work and timers run then.
    void with_loop();
    // Turns the default main context until the condition holds; false at the
    // deadline.
    static bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<platform::App> app;
};

}  // namespace quarnel::testing
