// Secret files: written whole, mode 0600 whatever the umask or the old
// file's mode, nothing left behind and the old file kept when the write
// fails.
#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/process.h"

namespace quarnel::io {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(SecretFile, ReplacesTheFileWithMode0600AndLeavesNoTemporaryFile) {
    testing::TempDir dir("secret");
    fs::path file = dir.path() / "token";
    {
        std::ofstream(file) << "old and longer contents\n";
        fs::permissions(file, fs::perms(0644));
    }
    mode_t old_mask = ::umask(0);
    auto written = write_secret_file(file, std::string("new\0bytes", 9));
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(slurp(file), std::string("new\0bytes", 9));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SecretFile, AMissingFolderFailsWithTheSystemsText) {
    testing::TempDir dir("secret");
    auto written = write_secret_file(dir.path() / "absent" / "token", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SecretFile, AFailedRenameRemovesTheTemporaryFile) {
    testing::TempDir dir("secret");
    fs::create_directory(dir.path() / "token");  // a folder cannot be renamed over
    fs::create_directory(dir.path() / "token" / "inside");
    auto written = write_secret_file(dir.path() / "token", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Whatever step fails, the old file keeps its bytes and no new file is left.
TEST(SecretFile, AFailureLeavesTheOldFileAsItWas) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        // Makes the write fail; false when this machine cannot. Undone by `undo`.
        std::function<bool(const std::filesystem::path& dir, const std::filesystem::path& file)> arrange;
        std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> undo;
        int error;
    };
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    const Case cases[] = {
        {"the write fails (file size limit)",
         [&](auto&, auto&) {
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit small = old_limit;
             small.rlim_cur = 4;
             return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
         },
         [&](auto&, auto&) {
             ::setrlimit(RLIMIT_FSIZE, &old_limit);
             std::signal(SIGXFSZ, SIG_DFL);
         },
         EFBIG},
        {"the folder takes no new file",
         [&](auto& d, auto&) {
             if (root) return testing::set_immutable(d, true);
             std::filesystem::permissions(d, std::filesystem::perms(0555));
             return true;
         },
         [&](auto& d, auto&) {
             if (root) testing::set_immutable(d, false);
             std::filesystem::permissions(d, std::filesystem::perms(0755));
         },
         root ? EPERM : EACCES},
        {"the old file cannot be replaced", [&](auto&, auto& f) { return root && testing::set_immutable(f, true); },
         [&](auto&, auto& f) { testing::set_immutable(f, false); }, EPERM},
    };
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir("quarnel-io");
        const auto folder = dir.path() / "config";
        std::filesystem::create_directory(folder);
        const auto path = folder / "keltrim.token";
        testing::write_file(path, "old-token");
        if (!c.arrange(folder, path)) {
            c.undo(folder, path);
            continue;
        }
        auto result = write_secret_file(path, "a-new-and-longer-token");
        c.undo(folder, path);
        ++ran;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::strerror(c.error));
        EXPECT_EQ(testing::read_file(path), "old-token");
        EXPECT_EQ(testing::sorted_entries(folder), std::vector<fs::path>{path});
    }
    if (ran < 2) GTEST_SKIP() << "this machine can make only " << ran << " of the failures";
}

}  // namespace
}  // namespace quarnel::io
