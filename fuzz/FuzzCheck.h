#pragma once

// A broken property ends the process at once, the way a crash would, so that
// libFuzzer saves the input and the corpus replay fails.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                  \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__,      \
                         __LINE__, what, #condition);                                \
            std::abort();                                                            \
        }                                                                            \
    } while (0)
