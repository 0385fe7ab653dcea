// Included before each kernel test source in the Cortex-M4 test image: no processes to
// fork, so tests of a stopping system are skipped there.
#pragma once

#include <gtest/gtest.h>

#ifndef EXPECT_EXIT
#define EXPECT_EXIT(statement, predicate, regex) \
    GTEST_SKIP() << "a stopped system ends the whole run on this target"
#endif
