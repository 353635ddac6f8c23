#include "support/app_fixture.h"

#include <glib.h>
#include "app/lib.h"

#include <thread>

#include "base/log.h"
#include "config/config.h"

namespace quarnel::testing {

LogCapture::LogCapture() : dir_("quarnel-log") {
    log::Config cfg;
    cfg.to_stdout = false;
    cfg.file = dir_.path() / "test.log";
    if (auto r = log::init(cfg); !r) ADD_FAILURE() << r.error();
}

LogCapture::~LogCapture() { log::reset(); }

std::string LogCapture::text() const { return read_file(dir_.path() / "test.log"); }

void LogCapture::clear() const { std::filesystem::resize_file(dir_.path() / "test.log", 0); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        std::string line = all.substr(start, end - start);
        // "[2026-12-16][04:48:05]" is 22 bytes.
        out.push_back(line.size() > 22 ? line.substr(22) : line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool LogCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return text().find(needle) != std::string::npos; }, timeout, 5ms);
}

void AppTest::SetUp() {
    install_upcalls();
    log_ = std::make_unique<LogCapture>();
    platform::Builder b;
    b.info = config::context().app_info();
    b.state = std::make_shared<state::AppState>();
    app = platform::App::for_tests(std::move(b));
}

void AppTest::with_loop() {
    app.reset();
    platform::Builder b;
    b.info = config::context().app_info();
    b.state = std::make_shared<state::AppState>();
    app = platform::App::for_tests(std::move(b), {}, platform::App::TestLoop::Iterated);
}

bool AppTest::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void AppTest::TearDown() {
    app.reset();
    log_.reset();
}

}  // namespace quarnel::testing
