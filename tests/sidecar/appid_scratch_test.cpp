// The game-directory table and the child's scratch directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "appid.h"
#include "scratch.h"
#include "support/process.h"

namespace quarnel::keltrim {
namespace {

TEST(GameDirectories, Table) {
    const std::pair<std::string_view, std::optional<uint32_t>> cases[] = {
        {"cstrike", 10},
        {"tfc", 20},
        {"dod", 30},
        {"dmc", 40},
        {"gearbox", 50},
        {"ricochet", 60},
        {"valve", 70},
        {"czero", 80},
        {"czeror", 100},
        {"bshift", 130},
        {"cstrike_beta", 150},
        {"svencoop", 225840},
        {"CStrike", 10},
        {"CZERO", 80},
        {"CSTRIKE_BETA", 150},
        {"SvenCoop", 225840},
        {"hl2", std::nullopt},
        {"", std::nullopt},
        {"cstrike ", std::nullopt},
        {" cstrike", std::nullopt},
        {"cstrike\n", std::nullopt},
        {"cs", std::nullopt},
        {"cstrikebeta", std::nullopt},
        {"czero_", std::nullopt},
        {"c\xc5\xbftrike", std::nullopt},  // LATIN SMALL LONG S: no Unicode folding
    };
    for (const auto& [dir, want] : cases) {
        SCOPED_TRACE(std::string(dir));
        EXPECT_EQ(appid::appid_for_gamedir(dir), want);
    }
}

// Points TMPDIR at a fresh directory for the test, and puts it back after.
class ScratchTest : public ::testing::Test {
protected:
    testing::TempDir dir_{"keltrim-scratch-test"};
    std::filesystem::path base_ = dir_.path();
    testing::ScopedEnv tmpdir_{"TMPDIR", base_.string()};
};

TEST_F(ScratchTest, NameModeAndRemoval) {
    const mode_t old_mask = umask(0);  // the mode must not rely on the mask
    auto first = scratch::ScratchDir::create("10");
    auto second = scratch::ScratchDir::create("10");
    umask(old_mask);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(second);

    const std::regex name("keltrim-10-[0-9a-f]{8}");
    for (const auto* dir : {&*first, &*second}) {
        EXPECT_EQ(dir->path().parent_path(), base_);
        EXPECT_TRUE(std::regex_match(dir->path().filename().string(), name)) << dir->path();
        struct stat st {};
        ASSERT_EQ(stat(dir->path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_NE(first->path(), second->path());

    // Dropping the handle removes the directory with everything in it.
    const auto path = first->path();
    std::filesystem::create_directory(path / "nested");
    std::ofstream(path / "nested" / "file") << "x";
    std::ofstream(path / "steam_appid.txt") << "10";
    { auto dropped = std::move(*first); }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(second->path()));
}

TEST_F(ScratchTest, ManyNamesDoNotCollide) {
    std::vector<scratch::ScratchDir> dirs;
    for (int i = 0; i < 200; ++i) {
        auto dir = scratch::ScratchDir::create("80");
        ASSERT_TRUE(dir) << dir.error().display();
        dirs.push_back(std::move(*dir));
    }
}

TEST_F(ScratchTest, BaseIsNotCreated) {
    setenv("TMPDIR", (base_ / "missing").c_str(), 1);
    auto dir = scratch::ScratchDir::create("10");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "io error, No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(base_ / "missing"));
}

TEST_F(ScratchTest, BaseFallsBackAndIsAbsolute) {
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(scratch::temp_base(), "/tmp");
    unsetenv("TMPDIR");
    EXPECT_EQ(scratch::temp_base(), "/tmp");

    // A relative TMPDIR is taken against the current directory, so the path
    // still names the directory after the child has moved into it.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(base_);
    setenv("TMPDIR", "rel", 1);
    std::filesystem::create_directory(base_ / "rel");
    auto dir = scratch::ScratchDir::create("10");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->path().parent_path(), base_ / "rel");
}

}  // namespace
}  // namespace quarnel::keltrim
