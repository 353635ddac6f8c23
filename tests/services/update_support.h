// Test support for the update check: minisign key pairs and signatures made
// with the minisign tool, tarballs written entry by entry (also hostile
// ones), bundle folders, and a listing of a folder to tell that nothing in
// it changed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quarnel::testing {

struct MinisignKey {
    std::filesystem::path pub, secret;
    std::string pub_text;  // the public-key file
    std::string encoded;   // its text in base64, as the build setting holds it
};

// A new key pair (without a password) in the folder.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// The trusted comment that names a release, as tools/make-release.sh
// writes it: "quarnel {version} linux-x86_64".
std::string release_comment(const std::string& version);

// The text of the .minisig file for the file: prehashed ("ED") or, with
// legacy, over the file itself ("Ed").
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "test release");

struct TarEntry {
    enum Type { File, Dir, Link, HardLink, Fifo };
    std::string path;
    Type type = File;
    std::string data;  // File: the content; Link and HardLink: the target
    int mode = 0644;
};

// Writes a tarball of the entries as given (gzip-compressed unless plain).
void write_tar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gzip = true);

// The entries of a bundle folder: the marker, bin/quarnel (a shell script
// with the body given), bin/keltrim and a library with a link to it.
std::vector<TarEntry> bundle_entries(const std::string& client_script, const std::string& version);

// Creates the folder from the entries (as the package would unpack).
void make_tree(const std::filesystem::path& dir, const std::vector<TarEntry>& entries);

// Every entry under the folder (relative path) with its type, mode and
// content or link target.
std::map<std::string, std::string> listing(const std::filesystem::path& dir);

}  // namespace quarnel::testing
