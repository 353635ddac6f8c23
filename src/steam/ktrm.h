// The client's handle of the ticket sidecar keltrim: locating the program,
// starting it with "--stdio", writing request frames, selecting the game
// directory, and the reader thread that turns its output into frames.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"

namespace quarnel::ktrm {

// A frame is the magic "KTRM", the payload length (16-bit little-endian) and
// at most this many payload bytes.
inline constexpr std::size_t kMaxPayload = 4096;
inline constexpr std::size_t kHeaderSize = 6;

// The header and payload as one buffer; the payload must fit.
std::string frame(std::string_view payload);

// Deframes a byte stream: feed it what was read, take complete payloads out.
class Deframer {
public:
    enum class Error { BadMagic, TooLarge };
    static std::string_view error_text(Error e);

    void feed(std::string_view bytes);
    // The next complete payload, none while the frame is incomplete, or the
    // framing error (judged as soon as the six header bytes are there).
    std::expected<std::optional<std::string>, Error> next();
    // Bytes held, including those already taken out since the last feed.
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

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

    // Writes one frame with the payload.
    std::expected<void, std::string> send(std::string_view payload);

    // Selects the game directory unless it is already the selected one.
    std::expected<void, std::string> set_gamedir(const std::string& dir);

    pid_t pid() const { return pid_; }
    chan::Receiver<std::string>& frames() { return *frames_; }
    const std::optional<std::string>& gamedir() const { return gamedir_; }
    // The last ticket minted and not yet released: server and challenge.
    std::optional<std::pair<std::string, std::int32_t>> active;

private:
    Broker(pid_t pid, int stdin_fd, chan::Receiver<std::string> frames);
    void release();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<chan::Receiver<std::string>> frames_;
    std::optional<std::string> gamedir_;
};

// The frame reader thread's body: reads the descriptor until its end or a
// framing error, sends every payload on the channel, then closes it.
void read_frames(int fd, chan::Sender<std::string> frames);

}  // namespace quarnel::ktrm
