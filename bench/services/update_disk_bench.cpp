// How much disk an install of a release takes beyond the bundle it
// replaces, at its peak, against the package's size; and how long an
// install takes. The release (a package, its manifest and the public key)
// comes from tools/make-release.sh; the package is served on loopback, and
// the bundle sits on a tmpfs of its own, whose free space is set for each
// try: the peak is the least free space with which the install succeeds
// (whole pages; tmpfs counts file data only). Needs a private mount
// namespace (bench/update_disk.sh runs it in one).
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/selfupdate.h"
#include "support/http_standin.h"

namespace fs = std::filesystem;
using namespace quarnel;

namespace {

constexpr std::uint64_t kPage = 4096;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

std::uint64_t used(const fs::path& dir) {
    struct statvfs st {};
    statvfs(dir.c_str(), &st);
    return (st.f_blocks - st.f_bfree) * st.f_frsize;
}

// What the files under the folder take on the tmpfs.
std::uint64_t taken(const fs::path& dir) {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) n += (e.file_size() + kPage - 1) / kPage * kPage;
    return n;
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "update_disk_bench: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path release_dir;
    std::string pubkey;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--release")
            release_dir = argv[i + 1];
        else if (a == "--pubkey")
            pubkey = argv[i + 1];
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else
            die("unknown argument " + a);
    }
    if (release_dir.empty() || pubkey.empty()) die("usage: --release DIR --pubkey BASE64 [--runs N]");
    auto manifest = selfupdate::parse_manifest(read_file(release_dir / "latest.json"));
    if (!manifest) die(manifest.error());
    const std::string package = read_file(release_dir / fs::path(manifest->url).filename());
    if (package.empty()) die("no package beside the manifest");

    testing::HttpStandin server([&](const testing::HttpStandin::Request&, testing::HttpStandin::Conn& c) {
        c.write(testing::http_response(200, "OK", package));
    });
    selfupdate::Release release{manifest->version, server.url("/package.tar.gz"), manifest->signature};

    char templ[] = "/tmp/update-disk-XXXXXX";
    if (!mkdtemp(templ)) die("mkdtemp failed");
    const fs::path disk = templ;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4g") != 0)
        die(std::string("a tmpfs in a private mount namespace: ") + std::strerror(errno));

    const fs::path root = disk / "quarnel";
    selfupdate::Config config;
    config.endpoints = {server.url("/latest.json")};
    config.pubkey = pubkey;
    config.current_version = "0.0.1";
    config.program = root / "bin" / "quarnel";
    auto newer = [](const Version& current, const Version& r) { return r.compare(current) > 0; };
    auto updater = selfupdate::Updater::build(config, newer);
    if (!updater) die(updater.error());

    // An old bundle (its size does not count: the peak is what comes on top
    // of it) and the free space given; whether the install went through.
    std::string last_error;
    auto attempt = [&](std::uint64_t free) {
        for (const auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
        write_file(root / ".quarnel-bundle", "0.0.1\n", fs::perms(0644));
        write_file(root / "bin" / "quarnel", "#!/bin/sh\n", fs::perms(0755));
        write_file(root / "bin" / "keltrim", "#!/bin/sh\n", fs::perms(0755));
        std::string size = "size=" + std::to_string(used(disk) + free);
        if (mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0) die("remount failed");
        auto r = updater->download_and_install(
            release, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
        if (!r) last_error = r.error();
        return r.has_value();
    };

    const std::uint64_t plenty = 3ull << 30;
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!attempt(plenty)) die("the install fails with room enough: " + last_error);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const std::uint64_t tree = taken(root);

    // The least free space, in pages, with which it succeeds.
    std::uint64_t lo = 0, hi = (plenty / kPage);
    while (lo < hi) {
        std::uint64_t mid = (lo + hi) / 2;
        if (attempt(mid * kPage))
            hi = mid;
        else
            lo = mid + 1;
    }
    const std::uint64_t peak = lo * kPage;
    attempt(peak - kPage);
    const std::string short_by_a_page = last_error;
    umount(disk.c_str());
    rmdir(disk.c_str());

    auto mib = [](std::uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::printf("release %s\n", manifest->version.c_str());
    std::printf("package                 %10llu bytes  %8.2f MiB\n", (unsigned long long)package.size(),
                mib(package.size()));
    std::printf("unpacked tree (tmpfs)   %10llu bytes  %8.2f MiB\n", (unsigned long long)tree, mib(tree));
    std::printf(
        "peak beyond the bundle  %10llu bytes  %8.2f MiB  = %.2f x the package, package + tree %+lld bytes\n",
        (unsigned long long)peak, mib(peak), static_cast<double>(peak) / static_cast<double>(package.size()),
        static_cast<long long>(peak) - static_cast<long long>((package.size() + kPage - 1) / kPage * kPage + tree));
    std::printf("one page less fails:    %s\n", short_by_a_page.c_str());
    std::printf(
        "install (download on loopback, verify, unpack, write to disk, switch): median %.3f s, min %.3f s of "
        "%d\n",
        seconds[seconds.size() / 2], seconds.front(), runs);
    return 0;
}
