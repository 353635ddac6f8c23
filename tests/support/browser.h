// The other player of the relay tests: Debian's chromium, driven through
// tests/browser/player.mjs (Node and playwright-core), showing the player
// page in one or more tabs. Commands go to a page as JSON lines; what the
// pages report comes back as JSON values, read on a thread of this class.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnel::testing {

// How many times longer than usual a wait for the browser or the WebRTC
// stack may last: QUARNEL_TEST_PATIENCE, a whole number (1 when unset). The
// sanitizer runs set it: under ThreadSanitizer every library that GStreamer's
// SRTP loads or unloads (its crypto library, NSS, does so while a connection
// is set up) costs a walk of every loaded module, and with several tests side
// by side a connection's set-up then takes many seconds.
int patience();
template <typename Duration>
Duration patient(Duration d) {
    return d * patience();
}

class BrowserPlayer {
public:
    // Why the browser cannot run here (no chromium, no node, the
    // playwright-core folder not installed), or none.
    static std::optional<std::string> unavailable();

    // Starts chromium with `pages` tabs and waits until they are loaded;
    // standard error goes to `log` (page console lines included).
    explicit BrowserPlayer(const std::filesystem::path& log, int pages = 1);
    ~BrowserPlayer();  // quits the browser, killing it when it hangs
    BrowserPlayer(const BrowserPlayer&) = delete;

    bool ready() const { return ready_; }
    // How long the browser took to load its pages.
    std::chrono::duration<double> ready_after() const { return ready_after_; }
    void send(nlohmann::json command, int page = 0);
    // Closes the tab abruptly (nothing of the page runs).
    void close_page(int page);

    // The next report that satisfies the condition (reports before it are
    // dropped); none at the deadline.
    std::optional<nlohmann::json> next(const std::function<bool(const nlohmann::json&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every report that has come in, taken out.
    std::vector<nlohmann::json> take_all();
    // The next report of a kind ("t"), of one page.
    std::optional<nlohmann::json> next(const std::string& type, int page = 0,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void read_loop();

    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> reports_;
    bool eof_ = false;
    bool ready_ = false;
    std::chrono::duration<double> ready_after_{};
};

}  // namespace quarnel::testing
