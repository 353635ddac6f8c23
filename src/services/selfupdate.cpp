#include "services/selfupdate.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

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

// The names of an install's scratch files beside the bundle: the prefix,
// then the six letters or digits of mkstemp and mkdtemp.
constexpr std::string_view kDownloadPrefix = ".quarnel-download-";
std::string fresh_prefix(const Bundle& bundle) { return "." + bundle.root.filename().string() + ".new-"; }

bool scratch_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    for (char c : name.substr(prefix.size())) {
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// A descriptor that closes with its scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Marks a scratch file or folder as in use by a running install, so that
// another client's remove_leftovers passes it over; the lock goes with the
// descriptor (and with the process).
void hold(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

const std::string kQuitting = "the client is quitting";

// This process's install in progress, as the way out (abandon) sees it.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::atomic<bool> quitting{false};
    bool busy = false;         // between the start of an install and its end
    fs::path download, fresh;  // its scratch files; empty once gone
    http::Cancel cancel;       // of its download
};
InFlight& in_flight() {
    static auto* f = new InFlight;  // never destroyed: the way out may come late
    return *f;
}

// The text of libarchive's last error, with the system's reason when it
// has one that the text leaves out ("Write failed" says nothing of a full
// disk).
std::string archive_text(archive* a) {
    const char* said = archive_error_string(a);
    std::string text = said ? said : "unknown error";
    int e = archive_errno(a);
    if (e > 0) {
        std::string reason = std::strerror(e);
        if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
    }
    return text;
}

// libarchive reports a write that failed (a full disk) as ARCHIVE_WARN and
// then extends the file to its full length with zeros: only ARCHIVE_OK is
// a file written whole.
std::expected<void, std::string> copy_data(archive* in, archive* out, const std::atomic<bool>& quitting) {
    for (;;) {
        if (quitting) return std::unexpected(kQuitting);
        const void* block;
        std::size_t size;
        la_int64_t offset;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return std::unexpected(archive_text(in));
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return std::unexpected(archive_text(out));
    }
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
    const std::atomic<bool>& quitting = in_flight().quitting;

    ArchivePtr in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(fmt::format("the package cannot be read: {}", archive_text(in.get())));
    ArchivePtr out(archive_write_disk_new());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    // Every step must give ARCHIVE_OK: libarchive's warnings include writes
    // that failed.
    for (;;) {
        if (quitting) return std::unexpected(kQuitting);
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            return std::unexpected(fmt::format("the package cannot be read: {}", archive_text(in.get())));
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
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return std::unexpected(fmt::format("cannot unpack {}: {}", *path, archive_text(out.get())));
        if (type == AE_IFREG) {
            if (auto ok = copy_data(in.get(), out.get(), quitting); !ok)
                return std::unexpected(
                    ok.error() == kQuitting ? ok.error() : fmt::format("cannot unpack {}: {}", *path, ok.error()));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return std::unexpected(fmt::format("cannot unpack {}: {}", *path, archive_text(out.get())));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("cannot finish unpacking: {}", archive_text(out.get())));
    return {};
}

std::expected<void, std::string> sync_tree(const fs::path& root) {
    auto sync = [&](const fs::path& path, bool folder) -> std::expected<void, std::string> {
        Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0))};
        if (fd.fd < 0 || ::fsync(fd.fd) != 0) {
            std::string rel = path == root ? "." : path.lexically_relative(root).string();
            return std::unexpected(fmt::format("cannot write the new version to disk: {}: {}", rel, errno_text()));
        }
        return {};
    };
    const std::atomic<bool>& quitting = in_flight().quitting;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (quitting) return std::unexpected(kQuitting);
        // A link is written with the folder that holds it.
        auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
        if (auto ok = sync(it->path(), type == fs::file_type::directory); !ok) return ok;
    }
    if (ec) return std::unexpected(fmt::format("cannot read the unpacked tree: {}", ec.message()));
    return sync(root, true);
}

std::expected<std::string, std::string> program_version(const fs::path& program) {
    Fd fd{::open(program.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return std::unexpected(fmt::format("cannot be read: {}", errno_text()));
    if (elf_version(EV_CURRENT) == EV_NONE) return std::unexpected(std::string("cannot be read: libelf is unusable"));
    std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(fd.fd, ELF_C_READ_MMAP, nullptr), elf_end);
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return std::unexpected(std::string("is not an ELF program"));
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf.get(), &names) != 0)
        return std::unexpected(fmt::format("cannot be read: {}", elf_errmsg(-1)));
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn)) != nullptr;) {
        GElf_Shdr header;
        if (!gelf_getshdr(scn, &header)) continue;
        const char* name = elf_strptr(elf.get(), names, header.sh_name);
        if (!name || std::string_view(name) != ".quarnel_version") continue;
        Elf_Data* data = header.sh_type == SHT_NOBITS ? nullptr : elf_getdata(scn, nullptr);
        std::string text = data && data->d_buf ? std::string(static_cast<const char*>(data->d_buf), data->d_size) : "";
        while (text.ends_with('\0')) text.pop_back();
        if (text.empty() || text.find('\0') != std::string::npos)
            return std::unexpected(std::string("carries no readable version in its section .quarnel_version"));
        return text;
    }
    return std::unexpected(std::string("carries no version (it has no section .quarnel_version)"));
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
    // The client is the release as well: a package put together by hand
    // with the program of another version would find the same update
    // again at every start.
    auto built = program_version(root / "bin/quarnel");
    if (!built) return std::unexpected("the package's bin/quarnel " + built.error());
    if (*built != version) {
        return std::unexpected(
            fmt::format("the package's bin/quarnel is version {}, not {}", text::debug_quote(*built), version));
    }
    return {};
}

namespace {

// Writes a folder's entries (renames in it) to disk; errors ignored: both
// trees are on disk whole, and either may be found after a power loss.
void sync_folder(const fs::path& dir) {
    Fd fd{::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)};
    if (fd.fd >= 0) (void)::fsync(fd.fd);
}

bool no_exchange(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP; }

}  // namespace

std::expected<fs::path, std::string> switch_to(const Bundle& bundle, const fs::path& fresh) {
    std::error_code ec;
    fs::path previous = previous_of(bundle);
    // A version kept from an earlier update: the running one has started
    // since, so it is not needed any more.
    fs::remove_all(previous, ec);
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.root.c_str(), RENAME_EXCHANGE) == 0) {
        fs::path kept = previous;
        fs::rename(fresh, previous, ec);
        if (ec) kept = fresh;  // it stays under its temporary name
        sync_folder(bundle.root.parent_path());
        return kept;
    }
    if (!no_exchange(errno)) return std::unexpected(fmt::format("cannot switch to the new version: {}", errno_text()));
    // No exchange on this file system: two renames, the second undone when it fails.
    if (::rename(bundle.root.c_str(), previous.c_str()) != 0)
        return std::unexpected(fmt::format("cannot move the running version aside: {}", errno_text()));
    if (::rename(fresh.c_str(), bundle.root.c_str()) != 0) {
        std::string e = errno_text();
        ::rename(previous.c_str(), bundle.root.c_str());
        return std::unexpected(fmt::format("cannot switch to the new version: {}", e));
    }
    sync_folder(bundle.root.parent_path());
    return previous;
}

std::expected<void, std::string> roll_back(const Bundle& bundle, const fs::path& kept) {
    fs::path dir = bundle.root.parent_path(), failed = kept;
    if (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, bundle.root.c_str(), RENAME_EXCHANGE) != 0) {
        if (!no_exchange(errno))
            return std::unexpected(fmt::format("cannot put the previous version back: {}", errno_text()));
        // Two renames: the version that failed aside under a scratch name
        // (onto an empty folder made for it), then the previous one back.
        auto aside = temp_dir(dir, fresh_prefix(bundle));
        if (!aside) return std::unexpected("cannot put the previous version back: " + aside.error());
        if (::rename(bundle.root.c_str(), aside->c_str()) != 0) {
            std::string e = errno_text();
            ::rmdir(aside->c_str());
            return std::unexpected(fmt::format("cannot put the previous version back: {}", e));
        }
        if (::rename(kept.c_str(), bundle.root.c_str()) != 0) {
            std::string e = errno_text();
            ::rename(aside->c_str(), bundle.root.c_str());
            return std::unexpected(fmt::format("cannot put the previous version back: {}", e));
        }
        failed = *aside;
    }
    sync_folder(dir);
    std::error_code ec;
    fs::remove_all(failed, ec);  // what stays is removed at the next start
    return {};
}

std::vector<fs::path> remove_leftovers(const Bundle& bundle) {
    std::vector<fs::path> removed;
    fs::path dir = bundle.root.parent_path();
    const std::string fresh = fresh_prefix(bundle);
    Fd dfd{::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)};
    if (dfd.fd < 0) return removed;
    int listed = ::dup(dfd.fd);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
        if (listed >= 0) ::close(listed);
        return removed;
    }
    std::vector<std::pair<std::string, bool>> found;  // name, whether a folder
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (scratch_name(name, kDownloadPrefix)) found.emplace_back(name, false);
        if (scratch_name(name, fresh)) found.emplace_back(name, true);
    }
    ::closedir(d);
    for (const auto& [name, folder] : found) {
        // Opened without following a link, as the type it must have, and
        // passed over while a running install holds it.
        Fd fd{::openat(dfd.fd, name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0))};
        struct stat st {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) continue;
        if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code ec;
        if (folder) {
            fs::remove_all(dir / name, ec);  // links inside are removed, not followed
        } else if (::unlinkat(dfd.fd, name.c_str(), 0) != 0) {
            ec.assign(errno, std::generic_category());
        }
        if (!ec) removed.push_back(dir / name);
    }
    return removed;
}

void abandon(std::chrono::milliseconds wait) {
    InFlight& f = in_flight();
    std::unique_lock lock(f.mutex);
    f.quitting = true;
    f.cancel.cancel();
    // The package goes at once: its download may be waiting on the network.
    if (!f.download.empty()) ::unlink(f.download.c_str());
    // The unpack stops at its next write and removes its folder.
    f.idle.wait_for(lock, wait, [&] { return !f.busy; });
    std::error_code ec;
    if (!f.fresh.empty()) fs::remove_all(f.fresh, ec);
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

std::expected<Updater::Installed, std::string> Updater::download_and_install(const Release& release,
                                                                             const ChunkFn& chunk,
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

    // From here on the way out (abandon) knows of the install: it cancels
    // the download, stops the unpack and removes what they left.
    InFlight& f = in_flight();
    {
        std::lock_guard lock(f.mutex);
        if (f.quitting) return std::unexpected(kQuitting);
        f.busy = true;
    }
    struct Done {
        InFlight& f;
        ~Done() {
            std::lock_guard lock(f.mutex);
            f.busy = false;
            f.download.clear();
            f.fresh.clear();
            f.idle.notify_all();
        }
    } done{f};

    fs::path dir = bundle->root.parent_path();
    auto file = temp_file(dir, std::string(kDownloadPrefix));
    if (!file) return std::unexpected(file.error());
    auto [package, fd] = *file;
    hold(fd);
    struct Cleanup {
        fs::path path;
        int fd;
        Fd held;  // the lock stays with the package until it is gone
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            ::unlink(path.c_str());
        }
    } cleanup{package, fd, {::dup(fd)}};
    {
        std::lock_guard lock(f.mutex);
        f.download = package;
    }

    std::optional<std::uint64_t> total;
    http::Request request;
    request.url = release.url;
    request.follow_redirects = true;
    http::Receive receive;
    receive.limit = kMaxPackage;
    receive.cancel = &f.cancel;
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
        if (f.quitting) return std::unexpected(kQuitting);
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

    if (f.quitting) return std::unexpected(kQuitting);
    auto fresh = temp_dir(dir, fresh_prefix(*bundle));
    if (!fresh) return std::unexpected(fresh.error());
    Fd fresh_held{::open(fresh->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)};
    if (fresh_held.fd >= 0) hold(fresh_held.fd);
    {
        std::lock_guard lock(f.mutex);
        f.fresh = *fresh;
    }
    std::error_code ec;
    auto installed = [&]() -> std::expected<fs::path, std::string> {
        if (auto ok = unpack(package, *fresh); !ok) return std::unexpected(ok.error());
        // Nothing is switched in that is not on the disk whole.
        if (auto ok = sync_tree(*fresh); !ok) return std::unexpected(ok.error());
        if (auto ok = check_tree(*fresh, *signed_as); !ok)
            return std::unexpected("the package is refused: " + ok.error());
        // The new folder gets the permissions of the one it replaces.
        fs::permissions(*fresh, fs::status(bundle->root, ec).permissions(), ec);
        // A quit has either come before the switch, which then does not
        // happen, or waits until it is done.
        std::lock_guard lock(f.mutex);
        if (f.quitting) return std::unexpected(kQuitting);
        auto kept = switch_to(*bundle, *fresh);
        if (kept) f.fresh.clear();
        return kept;
    }();
    if (!installed) {
        fs::remove_all(*fresh, ec);
        return std::unexpected(installed.error());
    }
    return Installed{*bundle, *installed};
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

std::vector<fs::path> Updater::remove_leftovers() const {
    auto bundle = locate_bundle(config_.program);
    if (!bundle) return {};
    return selfupdate::remove_leftovers(*bundle);
}

}  // namespace quarnel::selfupdate
