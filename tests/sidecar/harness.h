// Runs the real keltrim program with pipes on its standard streams, for the
// process tests: frames in, frames and log lines out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/process.h"
#include "wire/frames.h"

namespace keltrim_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr const char* kProgram = KELTRIM_PROGRAM;
inline constexpr uint64_t kUser = 76561198000000001ULL;

Bytes frame(std::string_view payload);
Bytes bytes(std::string_view text);

// A scratch area for one test: TMPDIR for the children and the stand-in's
// trace file. Removed at the end.
class TempDir : public quarnel::testing::TempDir {
public:
    TempDir() : quarnel::testing::TempDir("keltrim-proc-test") {}
    std::string trace() const;  // the stand-in's trace so far
    std::vector<std::filesystem::path> scratch_dirs(const std::string& appid) const;
};

// The environment for keltrim: the stand-in in test mode, TMPDIR and the
// trace in `tmp`, no other KELTRIM_FAKE_STEAM settings from the caller's
// environment; then `extra` (an empty value removes the variable).
std::map<std::string, std::string> test_env(const TempDir& tmp, const std::map<std::string, std::string>& extra = {});

class Keltrim {
public:
    Keltrim(std::vector<std::string> args, std::map<std::string, std::string> env);
    ~Keltrim();

    void send(std::string_view payload) { send_raw(frame(payload)); }
    void send_raw(const Bytes& data);
    void close_stdin();

    // The next frame on standard output, or none at its end or after `timeout`.
    std::optional<Bytes> read_frame(std::chrono::milliseconds timeout = 5s);
    // Waits for the exit; the status, or 128 + signal. Kills it after `timeout`.
    int wait(std::chrono::milliseconds timeout = 10s);
    // Waits for a log line that contains `text`; returns it.
    std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout = 5s);
    // Log lines so far, with the scratch directory names' random digits as
    // XXXXXXXX and `tmp` as $TMP.
    std::vector<std::string> lines(const std::filesystem::path& tmp = {}) const;
    // Everything on standard output so far that is not yet read as a frame.
    Bytes unread_stdout() const;
    pid_t pid() const { return pid_; }

private:
    void reader(int fd, std::string& sink);
    pid_t pid_ = -1;
    int in_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    size_t out_taken_ = 0;
    bool out_done_ = false, err_done_ = false;
    std::thread out_thread_, err_thread_;
};

// Frames sent, standard input closed, exit awaited.
struct StdioRun {
    int status;
    std::vector<std::string> lines;
    std::vector<Bytes> frames;
};
StdioRun run_stdio(const TempDir& tmp, const std::vector<Bytes>& input,
                   const std::map<std::string, std::string>& extra = {});

// The log lines for starting the child of `appid` (with the default test
// user), as lines() shows them.
std::vector<std::string> child_start_lines(uint32_t appid);

// The sb_connect reply for a stand-in ticket to a server on `port`.
Bytes connect_reply(int32_t challenge, uint16_t port, uint32_t n = 234);

// The last `n` lines; all of them when there are fewer, so that comparing
// them with n lines fails and shows what there was.
std::vector<std::string> last(const std::vector<std::string>& lines, size_t n);

// The pids of the running children of `parent`.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace keltrim_test
