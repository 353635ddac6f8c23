// A test that cannot have what it runs on (its browser, its private network
// namespace, its display) ends with QUARNEL_CANNOT_RUN and the reason:
// outside CI a skip, in CI (CI set to "true", "on" or "1"; .ci/run sets it)
// a failure, since a skipped test there would let code land that no test
// drove.
#pragma once

#include <gtest/gtest.h>

namespace quarnel::testing {

bool in_ci();

}  // namespace quarnel::testing

#define QUARNEL_CANNOT_RUN(reason)                                                         \
    do {                                                                                   \
        if (::quarnel::testing::in_ci()) GTEST_FAIL() << "cannot run in CI: " << (reason); \
        GTEST_SKIP() << (reason);                                                          \
    } while (0)
