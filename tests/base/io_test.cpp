// Secret files: written whole, mode 0600 whatever the umask or the old
// file's mode, nothing left behind when the write fails.
#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace quarnel::io
