// A client of the Discord desktop app's local IPC socket, as rich presence
// uses it.
//
// The app listens on a Unix socket named "discord-ipc-0" to "discord-ipc-9"
// in the user's runtime folder or temporary folder, or in the folder of its
// sandbox there (Flatpak: "app/com.discordapp.Discord/", Snap:
// "snap.discord/"). A frame is a little-endian 32-bit opcode, a little-endian
// 32-bit length and that many bytes of UTF-8 JSON. The client opens with a
// handshake (opcode 0, {"client_id": id, "v": 1}) that the app answers with
// its READY dispatch; commands and their answers are opcode 1; the app's
// pings (3) are answered with pongs (4); a close (2) ends the connection.
//
// Every operation blocks the calling thread for at most its time-out. A frame
// from the app that announces more than 64 KiB is an error, read no further.
// A client is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnel::discord_ipc {

enum class Op : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

constexpr std::size_t kHeaderSize = 8;
// The largest frame payload accepted from the app.
constexpr std::size_t kMaxPayload = 64 * 1024;

struct Frame {
    std::uint32_t opcode = 0;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

// The bytes of one frame.
std::string encode_frame(Op op, std::string_view payload);

// Splits a byte stream into frames. It holds at most one frame: a reader of
// the socket asks `missing()` how much to read next, so it never reads past
// the frame it is in.
class FrameReader {
public:
    // Appends bytes (at most `missing()` of them are expected).
    void feed(std::string_view bytes);
    // Bytes still needed to complete the current frame (its header first).
    std::size_t missing() const;
    // The next complete frame; none while bytes are missing; an error when
    // the header announces a payload over kMaxPayload (the reader then
    // stays failed).
    std::expected<std::optional<Frame>, std::string> next();

private:
    std::string buffer_;
    std::optional<std::string> failed_;
};

// A frame's payload as JSON; the error says why it is none.
std::expected<nlohmann::json, std::string> parse_payload(std::string_view payload);

// The folders searched for the socket: $XDG_RUNTIME_DIR, $TMPDIR, $TMP,
// $TEMP (each when set and not empty) and /tmp, in that order, without
// repeats.
std::vector<std::filesystem::path> default_roots();

// Every socket path tried, in order: for each root, the root itself, then
// "app/com.discordapp.Discord" and "snap.discord" under it, each with
// discord-ipc-0 to discord-ipc-9.
std::vector<std::filesystem::path> socket_paths(const std::vector<std::filesystem::path>& roots);

struct Options {
    std::vector<std::filesystem::path> roots = default_roots();
    // Connecting to one socket, and the handshake's answer.
    std::chrono::milliseconds connect_timeout{3000};
    // Each write, and each read of one answer.
    std::chrono::milliseconds exchange_timeout{5000};
};

class Client {
public:
    Client(std::string client_id, Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the first socket that accepts a connection from a process
    // of this user and performs the handshake. An open connection is closed
    // first.
    std::expected<void, std::string> connect();

    bool connected() const { return fd_ >= 0; }
    // The socket of the open connection (empty when there is none).
    const std::filesystem::path& socket_path() const { return path_; }

    // Writes one frame with the JSON in compact form.
    std::expected<void, std::string> send(Op op, const nlohmann::json& payload);

    // The next command frame's JSON; pings on the way are answered. A close
    // from the app, a time-out or a broken frame is an error and closes the
    // connection.
    std::expected<nlohmann::json, std::string> receive();

    // Closes the connection (nothing happens when there is none).
    void close();

private:
    using Deadline = std::chrono::steady_clock::time_point;
    std::expected<void, std::string> write_all(std::string_view bytes, Deadline deadline);
    std::expected<nlohmann::json, std::string> receive_until(Deadline deadline);
    std::expected<Frame, std::string> read_frame(Deadline deadline);
    std::expected<void, std::string> handshake();

    std::string client_id_;
    Options options_;
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace quarnel::discord_ipc
