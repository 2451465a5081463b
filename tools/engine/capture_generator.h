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

/**
 * A long pseudo-random capture, produced piece by piece so that it never has to be held whole:
 * mostly valid SFM telegrams of all sizes, with damaged ones and noise mixed in. The sequence
 * depends only on the seed.
 */
class RandomCapture
{
public:
    explicit RandomCapture(quint64 seed) noexcept
        : m_state(seed)
    {
    }

    /** Appends about @p bytes bytes (whole pieces) to @p out. */
    void appendTo(QByteArray &out, qsizetype bytes);

private:
    quint64 next() noexcept; // splitmix64, fixed so that captures never change
    quint32 below(quint32 bound) noexcept { return static_cast<quint32>(next() % bound); }

    quint64 m_state;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_CAPTURE_GENERATOR_H
