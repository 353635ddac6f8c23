// The update check's pieces on their own: version keys and the comparator,
// the release manifest, minisign signatures (made with the minisign tool),
// and the package's unpacking, checks and switch-over in a scratch folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "services/minisign.h"
#include "services/selfupdate.h"
#include "services/updates.h"
#include "support/process.h"
#include "update_support.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

Version version(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::string pre = "", std::string build = "") {
    return Version{a, b, c, std::move(pre), std::move(build)};
}

Version parse(std::string_view text) {
    auto v = Version::parse(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(Version{});
}

TEST(VersionKey, PreReleaseNumberOrZero) {
    struct Case {
        Version v;
        updates::VersionKey key;
    } cases[] = {
        {version(1, 2, 3), {1, 2, 3, 0}},
        {version(1, 2, 3, "5"), {1, 2, 3, 5}},
        {version(1, 2, 3, "+7"), {1, 2, 3, 7}},
        {version(1, 2, 3, "+"), {1, 2, 3, 0}},
        {version(1, 2, 3, "-"), {1, 2, 3, 0}},
        {version(1, 2, 3, "-4"), {1, 2, 3, 0}},
        {version(1, 2, 3, "rc.1"), {1, 2, 3, 0}},
        {version(1, 2, 3, "4a"), {1, 2, 3, 0}},
        {version(1, 2, 3, "007"), {1, 2, 3, 7}},
        {version(1, 2, 3, "18446744073709551615"), {1, 2, 3, UINT64_MAX}},
        {version(1, 2, 3, "18446744073709551616"), {1, 2, 3, 0}},
        {version(1, 2, 3, "99999999999999999999999"), {1, 2, 3, 0}},
        {version(1, 41, 1, "", "4"), {1, 41, 1, 0}},
        {version(UINT64_MAX, 0, 1, "1", "x"), {UINT64_MAX, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updates::version_key(c.v), c.key) << c.v.to_string() << " pre " << c.v.pre;
    }
}

TEST(VersionKey, ComparatorCountsOnlyANewerKey) {
    struct Case {
        std::string current, release;
        bool newer;
    } cases[] = {
        {"1.41.1+4", "1.41.1-5", true},   // n 5 > 0
        {"1.41.1+4", "1.41.1+5", false},  // build metadata does not count
        {"1.41.1+4", "1.41.1", false},   {"1.2.3-4", "1.2.3-5", true},
        {"1.2.3", "1.2.3-4", true},                                       // unlike semantic version order
        {"1.2.3-4", "1.2.3", false},     {"1.2.3", "1.2.3-rc.1", false},  // n = 0
        {"1.2.3-99", "1.2.4", true},     {"1.2.4", "1.2.3-99", false},
        {"1.2.3", "1.10.0", true},  // numbers, not texts
        {"2.0.0", "1.99.99-99", false},  {"1.2.3", "1.2.3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updates::is_newer(parse(c.current), parse(c.release)), c.newer) << c.current << " -> " << c.release;
    }
}

TEST(Manifest, ReadsThePlatformEntry) {
    struct Case {
        std::string name, json;
        std::string error;  // empty: parses
    } cases[] = {
        {"good", R"({"version":"1.42.0","platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"S"}}})",
         ""},
        {"unknown_members",
         R"({"version":"1.42.0","notes":"x","pub_date":1,"platforms":{"windows-x86_64":{"url":1},)"
         R"("linux-x86_64":{"url":"https://h/p.tar.gz","signature":"S","size":3}}})",
         ""},
        {"missing_platform", R"({"version":"1.42.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "no update for this platform (linux-x86_64)"},
        {"bad_json", R"({"version":"1.42.0",)", "the release manifest is not valid JSON"},
        {"empty", "", "the release manifest is not valid JSON"},
        {"not_object", R"(["1.42.0"])", "the release manifest is not a JSON object"},
        {"version_number", R"({"version":1.42,"platforms":{}})", "the release manifest has no \"version\" text"},
        {"no_version", R"({"platforms":{}})", "the release manifest has no \"version\" text"},
        {"platforms_list", R"({"version":"1.42.0","platforms":[]})",
         "the release manifest has no \"platforms\" object"},
        {"entry_text", R"({"version":"1.42.0","platforms":{"linux-x86_64":"https://h/p"}})",
         "the release manifest's linux-x86_64 entry is not an object"},
        {"url_number", R"({"version":"1.42.0","platforms":{"linux-x86_64":{"url":5,"signature":"S"}}})",
         "the release manifest's linux-x86_64 entry has no \"url\" text"},
        {"no_signature", R"({"version":"1.42.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the release manifest's linux-x86_64 entry has no \"signature\" text"},
    };
    for (const auto& c : cases) {
        auto r = selfupdate::parse_manifest(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->version, "1.42.0") << c.name;
            EXPECT_EQ(r->url, "https://h/p.tar.gz") << c.name;
            EXPECT_EQ(r->signature, "S") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(SignedRelease, OnlyTheCommentThatTheReleaseScriptWritesNamesARelease) {
    struct Case {
        std::string comment;
        std::string release;  // empty: the error
        std::string error = "";
    } cases[] = {
        {"quarnel 1.42.0 linux-x86_64", "1.42.0"},
        {"quarnel 1.41.1-5+b7 linux-x86_64", "1.41.1-5+b7"},
        {"quarnel 1.42.0 windows-x86_64", "", "the package is signed for \"windows-x86_64\", not linux-x86_64"},
        // minisign's own comment when none is given
        {"timestamp:1700000000\tfile:quarnel.tar.gz\thashed", "", "names no release"},
        {"test release", "", "names no release"},
        {"quarnel 1.42.0", "", "names no release"},
        {"quarnel  1.42.0 linux-x86_64", "", "names no release"},
        {"quarnel 1.42.0 linux-x86_64 and more", "", "names no release"},
        {"quarnel banana linux-x86_64", "", "names no release"},
        {"Quarnel 1.42.0 linux-x86_64", "", "names no release"},
        {"", "", "names no release"},
    };
    for (const auto& c : cases) {
        auto r = selfupdate::signed_release(c.comment);
        if (!c.release.empty()) {
            ASSERT_TRUE(r) << c.comment << ": " << r.error();
            EXPECT_EQ(*r, c.release);
        } else {
            ASSERT_FALSE(r) << c.comment;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.comment << ": " << r.error();
        }
    }
    EXPECT_EQ(selfupdate::signed_release("test release").error(),
              "the package's signature names no release (trusted comment \"test release\")");
}

class Signatures : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = testing::make_minisign_key(tmp_.path(), "release");
        other_ = testing::make_minisign_key(tmp_.path(), "other");
        file_ = tmp_.path() / "package.tar.gz";
        testing::write_file(file_, std::string(100000, 'p') + "the end");
    }

    std::expected<void, std::string> check(const std::string& sig_text, const fs::path& file) const {
        auto key = minisign::PublicKey::parse_encoded(key_.encoded);
        if (!key) return std::unexpected("key: " + key.error());
        auto sig = minisign::Signature::parse(sig_text);
        if (!sig) return std::unexpected("parse: " + sig.error());
        return minisign::verify_file(file, *sig, *key);
    }

    // The signature file with one line replaced.
    static std::string with_line(const std::string& text, int n, const std::string& line) {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t eol = text.find('\n', pos);
            lines.push_back(text.substr(pos, eol - pos));
            pos = eol == std::string::npos ? text.size() : eol + 1;
        }
        lines.at(n) = line;
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    static std::string line(const std::string& text, int n) {
        std::size_t pos = 0;
        for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
        return text.substr(pos, text.find('\n', pos) - pos);
    }

    testing::TempDir tmp_{"minisign"};
    testing::MinisignKey key_, other_;
    fs::path file_;
};

TEST_F(Signatures, Table) {
    std::string hashed = testing::minisign_sign(key_, file_);
    std::string legacy = testing::minisign_sign(key_, file_, true);
    std::string foreign = testing::minisign_sign(other_, file_);
    ASSERT_TRUE(minisign::Signature::parse(hashed).value().prehashed) << hashed;   // "ED"
    ASSERT_FALSE(minisign::Signature::parse(legacy).value().prehashed) << legacy;  // "Ed"

    fs::path flipped = tmp_.path() / "flipped.tar.gz";
    std::string bytes = testing::read_file(file_);
    bytes[5000] ^= 0x01;
    testing::write_file(flipped, bytes);

    // The other key's signature carrying this key's id.
    auto key = minisign::PublicKey::parse_encoded(key_.encoded);
    ASSERT_TRUE(key) << key.error();
    auto foreign_sig = minisign::Signature::parse(foreign);
    ASSERT_TRUE(foreign_sig) << foreign_sig.error();
    auto forged = *foreign_sig;
    forged.key_id = key->key_id;

    struct Case {
        std::string name, sig;
        fs::path file;
        std::string error;  // empty: verified; else the start of the error
    } cases[] = {
        {"prehashed", hashed, file_, ""},
        {"legacy", legacy, file_, ""},
        {"crlf",
         [&] {
             std::string s;
             for (char c : hashed) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return s;
         }(),
         file_, ""},
        {"extra_lines", hashed + "\nsomething else\nand more\n", file_, ""},
        {"no_final_line_break", hashed.substr(0, hashed.size() - 1), file_, ""},
        {"flipped_byte_prehashed", hashed, flipped, "the signature does not match the file"},
        {"flipped_byte_legacy", legacy, flipped, "the signature does not match the file"},
        {"another_key", foreign, file_, "signed with another key (key id "},
        {"tampered_trusted_comment", with_line(hashed, 2, "trusted comment: test release, but newer"), file_,
         "the trusted comment does not match its signature"},
        {"tampered_global_signature", with_line(hashed, 3, line(legacy, 3)), file_,
         "the trusted comment does not match its signature"},
        {"three_lines", with_line(hashed, 3, "").substr(0, hashed.rfind('\n', hashed.size() - 2) + 1), file_,
         "parse: not a minisign signature (fewer than four lines)"},
        {"no_untrusted_comment", with_line(hashed, 0, "comment: x"), file_,
         "parse: not a minisign signature (no untrusted comment line)"},
        {"no_trusted_comment", with_line(hashed, 2, "comment: x"), file_,
         "parse: not a minisign signature (no trusted comment line)"},
        {"bad_base64", with_line(hashed, 1, "RUQ!!!"), file_, "parse: not a minisign signature (bad signature line)"},
        {"public_key_as_signature", key_.pub_text + key_.pub_text, file_,
         "parse: not a minisign signature (no trusted comment line)"},
    };
    for (const auto& c : cases) {
        auto r = check(c.sig, c.file);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        }
    }

    // Another key's signature under this key's id: the check itself fails.
    auto r = minisign::verify_file(file_, forged, *key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the signature does not match the file");
    // And the key id names both keys as minisign prints them.
    auto other = minisign::verify_file(file_, *foreign_sig, *key);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find(minisign::key_id_text(key->key_id)), std::string::npos) << other.error();
    EXPECT_NE(key_.pub_text.find(minisign::key_id_text(key->key_id)), std::string::npos) << key_.pub_text;
}

TEST_F(Signatures, TheTrustedCommentIsCheckedWithoutTheFile) {
    std::string sig = testing::minisign_sign(key_, file_, false, "quarnel 1.42.0 linux-x86_64");
    auto key = minisign::PublicKey::parse_encoded(key_.encoded).value();
    struct Case {
        std::string name, sig;
        std::string error;  // empty: holds
    } cases[] = {
        {"signed", sig, ""},
        {"edited", with_line(sig, 2, "trusted comment: quarnel 99.0.0 linux-x86_64"),
         "the trusted comment does not match its signature"},
        {"another_key", testing::minisign_sign(other_, file_, false, "quarnel 1.42.0 linux-x86_64"),
         "signed with another key (key id "},
    };
    for (const auto& c : cases) {
        auto parsed = minisign::Signature::parse(c.sig);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        auto r = minisign::verify_trusted_comment(*parsed, key);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        }
    }
}

TEST_F(Signatures, PublicKeyForms) {
    std::string unpadded = key_.encoded;
    while (unpadded.ends_with('=')) unpadded.pop_back();
    struct Case {
        std::string name, text;
        bool encoded, ok;
    } cases[] = {
        {"file", key_.pub_text, false, true},
        {"encoded", key_.encoded, true, true},
        {"encoded_unpadded", unpadded, true, true},
        {"key_line_only", line(key_.pub_text, 1), false, false},
        {"not_base64", "####", true, false},
        {"signature_as_key", testing::minisign_sign(key_, file_), false, false},
        {"empty", "", true, false},
    };
    for (const auto& c : cases) {
        auto k = c.encoded ? minisign::PublicKey::parse_encoded(c.text) : minisign::PublicKey::parse(c.text);
        EXPECT_EQ(k.has_value(), c.ok) << c.name << (k ? "" : ": " + k.error());
    }
}

// ---------------------------------------------------------------- packages

class Packages : public ::testing::Test {
protected:
    fs::path tar(const std::string& name, const std::vector<TarEntry>& entries) {
        fs::path p = tmp_.path() / (name + ".tar.gz");
        testing::write_tar(p, entries);
        return p;
    }
    fs::path fresh_dest(const std::string& name) {
        fs::path d = tmp_.path() / "site" / name;
        fs::create_directories(d);
        return d;
    }
    testing::TempDir tmp_{"packages"};
};

TEST_F(Packages, AGoodPackageUnpacksWithItsModesAndLinks) {
    auto entries = testing::bundle_entries("echo new\n", "1.42.0");
    fs::path dest = fresh_dest("good");
    auto r = selfupdate::unpack(tar("good", entries), dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(selfupdate::check_tree(dest, "1.42.0")) << testing::listing(dest).size();
    auto l = testing::listing(dest);
    EXPECT_EQ(l["bin/quarnel"], "file 493 " + testing::client_program("1.42.0", "echo new\n"));  // 0755
    EXPECT_EQ(l["lib/Quarnel/libsteam_api.so"], "file 420 not really a library 1.42.0");         // 0644
    EXPECT_EQ(l["lib/Quarnel/libsteam_api.so.1"], "link libsteam_api.so");
    EXPECT_EQ(l[".quarnel-bundle"], "file 420 1.42.0\n");
}

TEST_F(Packages, EntriesThatLeaveTheFolderAreRefused) {
    auto base = testing::bundle_entries("echo new\n", "1.42.0");
    struct Case {
        std::string name;
        std::vector<TarEntry> extra;
        std::string error;
    } cases[] = {
        {"dotdot", {{"../evil", TarEntry::File, "x"}}, "\"../evil\" leaves the folder"},
        {"inner_dotdot", {{"bin/../../evil", TarEntry::File, "x"}}, "\"bin/../../evil\" leaves the folder"},
        {"absolute", {{"/tmp/evil", TarEntry::File, "x"}}, "\"/tmp/evil\" is an absolute path"},
        {"absolute_link", {{"bin/etc", TarEntry::Link, "/etc"}}, "the link \"bin/etc\" points outside the folder"},
        {"link_up", {{"bin/up", TarEntry::Link, "../.."}}, "the link \"bin/up\" points outside the folder"},
        {"link_deep_up",
         {{"a/b/c", TarEntry::Link, "../x/../../../y"}},
         "the link \"a/b/c\" points outside the folder"},
        {"hard_link", {{"bin/passwd", TarEntry::HardLink, "/etc/passwd"}}, "\"bin/passwd\" is a hard link"},
        {"fifo", {{"bin/pipe", TarEntry::Fifo}}, "\"bin/pipe\" is not a file, folder or link"},
        // Each link alone stays inside; followed one after the other they
        // lead out.
        {"link_chain",
         {{"self", TarEntry::Link, "."}, {"bin/esc", TarEntry::Link, "../self/.."}},
         "the link \"bin/esc\" leads outside the folder"},
        // A file written through a link of the package.
        {"through_link", {{"inlib", TarEntry::Link, "lib"}, {"inlib/x", TarEntry::File, "x"}}, "cannot unpack inlib/x"},
    };
    for (const auto& c : cases) {
        auto entries = base;
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        fs::path dest = fresh_dest(c.name);
        auto before = testing::listing(tmp_.path() / "site");
        auto r = selfupdate::unpack(tar(c.name, entries), dest);
        if (r) r = selfupdate::check_tree(dest, "1.42.0");
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        // Nothing landed beside the folder or above it.
        for (const auto& [path, what] : testing::listing(tmp_.path() / "site")) {
            EXPECT_TRUE(path.starts_with(c.name + "/") || before.contains(path) || path == c.name)
                << c.name << " wrote " << path;
        }
        EXPECT_FALSE(fs::exists(tmp_.path() / "evil")) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/evil")) << c.name;
    }
}

TEST_F(Packages, TheUnpackedTreeMustHoldARunnableClient) {
    auto base = testing::bundle_entries("echo new\n", "1.42.0");
    auto without = [&](const std::string& path) {
        auto e = base;
        std::erase_if(e, [&](const TarEntry& x) { return x.path == path; });
        return e;
    };
    auto marker = [&](const std::string& text) {
        auto e = base;
        for (auto& x : e)
            if (x.path == ".quarnel-bundle") x.data = text;
        return e;
    };
    auto client = [&](const std::string& program) {
        auto e = base;
        for (auto& x : e)
            if (x.path == "bin/quarnel") x.data = program;
        return e;
    };
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error;
    } cases[] = {
        {"no_marker", without(".quarnel-bundle"), "the package has no .quarnel-bundle"},
        {"no_client", without("bin/quarnel"), "the package has no bin/quarnel"},
        {"no_sidecar", without("bin/keltrim"), "the package has no bin/keltrim"},
        {"client_not_executable",
         [&] {
             auto e = base;
             for (auto& x : e)
                 if (x.path == "bin/quarnel") x.mode = 0644;
             return e;
         }(),
         "the package's bin/quarnel is not executable"},
        {"dangling_link",
         [&] {
             auto e = base;
             e.push_back({"lib/gone.so", TarEntry::Link, "nothing-here.so"});
             return e;
         }(),
         "the link \"lib/gone.so\" leads nowhere"},
        // The marker holds the client's version, which must be the release's.
        {"marker_of_another_version", marker("1.41.1+4\n"),
         "the package's .quarnel-bundle says \"1.41.1+4\", not 1.42.0"},
        {"marker_with_more", marker("1.42.0\n1.41.1+4\n"),
         "the package's .quarnel-bundle says \"1.42.0\\n1\", not 1.42.0"},
        {"marker_prefix", marker("1.42\n"), "the package's .quarnel-bundle says \"1.42\", not 1.42.0"},
        {"marker_empty", marker(""), "the package's .quarnel-bundle says \"\", not 1.42.0"},
        // So does the version the client program carries: a package of
        // another release's client would install again at every start.
        {"client_of_another_version", client(testing::client_program("1.41.1+4", "echo new\n")),
         "the package's bin/quarnel is version \"1.41.1+4\", not 1.42.0"},
        {"client_version_prefix", client(testing::client_program("1.42", "echo new\n")),
         "the package's bin/quarnel is version \"1.42\", not 1.42.0"},
        {"client_version_empty", client(testing::client_program("", "echo new\n")),
         "the package's bin/quarnel carries no readable version in its section .quarnel_version"},
        {"client_without_version", client(testing::read_file("/usr/bin/env")),
         "the package's bin/quarnel carries no version (it has no section .quarnel_version)"},
        {"client_a_script", client("#!/bin/sh\necho new\n"), "the package's bin/quarnel is not an ELF program"},
        {"empty", {}, "the package has no .quarnel-bundle"},
    };
    for (const auto& c : cases) {
        fs::path dest = fresh_dest(c.name);
        auto r = selfupdate::unpack(tar(c.name, c.entries), dest);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto t = selfupdate::check_tree(dest, "1.42.0");
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error(), c.error) << c.name;
    }
    // The marker's version with or without its line break.
    for (std::string text : {"1.42.0\n", "1.42.0"}) {
        fs::path dest = fresh_dest("marker " + std::to_string(text.size()));
        ASSERT_TRUE(selfupdate::unpack(tar("marker", marker(text)), dest));
        auto t = selfupdate::check_tree(dest, "1.42.0");
        EXPECT_TRUE(t) << text << ": " << t.error();
    }
    fs::path junk = tmp_.path() / "junk.tar.gz";
    testing::write_file(junk, "this is no tarball");
    auto r = selfupdate::unpack(junk, fresh_dest("junk"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the package cannot be read: ")) << r.error();
}

TEST_F(Packages, BundlesAreFoundOnlyWhereTheClientMayUpdateItself) {
    fs::path root = tmp_.path() / "apps" / "quarnel";
    testing::make_tree(root, testing::bundle_entries("echo old\n", "1.41.1+4"));
    auto b = selfupdate::locate_bundle(root / "bin" / "quarnel");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->root, fs::canonical(root));
    EXPECT_EQ(b->program, fs::canonical(root) / "bin" / "quarnel");
    EXPECT_EQ(selfupdate::previous_of(*b), fs::canonical(root).parent_path() / ".quarnel.previous");

    // Through a link to the program, the bundle is where the program is.
    fs::create_symlink(root / "bin" / "quarnel", tmp_.path() / "quarnel-link");
    auto linked = selfupdate::locate_bundle(tmp_.path() / "quarnel-link");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->root, fs::canonical(root));

    fs::remove(root / ".quarnel-bundle");
    auto unmarked = selfupdate::locate_bundle(root / "bin" / "quarnel");
    ASSERT_FALSE(unmarked);
    EXPECT_NE(unmarked.error().find("which is not a self-updating bundle (no .quarnel-bundle)"), std::string::npos)
        << unmarked.error();

    // A client installed by the system's packages.
    auto system = selfupdate::locate_bundle("/usr/bin/env");
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error(),
              "the client runs from /usr, which is not a self-updating bundle (no .quarnel-bundle); updates come "
              "with the system's packages");

    auto nowhere = selfupdate::locate_bundle(tmp_.path() / "missing" / "bin" / "quarnel");
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().starts_with("cannot resolve the client's program ")) << nowhere.error();

    testing::make_tree(tmp_.path() / "flat", testing::bundle_entries("echo old\n", "1"));
    fs::copy_file(root / "bin" / "quarnel", tmp_.path() / "flat" / "quarnel");
    auto flat = selfupdate::locate_bundle(tmp_.path() / "flat" / "quarnel");
    ASSERT_FALSE(flat);
    EXPECT_TRUE(flat.error().ends_with("does not run from a bundle folder")) << flat.error();
}

// What locate_bundle says to a user who cannot change the folder, or the
// folder around it (where the update is unpacked and swapped in). Root may
// change any folder, and CI runs as root: there the check runs in a child
// that has dropped to the user nobody.
std::string locate_as_another_user(const fs::path& program) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        auto b = selfupdate::locate_bundle(program);
        std::string said = b ? "a bundle at " + b->root.string() : b.error();
        _exit(write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4);
    }
    close(out[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + std::to_string(status);
    return said;
}

TEST_F(Packages, FoldersThisUserCannotChangeAreRefusedEachWithItsReason) {
    // Anyone may go through the test's folders; each case takes the write
    // permission from one folder.
    fs::permissions(tmp_.path(), fs::perms::all);
    testing::make_tree(tmp_.path() / "apps" / "quarnel", testing::bundle_entries("echo old\n", "1.41.1+4"));
    const fs::path apps = fs::canonical(tmp_.path() / "apps"), root = apps / "quarnel";
    const auto open = fs::perms::all, locked = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        std::string name;
        fs::perms apps, root;
        std::string said;
    } cases[] = {
        {"both_open", open, open, "a bundle at " + root.string()},
        {"bundle_locked", open, locked,
         "the bundle folder " + root.string() +
             " cannot be changed by this user; updates come from whoever installed it"},
        {"parent_locked", locked, open,
         "the folder " + apps.string() +
             " that holds the bundle cannot be changed by this user, and an update is put in place there; updates "
             "come from whoever installed it"},
    };
    for (const auto& c : cases) {
        fs::permissions(apps, c.apps);
        fs::permissions(root, c.root);
        EXPECT_EQ(locate_as_another_user(root / "bin" / "quarnel"), c.said) << c.name;
    }
    fs::permissions(apps, open);
    fs::permissions(root, open);
}

TEST_F(Packages, SwitchingKeepsThePreviousVersionBeside) {
    fs::path root = tmp_.path() / "apps" / "quarnel";
    testing::make_tree(root, testing::bundle_entries("echo one\n", "1"));
    auto bundle = selfupdate::locate_bundle(root / "bin" / "quarnel");
    ASSERT_TRUE(bundle) << bundle.error();
    auto one = testing::listing(root);

    for (std::string v : {"2", "3"}) {
        fs::path fresh = tmp_.path() / "apps" / (".quarnel.new-" + v);
        testing::make_tree(fresh, testing::bundle_entries("echo " + v + "\n", v));
        auto before = testing::listing(root);
        auto r = selfupdate::switch_to(*bundle, fresh);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(testing::read_file(root / ".quarnel-bundle"), v + "\n");
        EXPECT_EQ(testing::listing(tmp_.path() / "apps" / ".quarnel.previous"), before);
        EXPECT_FALSE(fs::exists(fresh));
    }
    // Only the version before the running one is kept.
    EXPECT_EQ(testing::sorted_entries(tmp_.path() / "apps").size(), 2u);
    EXPECT_NE(testing::listing(tmp_.path() / "apps" / ".quarnel.previous"), one);
}

// A new client that cannot be started goes back out: the version it had
// replaced is in the bundle folder again, as it was, and nothing is left.
TEST_F(Packages, SwitchingBackPutsThePreviousVersionInPlace) {
    fs::path apps = tmp_.path() / "apps", root = apps / "quarnel";
    testing::make_tree(root, testing::bundle_entries("echo one\n", "1"));
    auto bundle = selfupdate::locate_bundle(root / "bin" / "quarnel");
    ASSERT_TRUE(bundle) << bundle.error();
    auto one = testing::listing(root);
    fs::path fresh = apps / ".quarnel.new-2aB3cD";
    testing::make_tree(fresh, testing::bundle_entries("echo two\n", "2"));
    auto kept = selfupdate::switch_to(*bundle, fresh);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, fs::canonical(apps) / ".quarnel.previous");

    auto back = selfupdate::roll_back(*bundle, *kept);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(testing::listing(root), one);
    EXPECT_EQ(testing::sorted_entries(apps), std::vector<fs::path>{root});

    // Nothing kept to go back to: the bundle stays as it is.
    EXPECT_FALSE(selfupdate::roll_back(*bundle, *kept));
    EXPECT_EQ(testing::listing(root), one);
}

// What installs that did not finish left beside the bundle goes, and only
// that: the exact names mkstemp and mkdtemp gave, as the file or folder
// they made, not through a link, not another bundle's, not one in use.
TEST_F(Packages, LeftoversBesideTheBundleAreRemovedAndNothingElse) {
    fs::path apps = tmp_.path() / "apps", root = apps / "quarnel", elsewhere = tmp_.path() / "elsewhere";
    testing::make_tree(root, testing::bundle_entries("echo old\n", "1.41.1+4"));
    testing::make_tree(elsewhere, {{"keep.txt", TarEntry::File, "keep"}, {"sub/", TarEntry::Dir}});
    auto bundle = selfupdate::locate_bundle(root / "bin" / "quarnel");
    ASSERT_TRUE(bundle) << bundle.error();
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;  // made under apps
        bool removed;
    } cases[] = {
        {".quarnel-download-a1B2c3", {{".quarnel-download-a1B2c3", TarEntry::File, "half a package"}}, true},
        {".quarnel.new-Z9y8X7",
         {{".quarnel.new-Z9y8X7/bin/quarnel", TarEntry::File, "x", 0755},
          {".quarnel.new-Z9y8X7/lib/out", TarEntry::Link, elsewhere.string()},
          {".quarnel.new-Z9y8X7/lib/up", TarEntry::Link, "../../elsewhere/sub"}},
         true},
        {".quarnel-download-a1B2c", {{".quarnel-download-a1B2c", TarEntry::File, "five"}}, false},
        {".quarnel-download-a1B2c34", {{".quarnel-download-a1B2c34", TarEntry::File, "seven"}}, false},
        {".quarnel-download-a1B2c!", {{".quarnel-download-a1B2c!", TarEntry::File, "sign"}}, false},
        {"quarnel-download-a1B2c3", {{"quarnel-download-a1B2c3", TarEntry::File, "no dot"}}, false},
        {".other.new-Z9y8X7", {{".other.new-Z9y8X7/x", TarEntry::File, "another bundle's"}}, false},
        {".quarnel.new-file01", {{".quarnel.new-file01", TarEntry::File, "a file, not a folder"}}, false},
        {".quarnel-download-dir001", {{".quarnel-download-dir001/x", TarEntry::File, "a folder"}}, false},
        {".quarnel-download-link01",
         {{".quarnel-download-link01", TarEntry::Link, (elsewhere / "keep.txt").string()}},
         false},
        {".quarnel.new-link02", {{".quarnel.new-link02", TarEntry::Link, elsewhere.string()}}, false},
        {"notes.txt", {{"notes.txt", TarEntry::File, "the user's"}}, false},
    };
    for (const auto& c : cases) testing::make_tree(apps, c.entries);
    // One of a running install, held as the install holds its own.
    testing::write_file(apps / ".quarnel-download-Live00", "being downloaded");
    int live = ::open((apps / ".quarnel-download-Live00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    auto outside = testing::listing(elsewhere);
    auto bundle_before = testing::listing(root);

    auto removed = selfupdate::remove_leftovers(*bundle);
    std::vector<fs::path> expected;
    for (const auto& c : cases) {
        if (c.removed) expected.push_back(fs::canonical(apps) / c.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(apps / c.name)), !c.removed) << c.name;
    }
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::exists(apps / ".quarnel-download-Live00"));
    EXPECT_EQ(testing::listing(elsewhere), outside);
    EXPECT_EQ(testing::listing(root), bundle_before);
    ::close(live);

    // Once its install has ended, the next pass takes it too.
    EXPECT_EQ(selfupdate::remove_leftovers(*bundle),
              std::vector<fs::path>{fs::canonical(apps) / ".quarnel-download-Live00"});
}

}  // namespace
}  // namespace quarnel
