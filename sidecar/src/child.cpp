#include "child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "args.h"
#include "scratch.h"

namespace quarnel::keltrim::child {

namespace {

using transport::Bytes;

constexpr auto kPumpInterval = std::chrono::milliseconds(50);
constexpr int kTicketBufferSize = 2048;

Bytes text_reply(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Names and display texts of the initialisation failure kinds.
struct InitFailure {
    const char* kind;
    const char* text;
};

InitFailure init_failure(int result) {
    switch (result) {
        case kSteamInitFailedGeneric: return {"Generic", "Some other failure"};
        case kSteamInitVersionMismatch: return {"VersionMismatch", "Steam client appears to be out of date"};
        default: return {"NoSteamClient", "We cannot connect to Steam, steam probably isn't running"};
    }
}

std::expected<void, BrokerError> write_appid_file(uint32_t appid) {
    const std::string text = std::to_string(appid);
    int fd = ::open("steam_appid.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(BrokerError::io_errno(errno));
    auto written = transport::write_all(fd, args::bytes_of(text));
    const int close_err = ::close(fd) == 0 ? 0 : errno;
    if (!written) return std::unexpected(BrokerError::io(written.error().detail));
    if (close_err) return std::unexpected(BrokerError::io_errno(close_err));
    return {};
}

// Releasing the Steam client shuts Steamworks down.
struct SteamClient {
    SteamClient() = default;
    SteamClient(const SteamClient&) = delete;
    SteamClient& operator=(const SteamClient&) = delete;
    ~SteamClient() { SteamAPI_Shutdown(); }
};

// Takes every pending callback message; the child registers no handlers, so
// they have no further effect. Call results are fetched so that Steam can
// release them.
void pump_callbacks() {
    const HSteamPipe pipe = SteamAPI_GetHSteamPipe();
    SteamAPI_ManualDispatch_RunFrame(pipe);
    SteamCallbackMsg msg{};
    std::vector<uint8_t> result;
    while (SteamAPI_ManualDispatch_GetNextCallback(pipe, &msg)) {
        if (msg.callback_id == kSteamCallbackCallCompleted && msg.param &&
            msg.param_size >= int(sizeof(SteamCallCompleted))) {
            SteamCallCompleted done;
            std::memcpy(&done, msg.param, sizeof done);
            result.assign(done.result_size, 0);
            bool failed = false;
            (void)SteamAPI_ManualDispatch_GetAPICallResult(pipe, done.call, result.data(), int(done.result_size),
                                                           done.callback_id, &failed);
        }
        SteamAPI_ManualDispatch_FreeLastCallback(pipe);
    }
}

Bytes handle_conn(ISteamUser* user, args::Args& a) {
    auto addr_token = a.next_token();
    auto addr = addr_token ? args::parse_socket_addr_v4(*addr_token) : std::nullopt;
    if (!addr) return text_reply("err bad server address");
    auto sid_token = a.next_token();
    const uint64_t server_sid = sid_token ? leading_steam_id(*sid_token) : 0;
    auto secure_token = a.next_token();
    const bool secure = secure_token && *secure_token != "0";

    log("child: initiate_game_connection " + addr->to_string() + " sid=" + std::to_string(server_sid) +
        " secure=" + (secure ? "true" : "false"));
    std::vector<uint8_t> buffer(kTicketBufferSize, 0);
    const int result = SteamAPI_ISteamUser_InitiateGameConnection_DEPRECATED(
        user, buffer.data(), kTicketBufferSize, server_sid, addr->ip_number(), addr->port, secure);
    // 0 is a refusal; a negative length would be nonsense and is taken as one.
    if (result <= 0) return text_reply("err steam refused to issue an auth ticket");
    const uint32_t n = uint32_t(std::min(result, kTicketBufferSize));
    log("child: ticket " + std::to_string(n) + " bytes");

    return wire::encode_ok_ticket(SteamAPI_ISteamUser_GetSteamID(user), std::span(buffer.data(), n));
}

Bytes handle_term(ISteamUser* user, args::Args& a) {
    auto token = a.next_token();
    if (auto addr = token ? args::parse_socket_addr_v4(*token) : std::nullopt) {
        log("child: terminate_game_connection " + addr->to_string());
        SteamAPI_ISteamUser_TerminateGameConnection_DEPRECATED(user, addr->ip_number(), addr->port);
    }
    return text_reply(wire::kOk);
}

}  // namespace

uint64_t leading_steam_id(std::string_view token) {
    uint64_t value = 0;
    size_t i = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(token[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Bytes handle(ISteamUser* user, std::span<const uint8_t> request) {
    if (args::utf8_error(request)) return text_reply("err non-utf8 request");
    args::Args a(args::text_of(request));
    const std::string_view command = a.next_token().value_or(std::string_view{});
    if (command == "conn") return handle_conn(user, a);
    if (command == "term") return handle_term(user, a);
    // The command is shown shortened if need be, so that the reply always fits
    // in a frame: a reply that cannot be sent would end the child.
    constexpr std::string_view prefix = "err unknown child request ";
    return text_reply(std::string(prefix) + args::quoted(command, wire::kMaxPayload - prefix.size()));
}

std::expected<void, BrokerError> run(uint32_t appid) {
    const std::string appid_text = std::to_string(appid);
    auto scratch = scratch::ScratchDir::create(appid_text);
    if (!scratch) return std::unexpected(scratch.error());
    if (::chdir(scratch->path().c_str()) != 0) return std::unexpected(BrokerError::io_errno(errno));
    if (auto written = write_appid_file(appid); !written) return written;
    log("child: appid " + appid_text + ", scratch " + scratch->path().string());

    // Steamworks prints notices of its own to standard output, which would land
    // between the frames: the frames keep a descriptor of their own and
    // standard output becomes standard error.
    const int frames_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frames_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return std::unexpected(BrokerError::io_errno(errno));
    transport::Framed<transport::StdioTransport> writer{transport::StdioTransport{frames_fd}};

    SteamInitErrMsg message{};
    const int init = SteamAPI_InitFlat(&message);
    if (init != kSteamInitOk) {
        const InitFailure failure = init_failure(init);
        const std::string text =
            args::lossy(args::bytes_of(std::string_view(message, strnlen(message, sizeof message))));
        // The message is shortened if need be so that the frame can be sent.
        const std::string head = std::string("err steam init failed: ") + failure.kind + "(";
        const std::string frame = head + args::quoted(text, wire::kMaxPayload - head.size() - 1) + ")";
        (void)writer.send(args::bytes_of(frame));
        return std::unexpected(BrokerError::steam_api(failure.text));
    }
    SteamClient steam;
    SteamAPI_ManualDispatch_Init();

    ISteamUser* user = SteamAPI_SteamUser_v023();
    const uint64_t steam_id = user ? SteamAPI_ISteamUser_GetSteamID(user) : 0;
    ISteamUtils* utils = SteamAPI_SteamUtils_v010();
    if (!user || !utils) {
        // Not expected after a successful start; every later call would need them.
        (void)writer.send(args::bytes_of(
            std::string_view("err steam init failed: Generic(\"steam user or utils interface unavailable\")")));
        return std::unexpected(BrokerError::steam_api(init_failure(kSteamInitFailedGeneric).text));
    }
    const uint32_t steam_appid = SteamAPI_ISteamUtils_GetAppID(utils);
    log("child: steam up, appid AppId(" + std::to_string(steam_appid) + "), steamid " + std::to_string(steam_id));

    if (auto sent = writer.send(wire::encode_ready(steam_id)); !sent) return sent;

    auto [tx, requests] = chan::channel<Bytes>();
    try {
        std::thread([tx = std::move(tx)]() mutable { transport::deframe_into(STDIN_FILENO, std::move(tx)); }).detach();
    } catch (const std::system_error& e) {
        thread_spawn_failed(e);
    }

    for (;;) {
        pump_callbacks();
        auto [request, why] = requests.recv_for(kPumpInterval);
        if (!request) {
            if (why == chan::RecvError::Timeout) continue;
            log("child: parent closed the pipe, exiting");
            break;
        }
        if (auto sent = writer.send(handle(user, *request)); !sent) return sent;
    }
    return {};
}

}  // namespace quarnel::keltrim::child
