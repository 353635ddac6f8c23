// The upload pass against a stand-in of the site on loopback: the request as
// it goes out, the status rules, the pass's limits and the two warn lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "services/crashlog.h"
#include "support/app_fixture.h"
#include "support/http_standin.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An HTTP stand-in: connection i gets replies[i] (the last one repeats); a
// reply of none reads the request and then never answers.
class StandIn {
public:
    using Pem = std::pair<fs::path, fs::path>;

    explicit StandIn(std::vector<std::optional<std::string>> replies, const std::optional<Pem>& tls = std::nullopt)
        : replies_(std::move(replies)),
          server_([this](const testing::HttpStandin::Request&, testing::HttpStandin::Conn& conn) { answer(conn); },
                  {.tls = tls}) {}

    int port() const { return server_.port(); }
    std::string url() const { return server_.url("/api/crash-logs"); }
    std::vector<testing::HttpStandin::Request> requests() const { return server_.requests(); }

private:
    void answer(testing::HttpStandin::Conn& conn) {
        const auto& reply = replies_[std::min(next_++, replies_.size() - 1)];
        if (reply)
            conn.write(*reply);
        else
            while (conn.pause(1s)) {}
    }

    std::vector<std::optional<std::string>> replies_;
    std::atomic<std::size_t> next_{0};
    testing::HttpStandin server_;
};

std::string status(int code, const std::string& reason = "Whatever") {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: 0\r\n\r\n";
}

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        reports_ = tmp_.path() / "crash-reports";
        fs::create_directories(reports_);
    }

    fs::path report(std::uint64_t ms, const std::string& kind = "exit") {
        fs::path p = reports_ / (std::to_string(ms) + "-" + kind + ".json");
        std::ofstream(p) << "{\"n\":" << ms << "}";
        return p;
    }
    std::string log_text() { return log_.text(); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : testing::sorted_entries(reports_)) out.push_back(p.filename().string());
        return out;
    }

    testing::LogCapture log_;  // first, so that it ends last
    testing::TempDir tmp_{"crashlog-upload"};
    fs::path reports_;
};

TEST_F(Upload, RequestAsItGoesOut) {
    StandIn site({status(202, "Accepted")});
    fs::path p = report(1700000000001);
    crashlog::upload_pass(reports_, site.url());
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string body = "{\"n\":1700000000001}";
    EXPECT_EQ(reqs[0].head, "POST /api/crash-logs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nUser-Agent: Quarnel-crash-reporter\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_NE(log_text().find("[quarnel_lib::crashlog][INFO] crash report " + p.string() + " sent (202)\n"),
              std::string::npos)
        << log_text();
}

TEST_F(Upload, StatusRules) {
    struct Case {
        int code;
        bool delivered;
    } cases[] = {{202, true}, {200, true},  {299, true},  {400, true},  {404, true},
                 {499, true}, {429, false}, {503, false}, {301, false}, {500, false}};
    for (const auto& c : cases) {
        for (const auto& n : names()) fs::remove(reports_ / n);
        StandIn site({status(c.code)});
        fs::path first = report(1000), second = report(2000);
        crashlog::upload_pass(reports_, site.url());
        std::string log = log_text();
        if (c.delivered) {
            // Both delivered and deleted: the pass goes on after each.
            EXPECT_EQ(site.requests().size(), 2u) << c.code;
            EXPECT_TRUE(names().empty()) << c.code;
            EXPECT_NE(log.find("crash report " + second.string() + " sent (" + std::to_string(c.code) + ")"),
                      std::string::npos)
                << c.code;
        } else {
            // The first is kept and the pass ends there.
            EXPECT_EQ(site.requests().size(), 1u) << c.code;
            EXPECT_EQ(names(), (std::vector<std::string>{"1000-exit.json", "2000-exit.json"})) << c.code;
            EXPECT_NE(log.find("[quarnel_lib::crashlog][WARN] crash report " + first.string() + " not accepted (" +
                               std::to_string(c.code) + "); kept for the next start\n"),
                      std::string::npos)
                << c.code << log;
        }
    }
}

TEST_F(Upload, NoStatusLineIsAnUploadFailure) {
    StandIn site({std::string("garbage\r\n")});
    report(1000);
    report(2000);
    crashlog::upload_pass(reports_, site.url());
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(names().size(), 2u);
    EXPECT_NE(log_text().find("[quarnel_lib::crashlog][WARN] crash report upload failed (no status line in the "
                              "response: Could not parse HTTP response); kept for the next start\n"),
              std::string::npos)
        << log_text();
}

// What the site may answer, up to the end of the first line or of the
// connection: the status word decides, anything without one keeps the report.
TEST_F(Upload, ResponseHeads) {
    struct Case {
        std::string reply;
        std::optional<int> status;  // none: no status line
    } cases[] = {
        {"HTTP/1.1 202 Accepted\r\n", 202},
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n", 400},
        {"HTTP/1.0  503\r\n", 503},
        {"garbage\r\n", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 70000 Big\r\n", std::nullopt},
        {"HTTP/1.1 -1 x", std::nullopt},
        {"HTTP/1.1 \xff", std::nullopt},
    };
    for (const auto& c : cases) {
        log_.clear();
        for (const auto& n : names()) fs::remove(reports_ / n);
        StandIn site({c.reply});
        fs::path p = report(1000);
        crashlog::upload_pass(reports_, site.url());
        std::string log = log_text();
        if (!c.status) {
            EXPECT_TRUE(fs::exists(p)) << text::debug_quote(c.reply);
            EXPECT_NE(log.find("crash report upload failed (no status line in the response: "), std::string::npos)
                << text::debug_quote(c.reply) << log;
        } else if (*c.status == 503) {
            EXPECT_TRUE(fs::exists(p));
            EXPECT_NE(log.find("not accepted (503)"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(fs::exists(p)) << text::debug_quote(c.reply);
            EXPECT_NE(log.find(" sent (" + std::to_string(*c.status) + ")"), std::string::npos) << log;
        }
    }
}

TEST_F(Upload, KeepsTheNewestTwentyBeforePosting) {
    StandIn site({status(503)});
    for (int i = 0; i < 25; ++i) report(1700000000000 + i);
    crashlog::upload_pass(reports_, site.url());
    auto left = names();
    ASSERT_EQ(left.size(), 20u);
    EXPECT_EQ(left.front(), "1700000000005-exit.json");
    EXPECT_EQ(left.back(), "1700000000024-exit.json");
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"n\":1700000000005}");  // oldest first
}

TEST_F(Upload, SkipsWhatCannotBeReadAndWhatIsNoReport) {
    StandIn site({status(202)});
    fs::create_directory(reports_ / "1000-exit.json");                    // not a file
    fs::create_symlink(reports_ / "gone", reports_ / "1500-panic.json");  // dangling
    fs::path good = report(2000);
    std::ofstream(reports_ / "running") << "version 1 started 1 pid 1";
    std::ofstream(reports_ / "3000-panic.json.tmp") << "{half";
    std::ofstream(reports_ / "4000-panic.JSON") << "{}";
    crashlog::upload_pass(reports_, site.url());
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"n\":2000}");
    EXPECT_EQ(names(), (std::vector<std::string>{"1000-exit.json", "1500-panic.json", "3000-panic.json.tmp",
                                                 "4000-panic.JSON", "running"}));
}

// Only the crash log's own files are sent: a link in the folder (to the
// process environment, to a token file beside it, symbolic or hard), a file
// of another user or a special file is skipped with a warning, and one
// larger than a report can be (1 MiB) is deleted unread. The report beside
// them still goes out.
TEST_F(Upload, OnlyTheUsersOwnReportsOfAReportsSizeAreRead) {
    constexpr std::uintmax_t kCap = 1 << 20;
    fs::path secret = tmp_.path() / "keltrim.token";
    std::ofstream(secret) << "secret-token-7f3a";
    struct Case {
        std::string name;  // the report's name
        std::function<bool(const fs::path&)> make;
        std::string warning;  // what follows "crash report <path> "
        bool kept;
    } cases[] = {
        {"1000-exit.json",
         [](const fs::path& p) {
             fs::create_symlink("/proc/self/environ", p);
             return true;
         },
         "skipped: it is a link", true},
        {"1100-exit.json",
         [&](const fs::path& p) {
             fs::create_symlink(secret, p);
             return true;
         },
         "skipped: it is a link", true},
        {"1200-exit.json",
         [&](const fs::path& p) {
             fs::create_hard_link(secret, p);
             return true;
         },
         "skipped: it is a link", true},
        {"1300-exit.json", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; },
         "skipped: it is not a regular file", true},
        {"1400-exit.json",
         [](const fs::path& p) {
             std::ofstream(p) << "{\"other\":1}";
             return getuid() == 0 && chown(p.c_str(), 65534, 65534) == 0;  // only root can give a file away
         },
         "skipped: it belongs to another user", true},
        {"1500-panic.json",
         [](const fs::path& p) {
             std::ofstream(p) << "{";
             fs::resize_file(p, 200u << 20);  // sparse: nothing of it is on the disk
             return true;
         },
         "deleted unsent: it is larger than a report can be", false},
        {"1600-panic.json",
         [&](const fs::path& p) {
             std::ofstream(p) << std::string(kCap + 1, ' ');
             return true;
         },
         "deleted unsent: it is larger than a report can be", false},
    };
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        fs::path p = reports_ / c.name;
        if (!c.make(p)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << c.warning << " (needs root)\n";
            fs::remove(p);
            continue;
        }
        if (c.kept) kept.push_back(c.name);
    }
    fs::path largest = reports_ / "1700-panic.json";
    std::ofstream(largest) << "{\"pad\":\"" << std::string(kCap - 10, 'x') << "\"}";
    ASSERT_EQ(fs::file_size(largest), kCap);
    fs::path good = report(2000);
    kept.push_back("running");
    std::ofstream(reports_ / "running") << "version 1 started 1 pid 1";

    StandIn site({status(202)});
    crashlog::upload_pass(reports_, site.url());
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body.size(), kCap);
    EXPECT_EQ(reqs[1].body, "{\"n\":2000}");
    for (const auto& r : reqs) EXPECT_EQ(r.body.find("secret-token"), std::string::npos);
    EXPECT_EQ(names(), kept);
    std::string log = log_text();
    for (const auto& c : cases) {
        if (c.kept && std::ranges::find(kept, c.name) == kept.end()) continue;
        EXPECT_NE(log.find("[quarnel_lib::crashlog][WARN] crash report " + (reports_ / c.name).string() + " " +
                           c.warning + "\n"),
                  std::string::npos)
            << c.name << "\n"
            << log;
    }
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

TEST_F(Upload, ReportsOlderThanThirtyDaysAreDroppedUnsent) {
    StandIn site({status(202)});
    auto age = [&](const fs::path& p, std::chrono::seconds s) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - s);
    };
    fs::path old = report(1000), recent = report(2000);
    age(old, 2592000s + 60s);
    age(recent, 2592000s - 3600s);
    crashlog::upload_pass(reports_, site.url());
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"n\":2000}");
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(testing::count(log_text(), "crash report "), 1u) << log_text();  // no line for the old one
}

TEST_F(Upload, ConnectionFailuresKeepTheReports) {
    struct Case {
        std::string name;
        std::function<std::string()> url;
    } cases[] = {
        {"refused", [] { return "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/crash-logs"; }},
        {"no_host", [] { return std::string("file:///api/crash-logs"); }},
        {"unparsable", [] { return std::string("::not a url"); }},
    };
    report(1000);
    for (const auto& c : cases) {
        log::Config cfg;
        cfg.to_stdout = false;
        cfg.file = tmp_.path() / (c.name + ".log");
        ASSERT_TRUE(log::init(cfg).has_value());
        crashlog::upload_pass(reports_, c.url());
        std::string log = testing::read_file(*cfg.file);
        EXPECT_EQ(testing::count(log, "[quarnel_lib::crashlog][WARN] crash report upload failed ("), 1u)
            << c.name << log;
        EXPECT_NE(log.find("); kept for the next start\n"), std::string::npos) << log;
        EXPECT_EQ(names().size(), 1u) << c.name;
    }
    EXPECT_NE(testing::read_file(tmp_.path() / "no_host.log").find("failed (no host)"), std::string::npos);
}

TEST_F(Upload, SilentSiteTimesOut) {
    StandIn site({std::nullopt});
    report(1000);
    crashlog::PostOptions options;
    options.io_timeout = 1s;
    auto start = std::chrono::steady_clock::now();
    crashlog::upload_pass(reports_, site.url(), options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(names().size(), 1u);
    EXPECT_NE(log_text().find("[WARN] crash report upload failed (Socket I/O timed out); kept for the next start"),
              std::string::npos)
        << log_text();
}

TEST_F(Upload, MissingDirectoryEndsThePassSilently) {
    crashlog::upload_pass(reports_ / "nope", "http://127.0.0.1:9/api/crash-logs");
    EXPECT_EQ(log_text(), "");
}

// A self-signed certificate for 127.0.0.1, made with openssl for this run.
class TlsUpload : public Upload {
protected:
    void SetUp() override {
        Upload::SetUp();
        pem_ = testing::make_test_certificate(tmp_.path());
        if (!pem_) GTEST_SKIP() << "openssl is not available";
        cert_file_ = pem_->first;
    }
    std::optional<StandIn::Pem> pem_;
    fs::path cert_file_;
};

TEST_F(TlsUpload, VerifiedAgainstTheTrustedCertificate) {
    StandIn site({status(202)}, pem_);
    report(1000);
    crashlog::PostOptions options;
    options.trust_file = cert_file_;
    crashlog::upload_pass(reports_, site.url(), options);
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].head.starts_with("POST /api/crash-logs HTTP/1.1\r\nHost: 127.0.0.1:")) << reqs[0].head;
    EXPECT_EQ(reqs[0].body, "{\"n\":1000}");
    EXPECT_TRUE(names().empty()) << log_text();
}

TEST_F(TlsUpload, UnknownCertificateIsRefused) {
    StandIn site({status(202)}, pem_);
    report(1000);
    crashlog::upload_pass(reports_, site.url());  // the system's roots only
    EXPECT_TRUE(site.requests().empty());
    EXPECT_EQ(names().size(), 1u);
    EXPECT_EQ(testing::count(log_text(), "[WARN] crash report upload failed ("), 1u) << log_text();
}

}  // namespace
}  // namespace quarnel
