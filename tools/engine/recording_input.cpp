// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "engine/recording_input.h"

#include <RylUtilsCore/pcapng.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace RylUtilsTools {

QString directoryError(const QString &path)
{
    if (!path.isEmpty() && QFileInfo(path).isDir())
        return QStringLiteral("cannot read %1: it is a directory").arg(path);
    return {};
}

bool openInputFile(QFile &file, QString *error)
{
    if (file.fileName().isEmpty()) {
        *error = QStringLiteral("the FILE name is empty; name a file");
        return false;
    }
    *error = directoryError(file.fileName());
    if (!error->isEmpty())
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

QString damagedRecordingError(const QString &name, const RylUtils::PcapngReader &reader)
{
    return QStringLiteral("cannot read the recording %1: %2").arg(name, reader.errorString());
}

} // namespace RylUtilsTools
