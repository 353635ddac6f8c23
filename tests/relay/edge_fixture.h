// A main context of the test's own, pushed as the thread default for the
// test's duration, with the stand-in edge and a TLS database that trusts its
// certificate (the client trusts nothing else of the test's).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "relay/edge.h"
#include "support/edge_standin.h"
#include "support/process.h"

namespace quarnel::relay::agent {

class EdgeFixture : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        pem_ = testing::make_test_certificate(dir_.path());
        if (!pem_) GTEST_SKIP() << "openssl is needed to make a test certificate";
        edge_.emplace(standin_options());
        GError* e = nullptr;
        trust_ = g_tls_file_database_new(pem_->first.c_str(), &e);
        ASSERT_TRUE(trust_) << e->message;
        options_.tls_database = trust_;
    }

    void TearDown() override {
        before_teardown();
        spin(std::chrono::milliseconds(50));
        edge_.reset();
        if (trust_) g_object_unref(trust_);
        g_main_context_pop_thread_default(ctx_);
        while (g_main_context_iteration(ctx_, FALSE)) {}
        g_main_context_unref(ctx_);
    }

    // What the test holds on the context, let go of before it is run down.
    virtual void before_teardown() {}

    // The next event of the kind at the edge, running the context meanwhile
    // (events of other kinds before it are dropped).
    std::optional<testing::EdgeStandin::Event> edge_event(testing::EdgeStandin::Event::Kind kind,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::optional<testing::EdgeStandin::Event> got;
        run_until(
            [&] {
                got = edge_->take(kind);
                return got.has_value();
            },
            timeout);
        return got;
    }

    testing::EdgeStandin::Options standin_options(int port = 0) const {
        return testing::EdgeStandin::Options{pem_->first, pem_->second, port};
    }

    // Runs the context until the condition holds; false at the deadline.
    template <typename Condition>
    bool run_until(Condition&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            g_main_context_iteration(ctx_, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void spin(std::chrono::milliseconds time) {
        run_until([] { return false; }, time);
    }

    testing::TempDir dir_{"quarnel-edge"};
    GMainContext* ctx_ = nullptr;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> pem_;
    std::optional<testing::EdgeStandin> edge_;
    GTlsDatabase* trust_ = nullptr;
    EdgeOptions options_;
};

}  // namespace quarnel::relay::agent
