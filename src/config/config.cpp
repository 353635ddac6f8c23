#include "config/config.h"

#include "base/fatal.h"
#include "base/text.h"
#include "config/build_settings.h"

#include <mutex>

extern const unsigned char quarnel_default_icon[];
extern const std::size_t quarnel_default_icon_size;

namespace quarnel::config {
namespace {

std::string_view host_of(std::string_view origin) {
    auto start = origin.find("://");
    std::string_view rest = start == std::string_view::npos ? origin : origin.substr(start + 3);
    return rest.substr(0, rest.find_first_of("/:?#"));
}

}  // namespace

std::string_view default_origin() { return build::kDefaultOrigin; }

std::string_view default_host() {
    static const std::string host(host_of(build::kDefaultOrigin));
    return host;
}

std::string content_security_policy(std::string_view origin) {
    std::string scheme_sep = "://";
    auto pos = origin.find(scheme_sep);
    std::string www = pos == std::string_view::npos
                          ? "www." + std::string(origin)
                          : std::string(origin.substr(0, pos + 3)) + "www." + std::string(origin.substr(pos + 3));
    return "default-src 'self'; img-src 'self' data:; font-src 'self'; "
           "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src " +
           std::string(origin) + " " + www +
           " http://localhost:* http://127.0.0.1:*; frame-src 'none'; object-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

const platform::Asset* Context::asset(std::string_view key) const {
    for (const auto& a : assets)
        if (a.key == key) return &a;
    return nullptr;
}

platform::AppInfo Context::app_info() const {
    return platform::AppInfo{product_name, identifier, deep_link_schemes(), csp, assets, default_window_icon};
}

std::vector<std::string> Context::deep_link_schemes() const {
    std::vector<std::string> out;
    auto it = plugins.find("deep-link");
    if (it == plugins.end() || !it->contains("desktop")) return out;
    const auto& desktop = (*it)["desktop"];
    if (!desktop.contains("schemes") || !desktop["schemes"].is_array()) return out;
    for (const auto& s : desktop["schemes"])
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

bool Context::has_update_pubkey() const {
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->is_object()) return false;
    auto key = it->find("pubkey");
    if (key == it->end() || !key->is_string()) return false;
    return !text::trim(key->get_ref<const std::string&>()).empty();
}

std::expected<Context, std::string> build_context() {
    Context c;
    c.product_name = "Quarnel";
    c.main_binary_name = "quarnel";
    c.package_name = "quarnel";
    c.description = "Quarnel \u2014 Counter-Strike 1.6 desktop client";
    auto version = Version::parse(build::package_version());
    if (!version)
        return std::unexpected("invalid package version " + std::string(build::package_version()) + ": " +
                               version.error());
    c.version = *version;
    c.identifier = "net.quarnel.client";
    c.csp = content_security_policy(build::kDefaultOrigin);
    c.frontend_dist = "../dist";
    c.assets = embedded_assets();
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.licence = "GPL-3.0-or-later";
    c.external_bins = {"binaries/keltrim"};
    c.plugins = {
        {"deep-link", {{"desktop", {{"schemes", {"vexa", "quarnel"}}}}}},
        {"updater",
         {{"endpoints", {std::string(build::kDefaultOrigin) + "/quarnel/client/releases/latest/download/latest.json"}},
          {"pubkey", std::string(build::updater_pubkey())},
          {"windows", {{"installMode", "passive"}}}}},
    };
    c.default_window_icon = platform::Icon{{quarnel_default_icon, quarnel_default_icon_size}, 32, 32};
    return c;
}

namespace {
std::mutex g_context_mutex;
std::shared_ptr<const Context> g_context;
}  // namespace

void install(std::shared_ptr<const Context> context) {
    std::lock_guard lock(g_context_mutex);
    g_context = std::move(context);
}

const Context& context() {
    std::lock_guard lock(g_context_mutex);
    if (!g_context) {
        auto built = build_context();
        if (!built) fatal::fail(built.error());
        g_context = std::make_shared<const Context>(std::move(*built));
    }
    return *g_context;
}

std::string origin() {
    std::string value;
    const char* env = std::getenv("VEXA_ORIGIN");
    if (env && text::is_valid_utf8(env)) {
        value = env;
    } else {
        value = std::string(build::kDefaultOrigin);
    }
    return std::string(text::trim_trailing(value, '/'));
}

Url origin_url() {
    if (auto u = Url::parse(origin())) return *u;
    auto u = Url::parse(build::kDefaultOrigin);
    if (!u) fatal::fail("DEFAULT_ORIGIN is a valid absolute URL");
    return *u;
}

std::string origin_host() {
    auto url = origin_url();
    return url.host() ? text::ascii_lower(*url.host()) : std::string(default_host());
}

bool is_app_host(std::string_view host) {
    std::string h = text::ascii_lower(text::trim_trailing(host, '.'));
    std::string o = origin_host();
    if (h == o) return true;
    std::string bare(default_host());
    if (o == bare || o == "www." + bare) {
        if (h == bare) return true;
        if (h.size() > bare.size() && h.ends_with("." + bare)) return true;
    }
    return false;
}

bool is_play_path(std::string_view path) {
    path = text::trim_trailing(path, '/');
    return text::iequals(path, "/play") || text::iequals(path, "/play.html");
}

}  // namespace quarnel::config
