// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsSerial/serial_port_info.h>

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtSerialPort/QSerialPortInfo>

#include <algorithm>

namespace RylUtils {

class SerialPortInfoPrivate : public QSharedData
{
public:
    QString portName;
    QString systemLocation;
    QString byIdLink;
    QString description;
    QString manufacturer;
    QString serialNumber;
    quint16 vendorIdentifier = 0;
    quint16 productIdentifier = 0;
    bool hasVendorIdentifier = false;
    bool hasProductIdentifier = false;
};

SerialPortInfo::SerialPortInfo() = default;
SerialPortInfo::SerialPortInfo(SerialPortInfoPrivate *data)
    : d(data)
{
}
SerialPortInfo::~SerialPortInfo() = default;
SerialPortInfo::SerialPortInfo(const SerialPortInfo &other) = default;
SerialPortInfo::SerialPortInfo(SerialPortInfo &&other) noexcept = default;
SerialPortInfo &SerialPortInfo::operator=(const SerialPortInfo &other) = default;

QString SerialPortInfo::portName() const
{
    return d ? d->portName : QString();
}

QString SerialPortInfo::systemLocation() const
{
    return d ? d->systemLocation : QString();
}

QString SerialPortInfo::byIdLink() const
{
    return d ? d->byIdLink : QString();
}

QString SerialPortInfo::description() const
{
    return d ? d->description : QString();
}

QString SerialPortInfo::manufacturer() const
{
    return d ? d->manufacturer : QString();
}

QString SerialPortInfo::serialNumber() const
{
    return d ? d->serialNumber : QString();
}

quint16 SerialPortInfo::vendorIdentifier() const noexcept
{
    return d ? d->vendorIdentifier : 0;
}

bool SerialPortInfo::hasVendorIdentifier() const noexcept
{
    return d && d->hasVendorIdentifier;
}

quint16 SerialPortInfo::productIdentifier() const noexcept
{
    return d ? d->productIdentifier : 0;
}

bool SerialPortInfo::hasProductIdentifier() const noexcept
{
    return d && d->hasProductIdentifier;
}

QString SerialPortInfo::vidPid() const
{
    if (!hasVendorIdentifier())
        return QString();
    return QStringLiteral("%1:%2")
        .arg(vendorIdentifier(), 4, 16, QLatin1Char('0'))
        .arg(productIdentifier(), 4, 16, QLatin1Char('0'));
}

bool SerialPortInfo::isNull() const noexcept
{
    return !d;
}

bool SerialPortInfo::equals(const SerialPortInfo &other) const noexcept
{
    if (d == other.d)
        return true;
    if (!d || !other.d)
        return false;
    const SerialPortInfoPrivate &a = *d;
    const SerialPortInfoPrivate &b = *other.d;
    return a.portName == b.portName && a.systemLocation == b.systemLocation && a.byIdLink == b.byIdLink
        && a.description == b.description && a.manufacturer == b.manufacturer && a.serialNumber == b.serialNumber
        && a.vendorIdentifier == b.vendorIdentifier && a.productIdentifier == b.productIdentifier
        && a.hasVendorIdentifier == b.hasVendorIdentifier && a.hasProductIdentifier == b.hasProductIdentifier;
}

QList<SerialPortInfo> SerialPortInfo::availablePorts()
{
    QHash<QString, QString> byId; // real path -> link
    const QFileInfoList links = QDir(QStringLiteral("/dev/serial/by-id"))
                                    .entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &link : links) {
        const QString target = link.canonicalFilePath();
        if (!target.isEmpty() && !byId.contains(target))
            byId.insert(target, link.absoluteFilePath());
    }
    QList<SerialPortInfo> entries;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        auto *entry = new SerialPortInfoPrivate;
        entry->portName = info.portName();
        entry->systemLocation = info.systemLocation();
        const QString real = QFileInfo(entry->systemLocation).canonicalFilePath();
        entry->byIdLink = byId.value(real.isEmpty() ? entry->systemLocation : real);
        entry->description = info.description();
        entry->manufacturer = info.manufacturer();
        entry->serialNumber = info.serialNumber();
        entry->hasVendorIdentifier = info.hasVendorIdentifier();
        entry->vendorIdentifier = info.hasVendorIdentifier() ? info.vendorIdentifier() : 0;
        entry->hasProductIdentifier = info.hasProductIdentifier();
        entry->productIdentifier = info.hasProductIdentifier() ? info.productIdentifier() : 0;
        entries.append(SerialPortInfo(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const SerialPortInfo &a, const SerialPortInfo &b) {
        return a.systemLocation() < b.systemLocation();
    });
    return entries;
}

QDebug operator<<(QDebug debug, const SerialPortInfo &info)
{
    const QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "SerialPortInfo(";
    if (!info.isNull()) {
        QStringList fields {info.systemLocation()};
        for (const QString &field : {info.vidPid(), info.manufacturer()}) {
            if (!field.isEmpty())
                fields << field;
        }
        debug << fields.join(QStringLiteral(", "));
    }
    debug << ')';
    return debug;
}

} // namespace RylUtils
