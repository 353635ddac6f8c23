// keltrim: the ticket sidecar. Shared by every module of the program: the one
// error type and the log line on standard error.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "base/io.h"

namespace quarnel::keltrim {

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:27420";

enum class ErrorKind {
    SteamApi,       // detail: the initialisation failure's text
    CreateSocket,   // detail: the system's error
    Send,           // detail: the system's error
    Io,             // detail: the system's error
    InvalidString,  // detail: the UTF-8 decoding error
    InvalidArgs,    // detail: the missing field's name
    Parse,          // detail: the unparsable field's name
    Other,          // detail: the whole text
};

// The system's description of an errno value, as every "io error, ..." line
// shows it: "No such file or directory (os error 2)".
inline std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (maybe not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

struct BrokerError {
    ErrorKind kind;
    std::string detail;

    static BrokerError steam_api(std::string text) { return {ErrorKind::SteamApi, std::move(text)}; }
    static BrokerError create_socket(std::string text) { return {ErrorKind::CreateSocket, std::move(text)}; }
    static BrokerError send(std::string text) { return {ErrorKind::Send, std::move(text)}; }
    static BrokerError send_errno(int e) { return send(os_error_text(e)); }
    static BrokerError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
    static BrokerError io_errno(int e) { return io(os_error_text(e)); }
    static BrokerError invalid_string(std::string text) { return {ErrorKind::InvalidString, std::move(text)}; }
    static BrokerError invalid_args(std::string_view field) { return {ErrorKind::InvalidArgs, std::string(field)}; }
    static BrokerError parse(std::string_view field) { return {ErrorKind::Parse, std::string(field)}; }
    static BrokerError other(std::string_view text) { return {ErrorKind::Other, std::string(text)}; }

    // The display form, as every log line shows it.
    std::string display() const {
        switch (kind) {
            case ErrorKind::SteamApi: return "steam api error, " + detail;
            case ErrorKind::CreateSocket: return "create socket error, " + detail;
            case ErrorKind::Send: return "send error, " + detail;
            case ErrorKind::Io: return "io error, " + detail;
            case ErrorKind::InvalidString: return "invalid string, " + detail;
            case ErrorKind::InvalidArgs: return "invalid args, missing \"" + detail + "\"";
            case ErrorKind::Parse: return "failed to parse \"" + detail + "\"";
            case ErrorKind::Other: return detail;
        }
        return detail;
    }

    bool operator==(const BrokerError&) const = default;
};

// Writes "[keltrim] " + text + "\n" to standard error in one write, so that
// the lines of the supervisor and of its children (which share the stream)
// never interleave within a line.
inline void log(std::string_view text) {
#if defined(KELTRIM_SILENT_LOG)  // fuzzing builds: no log lines
    (void)text;
#else
    std::string line;
    line.reserve(text.size() + 11);
    line.append("[keltrim] ").append(text).push_back('\n');
    (void)io::write_all(STDERR_FILENO, line);  // a failed write has nowhere to be reported
#endif
}

// A thread that cannot be started stops the process.
[[noreturn]] inline void thread_spawn_failed(const std::exception& e) {
    log(std::string("failed to spawn thread: ") + e.what());
    std::abort();
}

}  // namespace quarnel::keltrim
