// What a fuzz target asserts: a broken invariant ends the run as a crash, with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QV_FUZZ_REQUIRE(condition)                                                          \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__,     \
                         __LINE__);                                                          \
            std::abort();                                                                    \
        }                                                                                    \
    } while (false)
