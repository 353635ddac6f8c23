// The application context (the build's identity and configuration, handed to
// the window framework) and the game site's origin.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "base/url.h"
#include "platform/app_info.h"

namespace quarnel::config {

struct Context {
    std::string product_name;
    std::string main_binary_name;
    std::string package_name;
    std::string description;
    Version version;
    std::string identifier;
    std::string csp;
    std::string frontend_dist;
    std::vector<platform::Asset> assets;
    std::vector<std::string> bundle_icons;
    std::string licence;
    std::vector<std::string> external_bins;
    // Plug-in configuration by plug-in name ("deep-link", "updater").
    nlohmann::json plugins;
    std::optional<platform::Icon> default_window_icon;

    const platform::Asset* asset(std::string_view key) const;
    std::vector<std::string> deep_link_schemes() const;
    // The "pubkey" of the updater configuration, when it is a text that is
    // not empty after trimming.
    bool has_update_pubkey() const;
    // What the window framework needs of it.
    platform::AppInfo app_info() const;
};

// The embedded page assets of this build (generated at build time).
std::vector<platform::Asset> embedded_assets();

// Builds the context from the build's settings; fails only in a defective
// build (a version text that is no semantic version).
std::expected<Context, std::string> build_context();

// The context of this run: the one installed at start-up, else (in tests and
// tools that install none) one built on first use.
const Context& context();
void install(std::shared_ptr<const Context> context);

// The built-in origin (a build setting) and its bare host.
std::string_view default_origin();
std::string_view default_host();

// The content-security policy of the embedded pages for a built-in origin.
std::string content_security_policy(std::string_view default_origin);

// The site origin: VEXA_ORIGIN when set to valid UTF-8 (even empty), else the
// built-in origin; every trailing "/" removed. Read afresh on every call.
std::string origin();

// The site origin parsed; the built-in origin when it does not parse.
Url origin_url();

// The origin's host, lower-cased; the built-in bare host when it has none.
std::string origin_host();

// The host belongs to the game site (trailing dots and letter case aside).
bool is_app_host(std::string_view host);

// The path names the play page ("/play" or "/play.html").
bool is_play_path(std::string_view path);

}  // namespace quarnel::config
