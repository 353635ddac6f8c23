// The supervisor: one session per client connection (or one for standard
// input/output), the ticket state machine, and the handle of the per-game
// child that mints the tickets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "appid.h"
#include "args.h"
#include "main.h"
#include "transport.h"

namespace quarnel::keltrim::supervisor {

using transport::Bytes;

// How a child is started and how long its answers may take.
struct SpawnOptions {
    std::filesystem::path program;  // empty: this program's own file
    std::chrono::milliseconds ready_timeout{20000};
    std::chrono::milliseconds request_timeout{8000};
};

// The supervisor's handle of one per-game child process. Dropping it kills
// the child and waits for it.
class SteamChild {
public:
    static std::expected<SteamChild, BrokerError> spawn(uint32_t appid, const SpawnOptions& options = {});

    SteamChild(SteamChild&& other) noexcept;
    SteamChild& operator=(SteamChild&&) = delete;
    SteamChild(const SteamChild&) = delete;
    ~SteamChild();

    // Writes one request frame and returns the child's answer to it.
    //
    // Requests and replies carry no identifier, and the child answers strictly
    // one reply per request, in order. A request whose wait ends in a time-out
    // still has its reply owed; the handle counts those and discards that many
    // frames before it takes the next one as an answer, so that a late reply
    // is never mistaken for the answer to a later request.
    std::expected<Bytes, BrokerError> request(std::span<const uint8_t> payload);

    uint32_t appid() const { return appid_; }
    uint64_t steam_id() const { return steam_id_; }
    pid_t pid() const { return pid_; }

    // False once the child is known to be gone: its process has exited, a
    // write to it failed or its output ended. Reaps an exited child.
    bool alive();

private:
    SteamChild(pid_t pid, int stdin_fd, transport::FrameReceiver frames, uint32_t appid,
               std::chrono::milliseconds request_timeout)
        : pid_(pid),
          stdin_fd_(stdin_fd),
          frames_(std::move(frames)),
          appid_(appid),
          request_timeout_(request_timeout) {}

    pid_t pid_;
    int stdin_fd_;
    transport::FrameReceiver frames_;
    uint32_t appid_;
    uint64_t steam_id_ = 0;
    std::chrono::milliseconds request_timeout_;
    unsigned owed_replies_ = 0;
    bool reaped_ = false;  // by alive(): the pid is no longer ours
    bool broken_ = false;  // a write failed or the output ended
    // The child's scratch directory, removed once the child is reaped: a
    // killed child cannot remove it itself.
    std::filesystem::path scratch_;
};

// The child output reader thread's body: deframes `fd` into `tx`, then
// closes `fd`.
void pump_frames(int fd, transport::FrameSender tx);

// Checks the child's reply to "conn". Any reply that is not "ok " is logged
// as a line of its own before the refusal.
std::expected<wire::OkTicket, BrokerError> parse_ticket_reply(std::span<const uint8_t> reply);

struct Inactive {};
struct Active {};
struct Outstanding {
    args::SocketAddrV4 server;
    int32_t challenge;
};
using TicketState = std::variant<Inactive, Active, Outstanding>;

template <class T>
class Session {
public:
    Session(transport::Framed<T> framed, std::string label) : label_(std::move(label)), framed_(std::move(framed)) {}

    // Runs the session to its end: true after sb_terminate, false when the
    // input ended; or the error that broke the framing.
    std::expected<bool, BrokerError> run() {
        log("session open on " + label_);
        for (;;) {
            auto frame = framed_.next_frame();
            if (!frame) return std::unexpected(frame.error());
            if (!*frame) {
                log("peer closed the connection");
                cleanup_active_ticket();
                return false;
            }
            auto handled = handle(**frame);
            if (!handled) {
                log("command error: " + handled.error().display());
            } else if (*handled) {
                return true;
            }
        }
    }

    // Releases an outstanding ticket, if any.
    void cleanup_active_ticket() {
        if (auto* out = std::get_if<Outstanding>(&ticket_)) {
            if (child_) {
                log("cleaning up dangling ticket for " + out->server.to_string());
                (void)child_->request(args::bytes_of("term " + out->server.to_string()));
            }
            ticket_ = Active{};
        }
    }

    // Ends the session's child, if any (killed and reaped).
    void end_child() { child_.reset(); }

private:
    // One request; true when it was sb_terminate.
    std::expected<bool, BrokerError> handle(const Bytes& payload) {
        if (auto bad = args::utf8_error(payload)) return std::unexpected(BrokerError::invalid_string(*bad));
        auto [command, rest] = args::split_command(args::text_of(payload));
        log("<- " + std::string(command));
        args::Args a(rest);
        std::expected<void, BrokerError> result;
        if (command == "sb_gamedir") {
            result = gamedir(a);
        } else if (command == "sb_connect") {
            result = connect(a);
        } else if (command == "sb_disconnect") {
            result = disconnect(a);
        } else if (command == "sb_terminate") {
            cleanup_active_ticket();
            end_child();
            return true;
        } else {
            return std::unexpected(BrokerError::other("unknown command"));
        }
        if (!result) return std::unexpected(result.error());
        return false;
    }

    std::expected<void, BrokerError> gamedir(args::Args& a) {
        auto dir = a.next("gamedir");
        if (!dir) return std::unexpected(dir.error());
        auto id = appid::appid_for_gamedir(*dir);
        if (!id) return std::unexpected(BrokerError::other("no Steam AppID known for this gamedir"));
        if (child_ && child_->appid() == *id) {
            if (child_->alive()) {
                log("gamedir \"" + std::string(*dir) + "\" already active (appid " + std::to_string(*id) + ")");
                ticket_ = Active{};
                return {};
            }
            end_gone_child();
        } else if (child_) {
            log("switching appid " + std::to_string(child_->appid()) + " -> " + std::to_string(*id));
            child_.reset();
        }
        log("activating gamedir \"" + std::string(*dir) + "\" (appid " + std::to_string(*id) + ")");
        auto spawned = SteamChild::spawn(*id);
        if (!spawned) return std::unexpected(spawned.error());
        child_.emplace(std::move(*spawned));
        ticket_ = Active{};
        return {};
    }

    std::expected<void, BrokerError> connect(args::Args& a) {
        if (std::holds_alternative<Inactive>(ticket_)) return std::unexpected(BrokerError::other("session not active"));
        auto server = a.next_addr("ip addr");
        if (!server) return std::unexpected(server.error());
        auto steam_id = a.next("steam id");
        if (!steam_id) return std::unexpected(steam_id.error());
        auto secure = a.parse("secure");
        if (!secure) return std::unexpected(secure.error());
        auto challenge = a.parse("challenge");
        if (!challenge) return std::unexpected(challenge.error());
        if (!child_) return std::unexpected(BrokerError::other("no steam child"));
        if (!child_->alive()) {
            // Started again for the game this session has selected.
            const uint32_t appid = child_->appid();
            end_gone_child();
            log("restarting the child for appid " + std::to_string(appid));
            auto spawned = SteamChild::spawn(appid);
            if (!spawned) return std::unexpected(spawned.error());
            child_.emplace(std::move(*spawned));
        }

        const std::string conn =
            "conn " + server->to_string() + " " + std::string(*steam_id) + " " + std::to_string(*secure);
        auto reply = child_->request(args::bytes_of(conn));
        if (!reply) return std::unexpected(reply.error());
        auto ticket = parse_ticket_reply(*reply);
        if (!ticket) return std::unexpected(ticket.error());

        ticket_ = Outstanding{*server, *challenge};
        log("-> ticket " + std::to_string(ticket->ticket.size()) + " bytes for challenge " +
            std::to_string(*challenge));
        auto sent = framed_.send(wire::encode_connect_reply(*challenge, ticket->steam_id, ticket->ticket));
        if (!sent) return std::unexpected(sent.error());
        return {};
    }

    std::expected<void, BrokerError> disconnect(args::Args& a) {
        auto* out = std::get_if<Outstanding>(&ticket_);
        if (!out) return std::unexpected(BrokerError::other("no ticket requested"));
        auto server = a.next_addr("ip addr");
        if (!server) return std::unexpected(server.error());
        auto challenge = a.parse("challenge");
        if (!challenge) return std::unexpected(challenge.error());
        if (*challenge != out->challenge) return std::unexpected(BrokerError::other("challenge mismatch"));
        if (child_) (void)child_->request(args::bytes_of("term " + server->to_string()));
        ticket_ = Active{};
        return {};
    }

    // A child found dead (killed, crashed, or its pipes broken) is ended and
    // forgotten, so that the next request for its game starts a new one.
    void end_gone_child() {
        log("child for appid " + std::to_string(child_->appid()) + " is gone");
        child_.reset();
    }

    // Declared first so that it goes last: a session that ends closes its
    // connection, then ends its child.
    std::optional<SteamChild> child_;
    TicketState ticket_ = Inactive{};
    std::string label_;
    transport::Framed<T> framed_;
};

}  // namespace quarnel::keltrim::supervisor
