// The client's handle of the ticket sidecar keltrim: locating the program,
// starting it with "--stdio", writing request frames, selecting the game
// directory, and the reader thread that turns its output into frames.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "wire/frames.h"

namespace quarnel::ktrm {

// The client's deframer of the sidecar's output (payloads as text).
using Deframer = wire::Deframer<std::string>;

class Broker {
public:
    // VEXA_KELTRIM when set to UTF-8 (an existing regular file, else none),
    // otherwise "keltrim" beside the client's own program.
    static std::optional<std::filesystem::path> locate();

    // Starts "keltrim --stdio" with piped input and output and inherited
    // error output, and its frame reader thread.
    static std::expected<Broker, std::string> spawn();

    Broker(Broker&& other) noexcept;
    Broker& operator=(Broker&& other) noexcept;
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;
    // Kills the sidecar and waits for it.
    ~Broker();

    // Writes one frame with the payload. A failed write marks the sidecar
    // gone.
    std::expected<void, std::string> send(std::string_view payload);

    // Selects the game directory unless it is already the selected one.
    std::expected<void, std::string> set_gamedir(const std::string& dir);
    // Forgets the selection (not the directory asked for), after an exchange
    // that failed: keltrim may not have taken it, as when its Steam child
    // could not start, and the next request then selects it again.
    void forget_gamedir() { gamedir_.reset(); }
    // Selects the directory last asked for again when it is not selected.
    std::expected<void, std::string> reselect();

    // The next frame of the sidecar until the deadline; a closed output marks
    // the sidecar gone.
    std::pair<std::optional<std::string>, chan::RecvError> next_frame(std::chrono::steady_clock::time_point deadline);
    // Drops the frames already queued: answers to requests that gave up.
    void drop_queued_frames();

    // True once the sidecar is known to be gone: it has exited (it is then
    // reaped), a write to it failed or its output ended.
    bool gone();

    pid_t pid() const { return pid_; }
    chan::Receiver<std::string>& frames() { return *frames_; }
    const std::optional<std::string>& gamedir() const { return gamedir_; }
    // The game directory last asked for, selected or not.
    const std::optional<std::string>& wanted_gamedir() const { return wanted_; }
    // The challenge for the next "sb_connect": a number of the handle's own,
    // different for each request, so that a reply names the request it
    // answers (keltrim echoes the challenge and uses it for nothing else).
    std::int32_t take_challenge();

    // The last ticket minted and not yet released: server and the challenge
    // it was asked for with.
    std::optional<std::pair<std::string, std::int32_t>> active;

private:
    Broker(pid_t pid, int stdin_fd, chan::Receiver<std::string> frames);
    void release();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<chan::Receiver<std::string>> frames_;
    std::optional<std::string> gamedir_;
    std::optional<std::string> wanted_;
    bool gone_ = false;
    std::int32_t next_challenge_ = 1;
};

// The frame reader thread's body: reads the descriptor until its end or a
// framing error, sends every payload on the channel, then closes it.
void read_frames(int fd, chan::Sender<std::string> frames);

}  // namespace quarnel::ktrm
