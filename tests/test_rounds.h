// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_TESTS_TEST_ROUNDS_H
#define RYLUTILS_TESTS_TEST_ROUNDS_H

#include <QtCore/QtGlobal>

#include <algorithm>

namespace RylUtilsTesting {

/**
 * The number of rounds of a randomised loop: @p full, or a twentieth of it (at least one) when
 * the environment variable RYLUTILS_TEST_QUICK is set, as the valgrind run of the test suite
 * does (scripts/memcheck.sh). Exhaustive loops (every identifier, every byte value) should keep
 * their size and not use this.
 */
inline int rounds(int full)
{
    static const bool quick = qEnvironmentVariableIsSet("RYLUTILS_TEST_QUICK");
    return quick ? std::max(1, full / 20) : full;
}

} // namespace RylUtilsTesting

#endif // RYLUTILS_TESTS_TEST_ROUNDS_H
