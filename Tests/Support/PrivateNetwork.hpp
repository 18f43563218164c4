#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

namespace zelvane::testing {

// True when this test program runs in a network namespace of its own (entered before main by
// PrivateNetwork.cpp, linked into the suites that bind the fixed port 38471).
bool inPrivateNetwork();

// Fails under CI, where the namespace must be available, and skips elsewhere.
#define ZELVANE_REQUIRE_PRIVATE_NETWORK()                                                          \
    do {                                                                                           \
        if (!::zelvane::testing::inPrivateNetwork()) {                                             \
            if (std::getenv("CI")) FAIL() << "no private network namespace for the fixed port";    \
            GTEST_SKIP() << "no private network namespace (unshare refused) for the fixed port";   \
        }                                                                                          \
    } while (0)

} // namespace zelvane::testing
