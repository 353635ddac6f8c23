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
// ".quarnel-bundle" and its client program (the build writes the version
// into the program's section ".quarnel_version") hold that version. All must
// be the manifest's version, and it must be newer than the running client,
// or nothing is installed.
//
// The bundle folder is always one version whole: the old one, or the new
// one unpacked without a single failed write, written to disk and checked.
// The scratch files of an install (".quarnel-download-XXXXXX",
// ".<name>.new-XXXXXX" beside the bundle) go when it fails, when the client
// quits meanwhile (abandon), and otherwise at the next start
// (remove_leftovers). A new client that cannot be started after the switch
// is switched back (roll_back).
//
// Everything here blocks the calling thread; the HTTP client of a call
// belongs to that thread.
#pragma once

#include <chrono>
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
// paths that leave the folder and links that point outside it. Any result of
// libarchive but a plain success fails it (a write that failed is only a
// warning on libarchive's scale), and so does a quit (abandon) meanwhile.
std::expected<void, std::string> unpack(const std::filesystem::path& package, const std::filesystem::path& dest);

// Writes the files and folders under `root`, and `root` itself, to disk;
// a quit (abandon) meanwhile stops it.
std::expected<void, std::string> sync_tree(const std::filesystem::path& root);

// The version a client program carries: the text of its ELF section
// ".quarnel_version" up to the NULs that end it. The error completes a
// sentence that names the program ("... is not an ELF program").
std::expected<std::string, std::string> program_version(const std::filesystem::path& program);

// The release a package's signature vouches for: the version in its trusted
// comment, "quarnel {version} {platform}" as tools/make-release.sh writes
// it; the error says why the comment names no release of this platform.
std::expected<std::string, std::string> signed_release(std::string_view trusted_comment,
                                                       std::string_view platform = kPlatform);

// Checks an unpacked tree before it is switched in: the marker holding the
// version (one line), the client and the sidecar (executable files), the
// client carrying the version, and no link that leads outside.
std::expected<void, std::string> check_tree(const std::filesystem::path& root, std::string_view version);

// Swaps the new tree in for the bundle's (one atomic exchange where the file
// system offers it) and keeps the old one as the previous version; gives
// where the old one lies.
std::expected<std::filesystem::path, std::string> switch_to(const Bundle& bundle, const std::filesystem::path& fresh);

// Undoes a switch_to: the version kept at `kept` goes back into the bundle
// folder, and the one it had replaced is removed.
std::expected<void, std::string> roll_back(const Bundle& bundle, const std::filesystem::path& kept);

// Removes what installs that did not finish left beside the bundle: files
// named ".quarnel-download-XXXXXX" and folders named ".<name>.new-XXXXXX"
// (XXXXXX: six letters or digits), nothing else, no link of such a name and
// none in use by an install that is still running; gives what it removed.
std::vector<std::filesystem::path> remove_leftovers(const Bundle& bundle);

// On the way out of the client: an install of this process that has not
// switched yet stops and leaves nothing behind; waits at most `wait` for it
// (an unpack stops between two writes, a download at once). An install
// asked for later fails. Any thread.
void abandon(std::chrono::milliseconds wait);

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

    struct Installed {
        Bundle bundle;                   // its program is the one to start
        std::filesystem::path previous;  // where the version it replaced lies
    };

    // Checks that the signature vouches for the release (before anything is
    // fetched), streams the package to a temporary file beside the bundle
    // (`chunk` for each piece, `finished` once it is whole), verifies its
    // signature, unpacks, writes to disk, checks and switches it in.
    std::expected<Installed, std::string> download_and_install(const Release& release, const ChunkFn& chunk,
                                                               const std::function<void()>& finished);

    // Removes the previous version kept beside the bundle, when there is one
    // (the running client has started, so it is no longer needed); gives the
    // folder removed.
    std::optional<std::filesystem::path> remove_previous() const;

    // remove_leftovers beside the running client's bundle.
    std::vector<std::filesystem::path> remove_leftovers() const;

private:
    Updater(Config config, Comparator newer, minisign::PublicKey key, Version current)
        : config_(std::move(config)), newer_(std::move(newer)), key_(key), current_(std::move(current)) {}

    Config config_;
    Comparator newer_;
    minisign::PublicKey key_;
    Version current_;
};

}  // namespace quarnel::selfupdate
