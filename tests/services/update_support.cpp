#include "update_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <stdexcept>

#include "support/process.h"

namespace quarnel::testing {

namespace fs = std::filesystem;

namespace {

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void run_minisign(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv{MINISIGN};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, {{"PATH", "/usr/bin:/bin"}}, dir, "minisign");
    auto status = p.wait(30s);
    if (!status || *status != 0) throw std::runtime_error("minisign failed: " + p.err() + p.out());
}

}  // namespace

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
    MinisignKey k{dir / (name + ".pub"), dir / (name + ".key"), "", ""};
    run_minisign({"-G", "-f", "-W", "-p", k.pub.string(), "-s", k.secret.string()}, dir);
    k.pub_text = read_file(k.pub);
    k.encoded = base64(k.pub_text);
    return k;
}

std::string release_comment(const std::string& version) { return "quarnel " + version + " linux-x86_64"; }

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy,
                          const std::string& trusted_comment) {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S",         "-s", key.secret.string(), "-m", file.string(), "-x",
                                  sig.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args, file.parent_path());
    std::string text = read_file(sig);
    fs::remove(sig);
    return text;
}

void write_tar(const fs::path& path, const std::vector<TarEntry>& entries, bool gzip) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("cannot write ") + path.string());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case TarEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case TarEntry::Link:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case TarEntry::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case TarEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(a, entry);
        if (e.type == TarEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::string client_program(const std::string& version, const std::string& script) {
    // The stub's placeholder, in a section of 48 bytes (client_stub.cpp).
    static const std::string stub = read_file(CLIENT_STUB);
    const std::string placeholder = "client-stub-version-placeholder";
    std::string program = stub;
    auto at = program.find(placeholder);
    if (at == std::string::npos || version.size() >= 48) throw std::runtime_error("client_program: no room");
    program.replace(at, 48, version + std::string(48 - version.size(), '\0'));
    return program + "\n#client-stub-script\n" + script;
}

std::string for_no_machine(std::string program) {
    if (program.size() < 20 || !program.starts_with("\x7f"
                                                    "ELF"))
        throw std::runtime_error("not an ELF program");
    program[18] = program[19] = '\0';  // e_machine: EM_NONE
    return program;
}

std::vector<TarEntry> bundle_entries(const std::string& client_script, const std::string& version) {
    return {
        {"./", TarEntry::Dir, "", 0755},
        {".quarnel-bundle", TarEntry::File, version + "\n"},
        {"bin/", TarEntry::Dir, "", 0755},
        {"bin/quarnel", TarEntry::File, client_program(version, client_script), 0755},
        {"bin/keltrim", TarEntry::File, "#!/bin/sh\nexit 0\n", 0755},
        {"lib/Quarnel/libsteam_api.so", TarEntry::File, "not really a library " + version},
        {"lib/Quarnel/libsteam_api.so.1", TarEntry::Link, "libsteam_api.so"},
        {"share/icons/hicolor/32x32/apps/net.quarnel.client.png", TarEntry::File, "png"},
    };
}

void make_tree(const fs::path& dir, const std::vector<TarEntry>& entries) {
    fs::create_directories(dir);
    for (const auto& e : entries) {
        fs::path p = dir / e.path;
        switch (e.type) {
            case TarEntry::Dir: fs::create_directories(p); break;
            case TarEntry::File:
                write_file(p, e.data);
                fs::permissions(p, static_cast<fs::perms>(e.mode));
                break;
            case TarEntry::Link:
                fs::create_directories(p.parent_path());
                fs::create_symlink(e.data, p);
                break;
            default: throw std::runtime_error("make_tree: only files, folders and links");
        }
    }
}

std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = it->path().lexically_relative(dir).string();
        struct stat st {};
        lstat(it->path().c_str(), &st);
        std::string mode = std::to_string(st.st_mode & 07777);
        if (it->is_symlink())
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "dir " + mode;
        else
            out[rel] = "file " + mode + " " + read_file(it->path());
    }
    return out;
}

std::expected<SmallDisk, std::string> SmallDisk::mount(const fs::path& dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0)
        return std::unexpected(std::string("mount tmpfs: ") + std::strerror(errno));
    return SmallDisk(dir);
}

std::expected<void, std::string> SmallDisk::leave_free(std::uint64_t bytes) const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return std::unexpected(std::string("statvfs: ") + std::strerror(errno));
    std::uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    std::string size = "size=" + std::to_string(used + taken(bytes));
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, size.c_str()) != 0)
        return std::unexpected("remount " + size + ": " + std::strerror(errno));
    return {};
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs st {};
    ::statvfs(dir_.c_str(), &st);
    return st.f_bfree * st.f_frsize;
}

std::uint64_t taken(const std::vector<TarEntry>& entries) {
    std::uint64_t n = 0;
    for (const auto& e : entries)
        if (e.type == TarEntry::File) n += SmallDisk::taken(e.data.size());
    return n;
}

}  // namespace quarnel::testing
