// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_FUZZ_CHECK_H
#define RYLUTILS_FUZZ_CHECK_H

// Oracle checks of the fuzz targets. A failed check prints what broke and aborts, which
// libFuzzer reports as a crash (and saves the input), and which fails the corpus replay under
// ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

/** The entry point of every target: one input, called by libFuzzer or by the replay driver. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define FUZZ_CHECK(condition, what)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: oracle failed: %s (%s)\n", __FILE__, __LINE__, (what), #condition);           \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

#endif // RYLUTILS_FUZZ_CHECK_H
