#include "browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/process.h"

extern char** environ;

namespace quarnel::testing {

namespace {

std::filesystem::path browser_dir() { return QUARNEL_BROWSER_DIR; }

}  // namespace

std::optional<std::string> BrowserPlayer::unavailable() {
    if (access("/usr/bin/chromium", X_OK) != 0) return "no /usr/bin/chromium (apt-get install chromium)";
    if (std::system("command -v node >/dev/null 2>&1") != 0) return "no node on PATH";
    if (!std::filesystem::exists(browser_dir() / "node_modules" / "playwright-core"))
        return "playwright-core is not installed in " + browser_dir().string() + " (npm ci there)";
    return std::nullopt;
}

BrowserPlayer::BrowserPlayer(const std::filesystem::path& log, int pages) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string script = (browser_dir() / "player.mjs").string();
    std::string n = std::to_string(pages);
    std::vector<char*> argv = {const_cast<char*>("node"), script.data(), const_cast<char*>("--pages"), n.data(),
                               nullptr};
    int rc = posix_spawnp(&pid_, "node", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) throw std::runtime_error(std::string("could not start node: ") + std::strerror(rc));
    reader_ = std::thread([this] { read_loop(); });
    auto began = std::chrono::steady_clock::now();
    ready_ = next("__ready", 0, std::chrono::seconds(60)).has_value();
    ready_after_ = std::chrono::steady_clock::now() - began;
}

BrowserPlayer::~BrowserPlayer() {
    if (to_child_ >= 0) {
        std::string quit = R"({"t":"__quit"})"
                           "\n";
        (void)!write(to_child_, quit.data(), quit.size());
        close(to_child_);
    }
    // Not reaped before the group is killed (child_ended).
    std::optional<int> status;
    for (int i = 0; i < 100 && !child_ended(pid_, status); ++i) usleep(50000);
    kill(-pid_, SIGKILL);  // chromium's own processes too
    waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    close(from_child_);
}

void BrowserPlayer::send(nlohmann::json command, int page) {
    command["page"] = page;
    std::string line = command.dump() + "\n";
    (void)!write(to_child_, line.data(), line.size());
}

void BrowserPlayer::close_page(int page) { send({{"t", "__close_page"}}, page); }

void BrowserPlayer::read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(from_child_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, n);
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            auto j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
            buf.erase(0, nl + 1);
            if (j.is_discarded()) continue;
            std::lock_guard l(mutex_);
            reports_.push_back(std::move(j));
            cv_.notify_all();
        }
    }
    std::lock_guard l(mutex_);
    eof_ = true;
    cv_.notify_all();
}

int patience() {
    static const int factor = [] {
        const char* v = std::getenv("QUARNEL_TEST_PATIENCE");
        int n = v ? std::atoi(v) : 1;
        return n >= 1 && n <= 20 ? n : 1;
    }();
    return factor;
}

std::optional<nlohmann::json> BrowserPlayer::next(const std::function<bool(const nlohmann::json&)>& match,
                                                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + patient(timeout);
    std::unique_lock l(mutex_);
    for (;;) {
        while (!reports_.empty()) {
            auto j = std::move(reports_.front());
            reports_.pop_front();
            if (match(j)) return j;
        }
        if (eof_) return std::nullopt;
        if (cv_.wait_until(l, deadline) == std::cv_status::timeout && reports_.empty()) return std::nullopt;
    }
}

std::vector<nlohmann::json> BrowserPlayer::take_all() {
    std::lock_guard l(mutex_);
    std::vector<nlohmann::json> all(std::make_move_iterator(reports_.begin()), std::make_move_iterator(reports_.end()));
    reports_.clear();
    return all;
}

std::optional<nlohmann::json> BrowserPlayer::next(const std::string& type, int page,
                                                  std::chrono::milliseconds timeout) {
    return next([&](const nlohmann::json& j) { return j.value("t", "") == type && j.value("page", -1) == page; },
                timeout);
}

}  // namespace quarnel::testing
