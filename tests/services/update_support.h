// Test support for the update check: minisign key pairs and signatures made
// with the minisign tool, tarballs written entry by entry (also hostile
// ones), bundle folders, and a listing of a folder to tell that nothing in
// it changed.
#pragma once

#include <cstdint>
#include <expected>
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

// A client program that carries the version as the client does (its
// section .quarnel_version) and runs the shell script with its arguments.
std::string client_program(const std::string& version, const std::string& script);

// The program with its ELF header naming no machine: the kernel refuses to
// start it (ENOEXEC), its sections still read.
std::string for_no_machine(std::string program);

// The entries of a bundle folder: the marker, bin/quarnel (a client_program
// of the version running the script), bin/keltrim and a library with a
// link to it.
std::vector<TarEntry> bundle_entries(const std::string& client_script, const std::string& version);

// A tmpfs mounted at the folder, in the mount namespace the caller has made
// its own, whose free space a test sets: a disk that fills where it wants.
// tmpfs counts whole pages of file data only (folders and short links take
// none).
class SmallDisk {
public:
    static std::expected<SmallDisk, std::string> mount(const std::filesystem::path& dir);
    // Leaves `bytes` free, rounded up to whole pages.
    std::expected<void, std::string> leave_free(std::uint64_t bytes) const;
    std::uint64_t free_bytes() const;
    // What a file of `size` bytes takes there.
    static std::uint64_t taken(std::uint64_t size) { return (size + kPage - 1) / kPage * kPage; }
    static constexpr std::uint64_t kPage = 4096;

private:
    explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

// What the files of the entries take on a SmallDisk.
std::uint64_t taken(const std::vector<TarEntry>& entries);

// Creates the folder from the entries (as the package would unpack).
void make_tree(const std::filesystem::path& dir, const std::vector<TarEntry>& entries);

// Every entry under the folder (relative path) with its type, mode and
// content or link target.
std::map<std::string, std::string> listing(const std::filesystem::path& dir);

}  // namespace quarnel::testing
