// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Telegrams as lines of text, ID#DATA, as cansend and candump -L write CAN frames: read and
// written here only, for send --file and anything else that takes or gives that form.
#ifndef RYLUTILS_TOOLS_TELEGRAM_TEXT_H
#define RYLUTILS_TOOLS_TELEGRAM_TEXT_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringView>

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

/**
 * An error in line @p number (from 1) of @p fileName, as compilers name a place in a file:
 * "FILE:LINE: 'TEXT': error", the text trimmed.
 */
[[nodiscard]] QString telegramLineError(const QString &fileName, qint64 number, QStringView text, const QString &error);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TELEGRAM_TEXT_H
