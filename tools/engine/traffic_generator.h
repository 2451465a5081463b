// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Generated traffic for stressing a receiver (rylutils generate, rylutils respond): telegrams of
// chosen identifiers, lengths and data, with faults of named kinds put in at a rate or at chosen
// telegrams, each labelled with what a correct receiver reports for it.
#ifndef RYLUTILS_TOOLS_TRAFFIC_GENERATOR_H
#define RYLUTILS_TOOLS_TRAFFIC_GENERATOR_H

#include "engine/capture_generator.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <array>
#include <optional>

namespace RylUtilsTools {

/** The kinds of fault the generator puts into its traffic. */
enum class FaultKind : quint8 {
    Checksum, ///< a wrong check byte, masked as it should be
    LoneEscape, ///< the check byte replaced by a lone 0x80 before the ETX
    UnknownPair, ///< one content byte written as 0x80 and a byte that no pair has
    BareControl, ///< an unmasked XON (0x11) or XOFF (0x13) inside the frame
    Cut, ///< the frame cut before its ETX; the next frame's STX follows
    NoStx, ///< the frame without its STX
    Noise, ///< 1 to 16 stray bytes (never an STX) before the telegram
    TooLong, ///< a well-formed frame beyond the maximum frame size
    Drop, ///< 1 to 3 bytes dropped inside the frame
    Slice, ///< the telegram written byte by byte, with a gap between the bytes
};
constexpr int FAULT_KIND_COUNT = 10;

/** The name of @p kind on the command line and in labels: "checksum", "lone-escape", ... */
const char *faultKindName(FaultKind kind) noexcept;
/** The kind named @p name, or nullopt. */
std::optional<FaultKind> faultKindFromName(QStringView name);

/**
 * An injected fault and what a correct receiver reports for it: the segment that
 * RylUtils::TelegramSplitter cuts at offset (Telegram: a frame, handed to the decoder) and, for a
 * telegram, the decoder's error text (empty: it decodes).
 */
struct FaultLabel
{
    FaultKind kind = FaultKind::Checksum;
    qint64 telegram = 0; ///< the number of the telegram it is on, from 0
    qint64 offset = 0; ///< stream offset of the segment that shows it
    qint64 size = 0; ///< that segment's size in bytes
    RylUtils::TelegramSplitter::Segment::Kind segment = RylUtils::TelegramSplitter::Segment::Telegram;
    QString error; ///< the decoder's text for a rejected telegram; empty otherwise

    /**
     * What scan reports there, in the words of scan --json: "telegram" (it decodes),
     * "error: TEXT", or the reason of a discarded range ("outside-frame", "interrupted",
     * "too-long").
     */
    [[nodiscard]] QString expected() const;
    /** The label of a recording's packet: "fault KIND at OFFSET: EXPECTED". */
    [[nodiscard]] QString text() const;
};

/** How the identifiers, lengths and data of the telegrams are chosen. */
struct TrafficSettings
{
    enum class Mode : quint8 {
        Random, ///< drawn afresh for each telegram
        Increment, ///< counting up from the first value, wrapping
        Fixed, ///< always the same
        List, ///< the values of a list (a range is a list), in turn
    };
    bool esc = false; ///< ESC telegrams (bare payloads) instead of SFM ones
    Mode idMode = Mode::Random;
    QList<unsigned int> ids; ///< Fixed: the one; List: the list; Increment: the first
    Mode lengthMode = Mode::Random;
    int minimumLength = 0; ///< Random draws from minimumLength to maximumLength
    int maximumLength = 8; ///< also where Increment wraps to minimumLength; Fixed: the length
    Mode dataMode = Mode::Random;
    QByteArray pattern; ///< Fixed data: the bytes ...
    QByteArray randomBits; ///< ... of which the bits set here are drawn at random (the x nibbles)
    double rtrRate = 0; ///< the share of SFM telegrams sent as remote requests
    qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    quint64 seed = 1;

    std::array<double, FAULT_KIND_COUNT> faultRates {}; ///< the share of telegrams of each kind
    QMap<qint64, FaultKind> faultsAt; ///< faults on chosen telegrams, by telegram number
};

/**
 * One telegram of the traffic, as it goes onto the line: the telegram (damaged or not), with
 * stray bytes before it for a Noise fault.
 */
struct TrafficPiece
{
    QByteArray bytes;
    qint64 offset = 0; ///< stream offset of bytes[0]
    qint64 telegram = 0; ///< the telegram's number, from 0
    unsigned int id = 0; ///< the SFM identifier (0 for ESC)
    std::optional<FaultLabel> fault;
    [[nodiscard]] bool sliced() const noexcept { return fault && fault->kind == FaultKind::Slice; }
};

/**
 * The traffic of TrafficSettings, telegram by telegram: the same bytes for the same settings and
 * seed. The telegram after a faulty one is always clean, so that every fault stands between
 * whole frames and shows as one segment of its own; finish() gives that telegram when the run
 * ends right after a fault.
 */
class TrafficGenerator
{
public:
    explicit TrafficGenerator(TrafficSettings settings);

    /** The next telegram. */
    TrafficPiece next();
    /** A clean telegram to end on when the last one was faulty; nullopt when none is needed. */
    std::optional<TrafficPiece> finish();

    /** The faults so far by kind, indexed by FaultKind. */
    [[nodiscard]] const std::array<qint64, FAULT_KIND_COUNT> &faultCounts() const noexcept { return m_counts; }

    /**
     * @p piece damaged by a fault of @p kind, with its label; the piece's bytes must be a clean
     * telegram of @p content (the message bytes, or the ESC payload) at piece.offset. Used by
     * next() and by the responder for spoiled replies.
     */
    void spoil(TrafficPiece &piece, const QByteArray &content, FaultKind kind);

    /** The message bytes of an SFM telegram: header (flag, identifier), length, payload. */
    static QByteArray sfmContent(unsigned int id, bool rtr, const QByteArray &payload);

private:
    TrafficPiece piece(bool allowFault);
    std::optional<FaultKind> drawFault(qint64 telegram);
    QByteArray payload(int length);
    void label(TrafficPiece &piece, FaultKind kind, const QByteArray &bytes, qsizetype at);

    TrafficSettings m_settings;
    SplitMix64 m_random;
    qint64 m_telegram = 0;
    qint64 m_offset = 0;
    qsizetype m_idIndex = 0;
    unsigned int m_nextId = 0;
    int m_nextLength = 0;
    quint64 m_dataCounter = 0;
    bool m_lastFaulty = false;
    std::array<qint64, FAULT_KIND_COUNT> m_counts {};
};

/** A share written "0.05" or "5%", from 0 to 1; nullopt for anything else. */
std::optional<double> parseShare(QStringView text);

/** The bytes of @p content as they stand inside a frame, masked as the encoders mask them. */
QByteArray maskedBody(QByteArrayView content);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TRAFFIC_GENERATOR_H
