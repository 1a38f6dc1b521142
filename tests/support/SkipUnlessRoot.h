#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

// Skips the rest of the calling test when this process is not root, saying what needs root:
// SKIP_UNLESS_ROOT("an overlay mount"). A macro because GTEST_SKIP returns from the test's
// own body (the empty branch keeps an else after it bound to the caller's if). Only what
// root alone may do belongs here; a test that merely wrote where an ordinary user may not
// is fixed instead.
#define SKIP_UNLESS_ROOT(reason)                                                                   \
    if (::geteuid() == 0) {                                                                        \
    } else                                                                                         \
        GTEST_SKIP() << "needs root: " << (reason)
