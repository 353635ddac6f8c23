// A scripted stand-in for the keltrim sidecar in its "--stdio" mode, for the
// answers the real program never gives. It reads request frames from
// standard input and logs each payload as one line; every "sb_connect" is
// answered as the next step of the script says.
//
//   FAKE_KELTRIM_LOG=<path>      append "pid <n>" at start, then one line per request
//   FAKE_KELTRIM_SCRIPT=a,b,...  one step per sb_connect, the last one repeats
//                                (default "ok"):
//       ok         a well-formed reply with the request's challenge
//       trailing   a well-formed reply followed by three extra bytes
//       late       ok, after FAKE_KELTRIM_DELAY_MS (default 500)
//       silent     no reply
//       notsb      a reply that is not an sb_connect response
//       short      the header text and 4 bytes (shorter than 27)
//       mismatch   the challenge plus one
//       empty      27 bytes with a ticket length of 0
//       truncated  27 bytes with a ticket length of 1
//       exit       exit at once (standard output closes)
//       badmagic   a frame header that does not start with KTRM
//       toolarge   a frame header announcing 4097 bytes
//   FAKE_KELTRIM_TICKET_LEN=<n>  ticket length of "ok" (default 8); byte i is i mod 256
//   FAKE_KELTRIM_EXIT_AT_START=1 exit right after the "pid" line, as a sidecar
//                                that cannot run at all

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wire/frames.h"

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

void log_line(const std::string& line) {
    std::string path = env("FAKE_KELTRIM_LOG", "");
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

void write_all(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n <= 0) std::_Exit(3);
        p += n;
        left -= std::size_t(n);
    }
}

std::string frame(const std::string& payload) { return quarnel::wire::encode_frame<std::string>(payload); }

// A reply that announces `declared` ticket bytes and carries `actual`.
std::string reply(std::int32_t challenge, std::uint32_t declared, std::size_t actual) {
    std::string p = quarnel::wire::encode_connect_head<std::string>(challenge, 76561197960287930ULL, declared);
    for (std::size_t i = 0; i < actual; ++i) p.push_back(char(i & 0xff));
    return p;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep)) out.push_back(item);
    return out;
}

}  // namespace

int main() {
    log_line("pid " + std::to_string(::getpid()));
    if (env("FAKE_KELTRIM_EXIT_AT_START", "") == "1") return 4;
    auto script = split(env("FAKE_KELTRIM_SCRIPT", "ok"), ',');
    std::size_t step = 0;
    std::size_t ticket_len = std::strtoul(env("FAKE_KELTRIM_TICKET_LEN", "8").c_str(), nullptr, 10);
    int delay_ms = std::atoi(env("FAKE_KELTRIM_DELAY_MS", "500").c_str());

    quarnel::wire::Deframer<std::string> deframer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) return 0;
        deframer.feed(std::string_view(chunk, std::size_t(n)));
        for (;;) {
            auto next = deframer.next();
            if (!next) return 2;
            if (!*next) break;
            const std::string payload = std::move(**next);
            log_line(payload);
            if (payload.rfind("sb_connect ", 0) != 0) continue;

            const std::string mode = script[std::min(step, script.size() - 1)];
            ++step;
            auto fields = split(payload, ' ');
            std::int32_t challenge = std::int32_t(std::strtol(fields.back().c_str(), nullptr, 10));
            if (mode == "ok") {
                write_all(frame(reply(challenge, std::uint32_t(ticket_len), ticket_len)));
            } else if (mode == "trailing") {
                write_all(frame(reply(challenge, std::uint32_t(ticket_len), ticket_len) + "xyz"));
            } else if (mode == "late") {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                write_all(frame(reply(challenge, std::uint32_t(ticket_len), ticket_len)));
            } else if (mode == "silent") {
            } else if (mode == "notsb") {
                write_all(frame("sb_connectX and then some more bytes"));
            } else if (mode == "short") {
                write_all(frame(reply(challenge, 0, 0).substr(0, 15)));
            } else if (mode == "mismatch") {
                write_all(frame(reply(challenge + 1, std::uint32_t(ticket_len), ticket_len)));
            } else if (mode == "empty") {
                write_all(frame(reply(challenge, 0, 0)));
            } else if (mode == "truncated") {
                write_all(frame(reply(challenge, 1, 0)));
            } else if (mode == "exit") {
                std::_Exit(0);
            } else if (mode == "badmagic") {
                write_all(std::string("XXXX\0\0", 6));
            } else if (mode == "toolarge") {
                write_all(quarnel::wire::encode_header<std::string>(quarnel::wire::kMaxPayload + 1));
            }
        }
    }
}
