// The self-update component: the release manifest, the signed package, and
// its installation into the bundle folder the client runs from.
//
// A bundle folder holds an installed client tree (bin/quarnel, bin/keltrim,
// lib/Quarnel/..., share/...) and the file ".quarnel-bundle" with the
// version of that client; the user must be able to write it and the folder
// it sits in. An update is downloaded beside the bundle, verified with the
// release signer's minisign key before anything is unpacked, unpacked next
// to it, checked, and swapped in with one atomic exchange of the two
// folders; the previous version stays beside it (".<name>.previous") until
// the new one has started once. A client installed anywhere else (by the
// system's package manager) does not update itself.
//
// The release a package is comes from what is signed, not from the
// manifest: the signature's trusted comment (covered by its global
// signature) reads "quarnel {version} linux-x86_64", and the package's
// ".quarnel-bundle" holds that version. Both must be the manifest's version,
// and it must be newer than the running client, or nothing is installed.
//
// Everything here blocks the calling thread; the HTTP client of a call
// belongs to that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "net/http.h"
#include "services/minisign.h"

namespace quarnel::selfupdate {

// The manifest's key for this client's packages.
inline constexpr std::string_view kPlatform = "linux-x86_64";
// The most a package may weigh.
inline constexpr std::uint64_t kMaxPackage = 512ull * 1024 * 1024;
// The file that marks a bundle folder.
inline constexpr std::string_view kBundleMarker = ".quarnel-bundle";

struct Release {
    std::string version;    // the release's version text
    std::string url;        // its package for this platform
    std::string signature;  // the text of the package's .minisig file
};

// Reads the manifest: {"version": text, "platforms": {platform: {"url":
// text, "signature": text}}}; unknown members are ignored, a missing entry
// for the platform is an error.
std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view platform = kPlatform);

struct Bundle {
    std::filesystem::path root;     // the bundle folder
    std::filesystem::path program;  // root/bin/quarnel
};

// The bundle folder that the program runs from, when it is one that can
// update itself; the error says why not.
std::expected<Bundle, std::string> locate_bundle(const std::filesystem::path& program);

// Where the previous version of a bundle is kept.
std::filesystem::path previous_of(const Bundle& bundle);

// Unpacks a package (a compressed tarball) into `dest`, which must exist and
// be empty; refuses entries that are not plain files, folders or links,
// paths that leave the folder and links that point outside it.
std::expected<void, std::string> unpack(const std::filesystem::path& package, const std::filesystem::path& dest);

// The release a package's signature vouches for: the version in its trusted
// comment, "quarnel {version} {platform}" as tools/make-release.sh writes
// it; the error says why the comment names no release of this platform.
std::expected<std::string, std::string> signed_release(std::string_view trusted_comment,
                                                       std::string_view platform = kPlatform);

// Checks an unpacked tree before it is switched in: the marker holding the
// version (one line), the client and the sidecar (executable files), and no
// link that leads outside.
std::expected<void, std::string> check_tree(const std::filesystem::path& root, std::string_view version);

// Swaps the new tree in for the bundle's (one atomic exchange where the file
// system offers it) and keeps the old one as the previous version.
std::expected<void, std::string> switch_to(const Bundle& bundle, const std::filesystem::path& fresh);

struct Config {
    std::vector<std::string> endpoints;  // the manifest's URLs, tried in order
    std::string pubkey;                  // the minisign public-key file, base64
    std::string current_version;         // this build's package version
    std::filesystem::path program;       // the running client's program
    http::Options http;                  // time-outs, trusted certificates
};

// Whether the release counts as newer than the current version.
using Comparator = std::function<bool(const Version& current, const Version& release)>;

class Updater {
public:
    static std::expected<Updater, std::string> build(Config config, Comparator newer);

    // No update, an update, or an error.
    std::expected<std::optional<Release>, std::string> check();

    // Chunk length, and the package's total length when the server gave one.
    using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

    // Checks that the signature vouches for the release (before anything is
    // fetched), streams the package to a temporary file beside the bundle
    // (`chunk` for each piece, `finished` once it is whole), verifies its
    // signature, unpacks, checks and switches it in; gives the program to
    // start.
    std::expected<std::filesystem::path, std::string> download_and_install(const Release& release, const ChunkFn& chunk,
                                                                           const std::function<void()>& finished);

    // Removes the previous version kept beside the bundle, when there is one
    // (the running client has started, so it is no longer needed); gives the
    // folder removed.
    std::optional<std::filesystem::path> remove_previous() const;

private:
    Updater(Config config, Comparator newer, minisign::PublicKey key, Version current)
        : config_(std::move(config)), newer_(std::move(newer)), key_(key), current_(std::move(current)) {}

    Config config_;
    Comparator newer_;
    minisign::PublicKey key_;
    Version current_;
};

}  // namespace quarnel::selfupdate
