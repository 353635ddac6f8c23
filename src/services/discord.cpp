#include "services/discord.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/url.h"
#include "config/config.h"

namespace quarnel::discord {

Discord& DISCORD = *new Discord;  // lives until the process ends: the exit path reads it

namespace {

constexpr std::string_view kTarget = "quarnel_lib::discord";
constexpr std::string_view kConfigTarget = "quarnel_lib::config";

constexpr std::chrono::seconds kThrottle{15};
constexpr std::chrono::seconds kReconnect{30};
constexpr std::chrono::seconds kIdle{3600};
constexpr std::chrono::milliseconds kFloor{50};

// Card texts of this many bytes or more are refused before decoding.
constexpr std::size_t kMaxCardText = 2735;
constexpr std::size_t kMaxCardBytes = 2048;
constexpr std::size_t kMaxJoinUrl = 512;
constexpr std::size_t kMaxImageUrl = 256;
constexpr std::size_t kMaxAssetKey = 32;
constexpr std::size_t kMaxClip = 128;

std::mutex g_clock_mutex;
std::optional<Clock> g_clock;

Clock worker_clock() {
    std::lock_guard l(g_clock_mutex);
    return g_clock ? *g_clock : Clock::steady();
}

// The sextet of a base64 character in either alphabet; -1 for others.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Base64 in the URL-safe or the standard alphabet; decoding stops at the
// first "=", leftover bits at the end are dropped.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// The value at the key of a JSON object; null for anything else.
const nlohmann::json& member(const nlohmann::json& card, std::string_view key) {
    static const nlohmann::json kAbsent;
    if (!card.is_object()) return kAbsent;
    auto it = card.find(key);
    return it == card.end() ? kAbsent : *it;
}

std::string_view string_at(const nlohmann::json& card, std::string_view key) {
    const auto& v = member(card, key);
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> int64_at(const nlohmann::json& card, std::string_view key) {
    const auto& v = member(card, key);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::string compact(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Clock::TimePoint> checked_add(Clock::TimePoint t, Clock::Duration d) {
    if (t.time_since_epoch() > Clock::TimePoint::max().time_since_epoch() - d) return std::nullopt;
    return t + d;
}

}  // namespace

Presence Presence::menu() {
    Presence p;
    p.details = "In the main menu";
    p.large_image = "icon";
    p.small_image = "cs";
    p.small_text = "Counter-Strike 1.6";
    return p;
}

std::optional<std::string> client_id_from(std::string_view text) {
    std::string_view id = text::trim(text);
    if (id.size() < 17 || id.size() > 20) return std::nullopt;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::string(id);
}

void init() {
    const char* env = std::getenv("VEXA_DISCORD_CLIENT_ID");
    std::string_view raw = env && text::is_valid_utf8(env) ? std::string_view(env) : std::string_view();
    std::string_view trimmed = text::trim(raw);
    if (!trimmed.empty()) {
        if (auto id = client_id_from(trimmed)) {
            if (DISCORD.started.exchange(true)) return;
            auto [tx, rx] = chan::channel<Cmd>();
            {
                std::lock_guard l(DISCORD.mutex);
                DISCORD.sender = std::move(tx);
            }
            // The socket's folders come from the environment as it is now,
            // read here rather than on the worker's thread.
            auto spawned = thread::spawn("discord-presence", [rx = std::move(rx), id = *id, clock = worker_clock(),
                                                              ipc = discord_ipc::Options{}]() mutable {
                Worker worker(id, std::move(clock), std::move(ipc));
                worker.run(rx);
            });
            if (!spawned) fatal::fail("spawn discord presence worker: " + spawned.error());
            spawned->detach();
            return;
        }
        log::warn(kConfigTarget, "discord: ignoring application id {} - expected a 17-20 digit snowflake",
                  text::debug_quote(trimmed));
    }
    log::info(kTarget, "discord: no application id in this build - rich presence is off");
}

bool started() { return DISCORD.started.load(); }

void send(Cmd command) {
    bool gone;
    {
        std::lock_guard l(DISCORD.mutex);
        if (!DISCORD.sender) return;
        gone = !DISCORD.sender->send(std::move(command));
    }
    if (gone) log::warn(kTarget, "discord: worker is gone; presence updates are being dropped");
}

std::expected<Presence, std::string> parse_card(std::string_view text) {
    if (text.size() >= kMaxCardText) return std::unexpected("payload too large");
    auto bytes = decode_base64(text);
    if (!bytes) return std::unexpected("payload is not base64url");
    if (bytes->size() > kMaxCardBytes) return std::unexpected("payload too large");

    nlohmann::json card;
    try {
        card = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& e) {
        // The reader quotes the bytes it stopped at, which need not be UTF-8.
        return std::unexpected("bad json: " + text::lossy_utf8(e.what()));
    }

    const auto& v = member(card, "v");
    if (!v.is_number_integer() || v.get<std::int64_t>() != 1) {
        return std::unexpected("unsupported card version (want 1)");
    }

    auto party_size = int64_at(card, "partySize");
    auto party_max = int64_at(card, "partyMax");

    Presence p;
    if (std::string_view join = string_at(card, "joinUrl"); !join.empty()) {
        auto url = Url::parse(join);
        if (!url) return std::unexpected("joinUrl: " + url.error());
        if (url->scheme() != "https" || join.size() > kMaxJoinUrl) {
            return std::unexpected("joinUrl: must be https and <= 512 chars");
        }
        p.join_url = std::string(join);
    }

    p.start = std::max<std::int64_t>(int64_at(card, "start").value_or(0), 0);

    p.details = clip(card, "details");
    p.state = clip(card, "state");
    auto large = image_ref(card, "largeImage");
    if (!large) return std::unexpected(large.error());
    p.large_image = std::move(*large);
    p.large_text = clip(card, "largeText");
    auto small = image_ref(card, "smallImage");
    if (!small) return std::unexpected(small.error());
    p.small_image = std::move(*small);
    p.small_text = clip(card, "smallText");

    if (party_size && party_max && *party_max >= 1 && *party_max <= 64 &&
        static_cast<std::uint64_t>(*party_size) <= static_cast<std::uint64_t>(*party_max)) {
        p.party = {static_cast<std::uint32_t>(*party_size), static_cast<std::uint32_t>(*party_max)};
    }
    return p;
}

void set_from_page(std::string_view text) {
    auto p = parse_card(text);
    if (!p) {
        log::warn(kTarget, "discord: ignoring presence card from the page: {}", p.error());
        return;
    }
    send(cmd::SetFromPage{std::move(*p)});
}

std::string clip(const nlohmann::json& card, std::string_view key) {
    std::string_view t = text::trim(string_at(card, key));
    std::size_t chars = 0, i = 0;
    while (i < t.size() && chars < kMaxClip) {
        i += text::utf8_step(t, i).len;
        ++chars;
    }
    return std::string(t.substr(0, i));
}

std::expected<std::string, std::string> image_ref(const nlohmann::json& card, std::string_view key) {
    std::string_view t = text::trim(string_at(card, key));
    if (t.empty()) return std::string();
    bool asset = t.size() <= kMaxAssetKey;
    for (char c : t) {
        if (!asset) break;
        asset = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    if (asset) return std::string(t);
    auto url = Url::parse(t);
    if (!url) return std::unexpected(fmt::format("{}: not a url: {}", key, url.error()));
    if (url->scheme() == "https" && url->host() && config::is_app_host(*url->host())) {
        if (t.size() > kMaxImageUrl || url->query()) {
            return std::unexpected(
                fmt::format("{}: image url may not carry a query and must be <= {} chars", key, kMaxImageUrl));
        }
        return std::string(t);
    }
    return std::unexpected(fmt::format("{}: image must be an asset key or an https url on the app origin", key));
}

nlohmann::json activity(const Presence& p) {
    nlohmann::json assets = nlohmann::json::object();
    if (!p.large_image.empty()) assets["large_image"] = p.large_image;
    if (!p.large_text.empty()) assets["large_text"] = p.large_text;
    if (!p.small_image.empty()) assets["small_image"] = p.small_image;
    if (!p.small_text.empty()) assets["small_text"] = p.small_text;
    nlohmann::json a = {{"assets", std::move(assets)}};
    if (p.join_url) a["buttons"] = nlohmann::json::array({{{"label", "Join server"}, {"url", *p.join_url}}});
    if (!p.details.empty()) a["details"] = p.details;
    if (p.party) a["party"] = {{"size", {p.party->first, p.party->second}}};
    if (!p.state.empty()) a["state"] = p.state;
    if (p.start >= 1) a["timestamps"] = {{"start", p.start}};
    return a;
}

nlohmann::json activity_message(const std::optional<Presence>& presence, std::int64_t pid, std::string_view nonce) {
    // nlohmann's objects keep their keys sorted, so every level is written
    // in ascending key order.
    return {
        {"args", {{"activity", presence ? activity(*presence) : nlohmann::json(nullptr)}, {"pid", pid}}},
        {"cmd", "SET_ACTIVITY"},
        {"nonce", nonce},
    };
}

std::string new_nonce() {
    char* s = g_uuid_string_random();
    std::string out(s);
    g_free(s);
    return out;
}

Clock Clock::steady() {
    return {
        .now = [] { return std::chrono::steady_clock::now(); },
        .wait = [](chan::Receiver<Cmd>& rx, std::optional<Duration> d) { return d ? rx.recv_for(*d) : rx.recv(); },
    };
}

void set_clock(Clock clock) {
    std::lock_guard l(g_clock_mutex);
    g_clock = std::move(clock);
}

Worker::Worker(std::string client_id, Clock clock, discord_ipc::Options ipc)
    : client_id_(client_id),
      clock_(std::move(clock)),
      connection_(std::move(client_id), std::move(ipc)),
      next_connect_at_(clock_.now()) {}

std::optional<Presence> Worker::effective() const {
    if (hidden_ || paused_) return std::nullopt;
    return desired_;
}

std::optional<Clock::TimePoint> Worker::deadline(Clock::TimePoint now) const {
    if (!connected_) return next_connect_at_;
    if (effective() == last_sent_) return checked_add(now, kIdle);
    if (!last_sent_at_) return now;
    return checked_add(*last_sent_at_, kThrottle);
}

std::optional<Clock::Duration> Worker::wait_time(std::optional<Clock::TimePoint> deadline, Clock::TimePoint now) {
    if (!deadline) return std::nullopt;
    if (*deadline <= now || *deadline - now <= kFloor) return kFloor;
    return *deadline - now;
}

void Worker::maybe_connect() {
    auto now = clock_.now();
    if (now < next_connect_at_) return;
    next_connect_at_ = checked_add(now, kReconnect).value_or(Clock::TimePoint::max());
    // A failed attempt is quiet: Discord is simply not running.
    if (!connection_.connect()) return;
    connected_ = true;
    last_sent_.reset();
    last_sent_at_.reset();
    log::info(kTarget, "discord: connected");
    flush(false);
}

void Worker::run(chan::Receiver<Cmd>& commands) {
    log::info(kTarget, "discord: presence worker up (application {})", client_id_);
    for (;;) {
        if (connected_) {
            flush(false);
        } else {
            maybe_connect();
        }
        auto now = clock_.now();
        auto [command, error] = clock_.wait(commands, wait_time(deadline(now), now));
        if (command) {
            if (!apply(std::move(*command))) return;
        } else if (error == chan::RecvError::Disconnected) {
            return;
        }
    }
}

bool Worker::apply(Cmd command) {
    struct {
        Worker& w;
        bool operator()(cmd::SetFromPage& c) {
            w.paused_ = false;
            w.desired_ = std::move(c.presence);
            return true;
        }
        bool operator()(cmd::Set& c) {
            w.desired_ = std::move(c.presence);
            return true;
        }
        bool operator()(cmd::Clear&) {
            w.paused_ = true;
            return true;
        }
        bool operator()(cmd::Resume&) {
            w.paused_ = false;
            return true;
        }
        bool operator()(cmd::Visible& c) {
            w.hidden_ = !c.visible;
            return true;
        }
        bool operator()(cmd::Shutdown& c) {
            w.desired_.reset();
            w.flush(true);
            if (w.connected_) w.connection_.close();
            w.connected_ = false;
            c.reply.send(std::monostate{});
            return false;
        }
    } visit{*this};
    return std::visit(visit, command);
}

void Worker::flush(bool force) {
    if (!connected_) return;
    auto e = effective();
    if (e == last_sent_) return;
    if (e && !force && last_sent_at_ &&
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *last_sent_at_) < kThrottle) {
        return;
    }
    auto message = activity_message(e, ::getpid(), new_nonce());
    if (auto w = connection_.send(discord_ipc::Op::Frame, message); !w) {
        lost("write failed: " + w.error());
        return;
    }
    auto reply = connection_.receive();
    if (!reply) {
        lost("read failed: " + reply.error());
        return;
    }
    if (reply->is_object() && reply->value("evt", nlohmann::json()) == "ERROR") {
        log::warn(kTarget, "discord: rejected the card: {}", compact(reply->value("data", nlohmann::json())));
    }
    last_sent_at_ = clock_.now();
    if (e) {
        log::info(kTarget, "discord: presence details={} state={}", text::debug_quote(e->details),
                  text::debug_quote(e->state));
    } else {
        log::info(kTarget, "discord: presence cleared");
    }
    last_sent_ = std::move(e);
}

void Worker::lost(const std::string& reason) {
    log::info(kTarget, "discord: lost ({}); will reconnect", reason);
    connection_.close();
    connected_ = false;
    last_sent_.reset();
    next_connect_at_ = checked_add(clock_.now(), kReconnect).value_or(Clock::TimePoint::max());
}

}  // namespace quarnel::discord
