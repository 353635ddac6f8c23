// tools/make-release.sh over this build: the release it makes is the version
// the packed client carries, and the client's own checks accept it; a build
// of another version than the one asked for is refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/minisign.h"
#include "services/selfupdate.h"
#include "support/process.h"
#include "update_support.h"

namespace quarnel::testing {
namespace {

namespace fs = std::filesystem;

class ReleaseScript : public ::testing::Test {
protected:
    void SetUp() override { key_ = make_minisign_key(tmp_.path(), "release"); }

    // Runs the script into the folder `out`, with the arguments added; its
    // exit status, and what it wrote on standard error.
    std::pair<std::optional<int>, std::string> make_release(const fs::path& out, std::vector<std::string> more = {}) {
        std::vector<std::string> argv{RELEASE_SCRIPT,
                                      "--build",
                                      BUILD_DIR,
                                      "--key",
                                      key_.secret.string(),
                                      "--base-url",
                                      "https://vexa.example/releases/x/",
                                      "--out",
                                      out.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        Process script(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", tmp_.path().string()}}, tmp_.path(), "script");
        auto status = script.wait(180s);
        return {status, script.err()};
    }

    TempDir tmp_{"release-script"};
    MinisignKey key_;
};

TEST_F(ReleaseScript, ARefusedVersionReleasesNothing) {
    for (const std::string& asked :
         {std::string("99.0.0"), std::string("1.41.1"), std::string(QUARNEL_VERSION) + "0"}) {
        fs::path out = tmp_.path() / ("out-" + asked);
        auto [status, err] = make_release(out, {"--version", asked});
        EXPECT_EQ(status, 1) << asked << ": " << err;
        EXPECT_NE(err.find(fmt::format("is version {}, not {}: nothing released", QUARNEL_VERSION, asked)),
                  std::string::npos)
            << asked << ": " << err;
        EXPECT_TRUE(sorted_entries(out).empty()) << asked;
    }
}

TEST_F(ReleaseScript, TheReleaseIsTheClientsOwnVersionAndTheClientAcceptsIt) {
    const std::string version = QUARNEL_VERSION;
    fs::path out = tmp_.path() / "out";
    auto [status, err] = make_release(out, {"--version", version});
    ASSERT_EQ(status, 0) << err;
    const std::string name = "quarnel-" + version + "-linux-x86_64.tar.gz";
    EXPECT_EQ(sorted_entries(out), (std::vector<fs::path>{out / "latest.json", out / name, out / (name + ".minisig")}));

    auto manifest = selfupdate::parse_manifest(read_file(out / "latest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, version);
    EXPECT_EQ(manifest->url, "https://vexa.example/releases/x/" + name);
    EXPECT_EQ(manifest->signature, read_file(out / (name + ".minisig")));

    // What the client checks before and after the download.
    auto key = minisign::PublicKey::parse_encoded(key_.encoded);
    ASSERT_TRUE(key) << key.error();
    auto sig = minisign::Signature::parse(manifest->signature);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(minisign::verify_trusted_comment(*sig, *key));
    EXPECT_EQ(selfupdate::signed_release(sig->trusted_comment), version);
    auto verified = minisign::verify_file(out / name, *sig, *key);
    EXPECT_TRUE(verified) << verified.error();
    fs::path tree = tmp_.path() / "tree";
    fs::create_directories(tree);
    auto unpacked = selfupdate::unpack(out / name, tree);
    ASSERT_TRUE(unpacked) << unpacked.error();
    auto checked = selfupdate::check_tree(tree, version);
    EXPECT_TRUE(checked) << checked.error();

    // Without --version the release is the client's own version as well.
    fs::path plain = tmp_.path() / "plain";
    auto [plain_status, plain_err] = make_release(plain);
    ASSERT_EQ(plain_status, 0) << plain_err;
    EXPECT_TRUE(fs::exists(plain / name)) << plain_err;
}

}  // namespace
}  // namespace quarnel::testing
