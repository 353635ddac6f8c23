#include "services/selfupdate.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/text.h"

namespace quarnel::selfupdate {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxManifest = 1024 * 1024;

std::string errno_text() { return std::strerror(errno); }

// The entry's path inside the folder, "./" and trailing "/" left out; empty
// for the folder itself.
std::expected<std::string, std::string> normalize(std::string_view path) {
    if (path.starts_with('/')) return std::unexpected(fmt::format("{} is an absolute path", text::debug_quote(path)));
    std::string out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") return std::unexpected(fmt::format("{} leaves the folder", text::debug_quote(path)));
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        pos = end + 1;
    }
    return out;
}

// A link at `entry` (a normalized path) to `target` stays inside the folder
// as written.
std::expected<void, std::string> check_link(const std::string& entry, std::string_view target) {
    auto outside = [&] {
        return std::unexpected(fmt::format("the link {} points outside the folder ({})", text::debug_quote(entry),
                                           text::debug_quote(target)));
    };
    if (target.empty() || target.starts_with('/')) return outside();
    long depth = 0;
    for (char c : entry) depth += c == '/';  // the link's own folder
    std::size_t pos = 0;
    while (pos <= target.size()) {
        std::size_t end = target.find('/', pos);
        if (end == std::string_view::npos) end = target.size();
        std::string_view part = target.substr(pos, end - pos);
        if (part == "..") {
            if (--depth < 0) return outside();
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        pos = end + 1;
    }
    return {};
}

// The file's first `limit` bytes (all of it when it is shorter).
std::string read_prefix(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

struct ArchiveCloser {
    void operator()(archive* a) const {
        if (a) archive_free(a);
    }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::expected<void, std::string> copy_data(archive* in, archive* out) {
    for (;;) {
        const void* block;
        std::size_t size;
        la_int64_t offset;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(in)));
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return std::unexpected(std::string(archive_error_string(out)));
    }
}

// A temporary file beside the bundle; its path, and the open descriptor.
std::expected<std::pair<fs::path, int>, std::string> temp_file(const fs::path& dir, const std::string& prefix) {
    std::string templ = (dir / (prefix + "XXXXXX")).string();
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot create a file in {}: {}", dir.string(), errno_text()));
    return std::pair{fs::path(templ), fd};
}

std::expected<fs::path, std::string> temp_dir(const fs::path& dir, const std::string& prefix) {
    std::string templ = (dir / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(templ.data()))
        return std::unexpected(fmt::format("cannot create a folder in {}: {}", dir.string(), errno_text()));
    return fs::path(templ);
}

}  // namespace

std::expected<Release, std::string> parse_manifest(std::string_view json, std::string_view platform) {
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("the release manifest is not valid JSON"));
    if (!doc.is_object()) return std::unexpected(std::string("the release manifest is not a JSON object"));
    auto text_member = [](const nlohmann::json& obj, const char* key) -> const std::string* {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* version = text_member(doc, "version");
    if (!version) return std::unexpected(std::string("the release manifest has no \"version\" text"));
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return std::unexpected(std::string("the release manifest has no \"platforms\" object"));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return std::unexpected(fmt::format("no update for this platform ({})", platform));
    if (!entry->is_object())
        return std::unexpected(fmt::format("the release manifest's {} entry is not an object", platform));
    const std::string* url = text_member(*entry, "url");
    const std::string* signature = text_member(*entry, "signature");
    if (!url) return std::unexpected(fmt::format("the release manifest's {} entry has no \"url\" text", platform));
    if (!signature)
        return std::unexpected(fmt::format("the release manifest's {} entry has no \"signature\" text", platform));
    return Release{*version, *url, *signature};
}

std::expected<Bundle, std::string> locate_bundle(const fs::path& program) {
    std::error_code ec;
    fs::path exe = fs::canonical(program, ec);
    if (ec)
        return std::unexpected(
            fmt::format("cannot resolve the client's program {}: {}", program.string(), ec.message()));
    fs::path bin = exe.parent_path(), root = bin.parent_path();
    if (bin.filename() != "bin" || root == root.root_path())
        return std::unexpected(fmt::format("the client {} does not run from a bundle folder", exe.string()));
    if (!fs::is_regular_file(root / kBundleMarker, ec)) {
        return std::unexpected(fmt::format(
            "the client runs from {}, which is not a self-updating bundle (no {}); updates come with the system's "
            "packages",
            root.string(), kBundleMarker));
    }
    if (::access(root.c_str(), W_OK) != 0) {
        return std::unexpected(
            fmt::format("the bundle folder {} cannot be changed by this user; updates come from whoever installed it",
                        root.string()));
    }
    // The new version is unpacked beside the bundle and swapped in there.
    if (::access(root.parent_path().c_str(), W_OK) != 0) {
        return std::unexpected(fmt::format(
            "the folder {} that holds the bundle cannot be changed by this user, and an update is put in place "
            "there; updates come from whoever installed it",
            root.parent_path().string()));
    }
    return Bundle{root, root / "bin" / "quarnel"};
}

fs::path previous_of(const Bundle& bundle) {
    return bundle.root.parent_path() / ("." + bundle.root.filename().string() + ".previous");
}

std::expected<void, std::string> unpack(const fs::path& package, const fs::path& dest_dir) {
    std::error_code ec;
    // Without links on the way, so that the refusal to write through links
    // only ever concerns the package's own.
    fs::path dest = fs::canonical(dest_dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot use {}: {}", dest_dir.string(), ec.message()));

    ArchivePtr in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(fmt::format("the package cannot be read: {}", archive_error_string(in.get())));
    ArchivePtr out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
            return std::unexpected(fmt::format("the package cannot be read: {}", archive_error_string(in.get())));
        const char* name = archive_entry_pathname(entry);
        if (!name) return std::unexpected(std::string("the package holds an entry without a name"));
        auto path = normalize(name);
        if (!path) return std::unexpected("the package is refused: " + path.error());
        if (archive_entry_hardlink(entry))
            return std::unexpected(fmt::format("the package is refused: {} is a hard link", text::debug_quote(name)));
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (auto ok = check_link(*path, target ? target : ""); !ok)
                return std::unexpected("the package is refused: " + ok.error());
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(
                fmt::format("the package is refused: {} is not a file, folder or link", text::debug_quote(name)));
        }
        if (path->empty()) continue;  // the folder itself
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (dest / *path).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(fmt::format("cannot unpack {}: {}", *path, archive_error_string(out.get())));
        if (type == AE_IFREG) {
            if (auto ok = copy_data(in.get(), out.get()); !ok)
                return std::unexpected(fmt::format("cannot unpack {}: {}", *path, ok.error()));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(fmt::format("cannot unpack {}: {}", *path, archive_error_string(out.get())));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("cannot finish unpacking: {}", archive_error_string(out.get())));
    return {};
}

std::expected<std::string, std::string> signed_release(std::string_view comment, std::string_view platform) {
    auto unnamed = [&] {
        return std::unexpected(
            fmt::format("the package's signature names no release (trusted comment {})", text::debug_quote(comment)));
    };
    std::size_t first = comment.find(' '), last = comment.rfind(' ');
    if (first == std::string_view::npos || first == last) return unnamed();
    std::string_view product = comment.substr(0, first), version = comment.substr(first + 1, last - first - 1),
                     signed_platform = comment.substr(last + 1);
    if (product != "quarnel" || !Version::parse(version)) return unnamed();
    if (signed_platform != platform)
        return std::unexpected(
            fmt::format("the package is signed for {}, not {}", text::debug_quote(signed_platform), platform));
    return std::string(version);
}

std::expected<void, std::string> check_tree(const fs::path& root_dir, std::string_view version) {
    std::error_code ec;
    fs::path root = fs::canonical(root_dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot use {}: {}", root_dir.string(), ec.message()));
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        std::string rel = it->path().lexically_relative(root).string();
        fs::path target = fs::canonical(it->path(), ec);
        if (ec) return std::unexpected(fmt::format("the link {} leads nowhere", text::debug_quote(rel)));
        if (target != root && !inside(target, root))
            return std::unexpected(fmt::format("the link {} leads outside the folder", text::debug_quote(rel)));
    }
    if (ec) return std::unexpected(fmt::format("cannot read the unpacked tree: {}", ec.message()));
    if (!fs::is_regular_file(root / kBundleMarker, ec))
        return std::unexpected(fmt::format("the package has no {}", kBundleMarker));
    // One line (its line break may be missing), and no more read than that
    // line can be.
    std::string marker = read_prefix(root / kBundleMarker, version.size() + 2);
    if (marker.ends_with('\n')) marker.pop_back();
    if (marker != version) {
        return std::unexpected(
            fmt::format("the package's {} says {}, not {}", kBundleMarker, text::debug_quote(marker), version));
    }
    for (const char* program : {"bin/quarnel", "bin/keltrim"}) {
        auto st = fs::status(root / program, ec);
        if (ec || !fs::is_regular_file(st)) return std::unexpected(fmt::format("the package has no {}", program));
        if ((st.permissions() & fs::perms::owner_exec) == fs::perms::none)
            return std::unexpected(fmt::format("the package's {} is not executable", program));
    }
    return {};
}

std::expected<void, std::string> switch_to(const Bundle& bundle, const fs::path& fresh) {
    std::error_code ec;
    fs::path previous = previous_of(bundle);
    // A version kept from an earlier update: the running one has started
    // since, so it is not needed any more.
    fs::remove_all(previous, ec);
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.root.c_str(), RENAME_EXCHANGE) == 0) {
        fs::rename(fresh, previous, ec);  // a failure leaves it under its temporary name
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return std::unexpected(fmt::format("cannot switch to the new version: {}", errno_text()));
    // No exchange on this file system: two renames, the second undone when it fails.
    if (::rename(bundle.root.c_str(), previous.c_str()) != 0)
        return std::unexpected(fmt::format("cannot move the running version aside: {}", errno_text()));
    if (::rename(fresh.c_str(), bundle.root.c_str()) != 0) {
        std::string e = errno_text();
        ::rename(previous.c_str(), bundle.root.c_str());
        return std::unexpected(fmt::format("cannot switch to the new version: {}", e));
    }
    return {};
}

std::expected<Updater, std::string> Updater::build(Config config, Comparator newer) {
    if (config.endpoints.empty()) return std::unexpected(std::string("no release manifest endpoint is configured"));
    auto key = minisign::PublicKey::parse_encoded(text::trim(config.pubkey));
    if (!key) return std::unexpected("the update public key is unusable: " + key.error());
    auto current = Version::parse(config.current_version);
    if (!current) return std::unexpected("this build's version is no semantic version: " + current.error());
    return Updater(std::move(config), std::move(newer), *key, std::move(*current));
}

std::expected<std::optional<Release>, std::string> Updater::check() {
    auto client = http::Client::create(config_.http);
    if (!client) return std::unexpected(client.error().message);
    std::string error;
    for (const auto& endpoint : config_.endpoints) {
        http::Request request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.follow_redirects = true;
        auto got = (*client)->fetch(request, kMaxManifest);
        if (!got) {
            error = fmt::format("the release manifest could not be fetched: {}", got.error().message);
            continue;
        }
        if (got->response.status < 200 || got->response.status > 299) {
            error = fmt::format("the release manifest answered {} {}", got->response.status, got->response.reason);
            continue;
        }
        auto release = parse_manifest(got->body);
        if (!release) return std::unexpected(release.error());
        auto version = Version::parse(release->version);
        if (!version) {
            return std::unexpected(
                fmt::format("the release version {} is no semantic version", text::debug_quote(release->version)));
        }
        if (!newer_(current_, *version)) return std::optional<Release>();
        return std::optional<Release>(std::move(*release));
    }
    return std::unexpected(error);
}

std::expected<fs::path, std::string> Updater::download_and_install(const Release& release, const ChunkFn& chunk,
                                                                   const std::function<void()>& finished) {
    auto bundle = locate_bundle(config_.program);
    if (!bundle) return std::unexpected(bundle.error());
    auto signature = minisign::Signature::parse(release.signature);
    if (!signature) return std::unexpected("the package's signature is unusable: " + signature.error());
    // Which release the package is: what its signer says, checked before a
    // byte of it is fetched. A manifest that names another version (a
    // package of the running client under a higher number, which would
    // install again at every start, or an older release to roll back to) is
    // refused here.
    if (auto ok = minisign::verify_trusted_comment(*signature, key_); !ok)
        return std::unexpected("the package's signature is not valid: " + ok.error());
    auto signed_as = signed_release(signature->trusted_comment);
    if (!signed_as) return std::unexpected(signed_as.error());
    if (*signed_as != release.version) {
        return std::unexpected(
            fmt::format("the package is signed as release {}, not as the manifest's {}", *signed_as, release.version));
    }
    if (!newer_(current_, *Version::parse(*signed_as))) {
        return std::unexpected(fmt::format("the signed release {} is not newer than this client ({})", *signed_as,
                                           config_.current_version));
    }
    auto client = http::Client::create(config_.http);
    if (!client) return std::unexpected(client.error().message);

    fs::path dir = bundle->root.parent_path();
    auto file = temp_file(dir, ".quarnel-download-");
    if (!file) return std::unexpected(file.error());
    auto [package, fd] = *file;
    struct Cleanup {
        fs::path path;
        int fd;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            ::unlink(path.c_str());
        }
    } cleanup{package, fd};

    std::optional<std::uint64_t> total;
    http::Request request;
    request.url = release.url;
    request.follow_redirects = true;
    http::Receive receive;
    receive.limit = kMaxPackage;
    receive.head = [&total](const http::Response& r) -> std::expected<void, std::string> {
        if (r.status < 200 || r.status > 299)
            return std::unexpected(fmt::format("the package download answered {} {}", r.status, r.reason));
        total = r.content_length;
        return {};
    };
    receive.chunk = [&](std::string_view piece) -> std::expected<void, std::string> {
        if (io::write_all(fd, piece) != 0) return std::unexpected("cannot write the package: " + errno_text());
        chunk(piece.size(), total);
        return {};
    };
    if (auto got = (*client)->send(request, receive); !got) {
        return std::unexpected(got.error().kind == http::ErrorKind::TooLarge
                                   ? fmt::format("the package is larger than {} bytes", kMaxPackage)
                                   : "the package could not be downloaded: " + got.error().message);
    }
    if (::close(fd) != 0) {
        cleanup.fd = -1;
        return std::unexpected("cannot write the package: " + errno_text());
    }
    cleanup.fd = -1;
    finished();

    if (auto ok = minisign::verify_file(package, *signature, key_); !ok)
        return std::unexpected("the package's signature is not valid: " + ok.error());

    auto fresh = temp_dir(dir, "." + bundle->root.filename().string() + ".new-");
    if (!fresh) return std::unexpected(fresh.error());
    std::error_code ec;
    auto installed = [&]() -> std::expected<void, std::string> {
        if (auto ok = unpack(package, *fresh); !ok) return ok;
        if (auto ok = check_tree(*fresh, *signed_as); !ok)
            return std::unexpected("the package is refused: " + ok.error());
        // The new folder gets the permissions of the one it replaces.
        fs::permissions(*fresh, fs::status(bundle->root, ec).permissions(), ec);
        return switch_to(*bundle, *fresh);
    }();
    if (!installed) {
        fs::remove_all(*fresh, ec);
        return std::unexpected(installed.error());
    }
    return bundle->program;
}

std::optional<fs::path> Updater::remove_previous() const {
    auto bundle = locate_bundle(config_.program);
    if (!bundle) return std::nullopt;
    fs::path previous = previous_of(*bundle);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(previous, ec))) return std::nullopt;
    fs::remove_all(previous, ec);
    if (ec) return std::nullopt;
    return previous;
}

}  // namespace quarnel::selfupdate
