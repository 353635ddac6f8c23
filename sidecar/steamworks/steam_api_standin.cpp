// A stand-in for Valve's libsteam_api.so, for machines without it.
//
// By default it is honest: SteamAPI_InitFlat reports that no Steam client is
// running, so keltrim takes its "NoSteamClient" path and never hands out a
// ticket. Only a test switches it to a simulated logged-in user:
//
//   KELTRIM_FAKE_STEAM=1                 simulate a running Steam client ("1", "true" or "on")
//   KELTRIM_FAKE_STEAM_RUNNING_FILE=<path>  ... only while this file exists (Steam started or
//                                        quit while keltrim runs)
//   KELTRIM_FAKE_STEAM_ID=<u64>          the user's Steam id (default 76561197960287930)
//   KELTRIM_FAKE_STEAM_INIT_RESULT=<n>   make SteamAPI_InitFlat fail with result n (1, 2, 3, ...)
//   KELTRIM_FAKE_STEAM_INIT_MESSAGE=<t>  the message of that failure
//   KELTRIM_FAKE_STEAM_INIT_DELAY_MS=<n> SteamAPI_InitFlat takes n ms
//   KELTRIM_FAKE_STEAM_TICKET_LEN=<n>    ticket length (default 234); byte i is (port + i) mod 256
//   KELTRIM_FAKE_STEAM_REFUSE=1          refuse every ticket
//   KELTRIM_FAKE_STEAM_TICKET_DELAY_MS=<n> a ticket takes n ms ...
//   KELTRIM_FAKE_STEAM_SLOW_PORT=<p>     ... only for servers on port p
//   KELTRIM_FAKE_STEAM_CALLBACKS=<n>     n callbacks pending after start, every other one (the
//                                        first included) a call-completed message with a result
//                                        to fetch
//   KELTRIM_FAKE_STEAM_TRACE=<path>      append one line per call of interest (never ticket bytes),
//                                        and at shutdown the order in which the functions were first called
//   KELTRIM_FAKE_STEAM_CHATTY=1          print notices to standard output, as Valve's library does
//
// The AppID is read back from steam_appid.txt in the working directory, which
// must hold exactly the decimal digits (as Steam requires the file for a game
// not started by the Steam client).

#define QUARNEL_STEAM_STANDIN_BUILD 1
#include "steam_flat.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct PendingCallback {
    int id;
    std::vector<uint8_t> param;
};

struct Standin {
    bool up = false;
    bool manual_dispatch = false;
    uint64_t steam_id = 0;
    uint32_t appid = 0;
    std::deque<PendingCallback> queued;     // delivered by the next RunFrame
    std::deque<PendingCallback> delivered;  // handed out by GetNextCallback
    PendingCallback current;                // taken, not yet freed (when holding)
    bool holding = false;
    SteamAPICall_t next_call = 1000;
    int callbacks = 0, results = 0, violations = 0;
};

Standin g;
struct Handle {};
Handle g_user, g_utils;
constexpr int kResultId = 154;  // the id of a simulated call result
constexpr int kResultSize = 12;

const char* env(const char* name) { return std::getenv(name); }

bool env_switch(const char* name) {
    const char* v = env(name);
    return v && (!std::strcmp(v, "1") || !std::strcmp(v, "true") || !std::strcmp(v, "on"));
}

unsigned long long env_number(const char* name, unsigned long long fallback) {
    const char* v = env(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (end && *end == 0) ? n : fallback;
}

void sleep_ms(unsigned long long ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

__attribute__((format(printf, 1, 2))) void trace(const char* fmt, ...) {
    const char* path = env("KELTRIM_FAKE_STEAM_TRACE");
    if (!path || !*path) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
    line[n++] = '\n';
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line, size_t(n));
    ::close(fd);
}

void set_message(SteamInitErrMsg* msg, const char* text) {
    if (msg) std::snprintf(*msg, sizeof *msg, "%s", text);
}

// The AppID in steam_appid.txt: exactly decimal digits, nothing else.
bool read_appid(uint32_t& appid) {
    std::FILE* f = std::fopen("steam_appid.txt", "rb");
    if (!f) return false;
    char buf[16] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    if (n == 0 || n > 10) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') return false;
        v = v * 10 + unsigned(buf[i] - '0');
    }
    if (v > 0xFFFFFFFFULL) return false;
    appid = uint32_t(v);
    return true;
}

void queue_callbacks(unsigned long long count) {
    for (unsigned long long i = 0; i < count; ++i) {
        PendingCallback cb;
        if (i % 2 == 0) {
            SteamCallCompleted done{g.next_call++, kResultId, kResultSize};
            cb.id = kSteamCallbackCallCompleted;
            cb.param.resize(sizeof done);
            std::memcpy(cb.param.data(), &done, sizeof done);
        } else {
            cb.id = 304;  // a plain notification with a small parameter
            cb.param.assign(12, uint8_t(i));
        }
        g.queued.push_back(std::move(cb));
    }
}

// The flat functions in the order of their first call in this process,
// without the "SteamAPI_" prefix (traced at shutdown).
std::vector<std::string_view> g_first_use;

void used(std::string_view name) {
    name.remove_prefix(std::string_view("SteamAPI_").size());
    if (std::find(g_first_use.begin(), g_first_use.end(), name) == g_first_use.end()) g_first_use.push_back(name);
}

bool is_user(ISteamUser* u) { return g.up && u == reinterpret_cast<ISteamUser*>(&g_user); }

}  // namespace

extern "C" {

int SteamAPI_InitFlat(SteamInitErrMsg* err_msg) {
    used(__func__);
    if (!env_switch("KELTRIM_FAKE_STEAM")) {
        set_message(err_msg,
                    "No Steam client is running (this libsteam_api.so is Quarnel's stand-in; "
                    "put Valve's library in lib/Quarnel to mint tickets)");
        return kSteamInitNoSteamClient;
    }
    if (const char* running = env("KELTRIM_FAKE_STEAM_RUNNING_FILE"); running && ::access(running, F_OK) != 0) {
        set_message(err_msg, "No Steam client is running (the simulated one is switched off)");
        trace("init result=%d not running", kSteamInitNoSteamClient);
        return kSteamInitNoSteamClient;
    }
    sleep_ms(env_number("KELTRIM_FAKE_STEAM_INIT_DELAY_MS", 0));
    const unsigned long long forced = env_number("KELTRIM_FAKE_STEAM_INIT_RESULT", 0);
    if (forced != 0) {
        const char* text = env("KELTRIM_FAKE_STEAM_INIT_MESSAGE");
        set_message(err_msg, text ? text : "simulated initialisation failure");
        trace("init result=%llu", forced);
        return int(forced);
    }
    uint32_t appid = 0;
    if (!read_appid(appid)) {
        set_message(err_msg, "steam_appid.txt is missing or malformed in the working directory");
        trace("init result=1 no appid");
        return kSteamInitFailedGeneric;
    }
    if (env_switch("KELTRIM_FAKE_STEAM_CHATTY")) {
        std::printf("Setting breakpad minidump AppID = %u\n", appid);
        std::fflush(stdout);
    }
    g = Standin{};
    g.up = true;
    g.appid = appid;
    g.steam_id = env_number("KELTRIM_FAKE_STEAM_ID", 76561197960287930ULL);
    queue_callbacks(env_number("KELTRIM_FAKE_STEAM_CALLBACKS", 0));
    trace("init appid=%u", appid);
    return kSteamInitOk;
}

void SteamAPI_Shutdown(void) {
    used(__func__);
    if (!g.up) return;
    if (g.holding) ++g.violations;  // a callback left unfreed
    trace("shutdown callbacks=%d results=%d violations=%d", g.callbacks, g.results, g.violations);
    std::string order;
    for (std::string_view name : g_first_use) order.append(order.empty() ? "" : " ").append(name);
    trace("first use: %s", order.c_str());
    g = Standin{};
}

void SteamAPI_ManualDispatch_Init(void) {
    used(__func__);
    g.manual_dispatch = true;
}

HSteamPipe SteamAPI_GetHSteamPipe(void) {
    used(__func__);
    return g.up ? 1 : 0;
}

void SteamAPI_ManualDispatch_RunFrame(HSteamPipe pipe) {
    used(__func__);
    if (!g.up || pipe != 1 || !g.manual_dispatch) {
        ++g.violations;
        return;
    }
    while (!g.queued.empty()) {
        g.delivered.push_back(std::move(g.queued.front()));
        g.queued.pop_front();
    }
}

bool SteamAPI_ManualDispatch_GetNextCallback(HSteamPipe pipe, SteamCallbackMsg* msg) {
    used(__func__);
    if (!g.up || pipe != 1 || !msg) {
        ++g.violations;
        return false;
    }
    if (g.holding) ++g.violations;  // the previous one was not freed
    g.holding = false;
    if (g.delivered.empty()) return false;
    g.current = std::move(g.delivered.front());
    g.delivered.pop_front();
    g.holding = true;
    ++g.callbacks;
    msg->user = 1;
    msg->callback_id = g.current.id;
    msg->param = g.current.param.data();
    msg->param_size = int(g.current.param.size());
    return true;
}

void SteamAPI_ManualDispatch_FreeLastCallback(HSteamPipe pipe) {
    used(__func__);
    if (!g.up || pipe != 1 || !g.holding) {
        ++g.violations;
        return;
    }
    g.holding = false;
}

bool SteamAPI_ManualDispatch_GetAPICallResult(HSteamPipe pipe, SteamAPICall_t call, void* result, int result_size,
                                              int callback_expected, bool* failed) {
    used(__func__);
    SteamCallCompleted done{};
    const bool holding = g.up && pipe == 1 && g.holding && g.current.id == kSteamCallbackCallCompleted;
    if (holding) std::memcpy(&done, g.current.param.data(), sizeof done);
    if (!holding || call != done.call || result_size != int(done.result_size) ||
        callback_expected != done.callback_id || !result || !failed) {
        ++g.violations;
        if (failed) *failed = true;
        return false;
    }
    std::memset(result, 0xA5, size_t(result_size));
    *failed = false;
    ++g.results;
    return true;
}

ISteamUser* SteamAPI_SteamUser_v023(void) {
    used(__func__);
    return g.up ? reinterpret_cast<ISteamUser*>(&g_user) : nullptr;
}

uint64_t SteamAPI_ISteamUser_GetSteamID(ISteamUser* user) {
    used(__func__);
    return is_user(user) ? g.steam_id : 0;
}

int SteamAPI_ISteamUser_InitiateGameConnection_DEPRECATED(ISteamUser* user, void* auth_blob, int auth_blob_max,
                                                          uint64_t server_steam_id, uint32_t server_ip,
                                                          uint16_t server_port, bool secure) {
    used(__func__);
    if (!is_user(user) || !auth_blob || auth_blob_max <= 0) return 0;
    trace("initiate sid=%llu ip=%u port=%u secure=%d max=%d", (unsigned long long)server_steam_id, server_ip,
          unsigned(server_port), secure ? 1 : 0, auth_blob_max);
    const unsigned long long slow_port = env_number("KELTRIM_FAKE_STEAM_SLOW_PORT", 0);
    if (slow_port == 0 || slow_port == server_port) sleep_ms(env_number("KELTRIM_FAKE_STEAM_TICKET_DELAY_MS", 0));
    if (env_switch("KELTRIM_FAKE_STEAM_REFUSE")) return 0;
    const unsigned long long len = env_number("KELTRIM_FAKE_STEAM_TICKET_LEN", 234);
    auto* blob = static_cast<uint8_t*>(auth_blob);
    for (unsigned long long i = 0; i < len && i < (unsigned long long)auth_blob_max; ++i) {
        blob[i] = uint8_t(server_port + i);
    }
    // Reports the full length even past the buffer, as a misbehaving library might.
    return len > 0x7FFFFFFFULL ? 0x7FFFFFFF : int(len);
}

void SteamAPI_ISteamUser_TerminateGameConnection_DEPRECATED(ISteamUser* user, uint32_t server_ip,
                                                            uint16_t server_port) {
    used(__func__);
    if (!is_user(user)) return;
    trace("terminate ip=%u port=%u", server_ip, unsigned(server_port));
}

ISteamUtils* SteamAPI_SteamUtils_v010(void) {
    used(__func__);
    return g.up ? reinterpret_cast<ISteamUtils*>(&g_utils) : nullptr;
}

uint32_t SteamAPI_ISteamUtils_GetAppID(ISteamUtils* utils) {
    used(__func__);
    return (g.up && utils == reinterpret_cast<ISteamUtils*>(&g_utils)) ? g.appid : 0;
}

}  // extern "C"
