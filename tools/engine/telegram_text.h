// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Telegrams as lines of text, ID#DATA, as cansend and candump -L write CAN frames: read and
// written here only, for send --file, respond's rules (with x for any nibble) and anything else
// that takes or gives that form.
#ifndef RYLUTILS_TOOLS_TELEGRAM_TEXT_H
#define RYLUTILS_TOOLS_TELEGRAM_TEXT_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <optional>

namespace RylUtilsTools {

/** What one line of telegram text holds: nothing (blank, a comment), a telegram, or an error. */
struct TelegramLine
{
    enum Kind {
        Skip, ///< blank, or a comment: the first character after white space is '#'
        Telegram, ///< message (SFM) or payload (ESC) holds it
        Bad, ///< error says what is wrong, without the line's place
    };
    Kind kind = Skip;
    RylUtils::SfmMessage message; ///< SFM: identifier, remote-request flag, payload
    QByteArray payload; ///< ESC: the bare payload
    QString error; ///< Bad: "not ID#DATA (such as ...)", "the identifier '12G' is not hex from 0 to 7fff"
};

/**
 * Reads one line of telegram text; white space around it is ignored. SFM lines are ID#DATA: ID
 * in hex (1 to 8 digits, at most 7fff), DATA the payload in hex, its bytes optionally separated
 * by '.' or white space ("123#11223344", "123#11.22.33", "123#" for no payload), or ID#R for a
 * remote request, which carries no payload. With @p esc a line is a payload in hex, '' for an
 * empty one.
 */
[[nodiscard]] TelegramLine parseTelegramLine(QStringView text, bool esc);

/**
 * @p message as an SFM line that parseTelegramLine() reads back as it is: "123#11223344", "123#"
 * for no payload, "123#R" for a remote request (whose payload, if any, is left out). Identifier
 * and payload in lower-case hex, without a leading zero.
 */
[[nodiscard]] QString formatTelegramLine(const RylUtils::SfmMessage &message);
/** @p payload as an ESC line for parseTelegramLine(): lower-case hex digits, '' when empty. */
[[nodiscard]] QString formatEscLine(const QByteArray &payload);

/** Hex bytes in which x stands for a free nibble: respond's DATA, generate --data. */
struct HexPattern
{
    QByteArray bytes; ///< the bytes, 0 in the free nibbles ...
    QByteArray anyBits; ///< ... and per byte the bits that are free (0xf0, 0x0f, 0xff)
};

/**
 * Reads @p digits, two per byte, each a hex digit or x (X) for a free nibble, without separators.
 * Nothing when their count is odd or one is neither; then @p badDigit, if given, is the first
 * digit that is neither, or a null QChar for an odd count.
 */
[[nodiscard]] std::optional<HexPattern> parseHexPattern(QStringView digits, QChar *badDigit = nullptr);

/**
 * An SFM telegram written as a pattern of ID#DATA: ID#R for a remote request, ID# for no payload,
 * DATA's bytes optionally separated by '.'. An x in DATA stands for any nibble (a request) or a
 * random one (a reply); an ID alone, without '#', for any payload.
 */
struct TelegramPattern
{
    unsigned int id = 0;
    bool rtr = false;
    bool anyPayload = false; ///< the ID was given alone
    QByteArray bytes; ///< the payload ...
    QByteArray anyBits; ///< ... of which the bits set here are free (the x nibbles)

    /** Whether @p message matches. */
    [[nodiscard]] bool matches(const RylUtils::SfmMessage &message) const;
};

/**
 * Reads @p text as a TelegramPattern, the identifier as in parseTelegramLine(). Returns nothing
 * with @p error set ("'12G#11': the identifier is not hex from 0 to 7fff") when it is none.
 */
[[nodiscard]] std::optional<TelegramPattern> parseTelegramPattern(QStringView text, QString *error);

/**
 * An error in line @p number (from 1) of @p fileName, as compilers name a place in a file:
 * "FILE:LINE: 'TEXT': error", the text trimmed.
 */
[[nodiscard]] QString telegramLineError(const QString &fileName, qint64 number, QStringView text, const QString &error);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TELEGRAM_TEXT_H
