// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Deterministic raw serial captures for the rylutils tool's sample and tests.
#ifndef RYLUTILS_TOOLS_CAPTURE_GENERATOR_H
#define RYLUTILS_TOOLS_CAPTURE_GENERATOR_H

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

namespace RylUtilsTools {

/**
 * The bundled sample: valid SFM telegrams, damaged ones (lost STX or ETX, wrong check byte,
 * wrong length byte, too short, too long, cut off at the end) and line noise between them.
 * The same bytes on every machine and every run.
 */
QByteArray sampleCapture();

/** An SFM telegram of @p id, @p rtr and @p payload, as the library's encoder writes it. */
QByteArray sfmTelegram(unsigned int id, bool rtr, const QByteArray &payload);

/**
 * A pseudo-random sequence that depends only on its seed (splitmix64): the same numbers on every
 * machine and every run, so that generated captures and traffic never change for a seed.
 */
class SplitMix64
{
public:
    explicit SplitMix64(quint64 seed) noexcept
        : m_state(seed)
    {
    }
    quint64 next() noexcept;
    /** A number from 0 to @p bound - 1 (@p bound above 0). */
    quint32 below(quint32 bound) noexcept { return static_cast<quint32>(next() % bound); }
    /** A number in [0, 1). */
    double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    quint64 m_state;
};

/**
 * A long pseudo-random capture, produced piece by piece so that it never has to be held whole:
 * mostly valid SFM telegrams of all sizes, with damaged ones and noise mixed in. The sequence
 * depends only on the seed.
 */
class RandomCapture
{
public:
    explicit RandomCapture(quint64 seed) noexcept
        : m_random(seed)
    {
    }

    /** Appends about @p bytes bytes (whole pieces) to @p out. */
    void appendTo(QByteArray &out, qsizetype bytes);

private:
    quint32 below(quint32 bound) noexcept { return m_random.below(bound); }

    SplitMix64 m_random;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_CAPTURE_GENERATOR_H
