// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// What the commands that read a file (scan, replay, top) say alike: a file that cannot be
// opened, and a recording that cannot be read to its end. A damaged recording is read up to its
// last whole packet, every one of them used; then the damage is reported with its offset and
// the command ends with EXIT_USAGE.
#ifndef RYLUTILS_TOOLS_RECORDING_INPUT_H
#define RYLUTILS_TOOLS_RECORDING_INPUT_H

#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QFile;
QT_END_NAMESPACE

namespace RylUtils {
class PcapngReader;
}

namespace RylUtilsTools {

/**
 * Opens @p file (named by its fileName()) for reading. False, with @p error set to
 * "cannot read FILE: REASON", when it cannot; a directory is refused as "it is a directory",
 * in every command alike, before it is opened, and so is an empty name.
 */
bool openInputFile(QFile &file, QString *error);

/** "cannot read FILE: it is a directory" when @p path names a directory, else empty. */
QString directoryError(const QString &path);

/**
 * What a command says of the recording @p name whose reader stopped at a damaged or truncated
 * block: "cannot read the recording NAME: truncated block at offset 5000".
 */
QString damagedRecordingError(const QString &name, const RylUtils::PcapngReader &reader);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_RECORDING_INPUT_H
