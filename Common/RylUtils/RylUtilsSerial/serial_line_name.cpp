// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsSerial/serial_line_name.h>

#include <RylUtilsSerial/serial_settings.h>

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

namespace RylUtils {

class SerialLineNamePrivate : public QSharedData
{
public:
    QString name;
    QString errorString;
    QString host;
    QString devicePath;
    quint16 port = 0;
    bool tcp = false;
};

namespace {

// A name without a slash that is not a file here is taken from /dev, so that "ttyUSB0" works.
QString serialPath(const QString &name)
{
    if (QDir::isAbsolutePath(name))
        return QDir::cleanPath(name);
    const QString here = QDir::current().absoluteFilePath(name);
    if (!name.contains(QLatin1Char('/')) && !QFileInfo::exists(here))
        return QStringLiteral("/dev/") + name;
    return QDir::cleanPath(here);
}

} // namespace

SerialLineName::SerialLineName() = default;

SerialLineName::SerialLineName(const QString &name)
    : d(new SerialLineNamePrivate)
{
    d->name = name;
    if (name.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive)) {
        d->tcp = true;
        const QUrl url(name, QUrl::StrictMode);
        const int number = url.port();
        if (!url.isValid() || url.host().isEmpty() || number <= 0 || !url.path().isEmpty() || url.hasQuery()
            || url.hasFragment() || !url.userInfo().isEmpty()) {
            d->errorString = QStringLiteral("not an address of the form tcp://HOST:PORT");
            return;
        }
        d->host = url.host();
        d->port = static_cast<quint16>(number);
        return;
    }
    if (name.isEmpty()) {
        d->errorString = QStringLiteral("no device named");
        return;
    }
    d->devicePath = serialPath(name);
}

SerialLineName::~SerialLineName() = default;
SerialLineName::SerialLineName(const SerialLineName &other) = default;
SerialLineName::SerialLineName(SerialLineName &&other) noexcept = default;
SerialLineName &SerialLineName::operator=(const SerialLineName &other) = default;

QString SerialLineName::name() const
{
    return d ? d->name : QString();
}

bool SerialLineName::isNull() const noexcept
{
    return !d;
}

bool SerialLineName::isValid() const noexcept
{
    return d && d->errorString.isEmpty();
}

QString SerialLineName::errorString() const
{
    return d ? d->errorString : QStringLiteral("no device named");
}

bool SerialLineName::isTcp() const noexcept
{
    return d && d->tcp;
}

QString SerialLineName::host() const
{
    return d ? d->host : QString();
}

quint16 SerialLineName::port() const noexcept
{
    return d ? d->port : 0;
}

QString SerialLineName::devicePath() const
{
    return d ? d->devicePath : QString();
}

QString SerialLineName::interfaceDescription(const SerialSettings &settings) const
{
    return isTcp() ? QStringLiteral("raw TCP") : settings.toString();
}

qint64 SerialLineName::capacityBitsPerSecond(const SerialSettings &settings) const
{
    return isTcp() ? 0 : settings.baudRate();
}

bool SerialLineName::equals(const SerialLineName &other) const noexcept
{
    return d == other.d || (d && other.d && d->name == other.d->name);
}

QDebug operator<<(QDebug debug, const SerialLineName &name)
{
    const QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "SerialLineName(" << name.name() << ')';
    return debug;
}

} // namespace RylUtils
