// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsSerial/serial_settings.h>

#include "serial_settings_p.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <algorithm>

namespace RylUtils {

class SerialSettingsPrivate : public QSharedData
{
public:
    qint32 baudRate = 115200;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl flowControl = QSerialPort::NoFlowControl;
    SerialSettings::Level dtr = SerialSettings::Level::Keep;
    SerialSettings::Level rts = SerialSettings::Level::Keep;
    bool keepStaleInput = false;
    int reconnectIntervalMs = 0;
};

namespace {

// The default settings, shared by every default-constructed value.
const QSharedDataPointer<SerialSettingsPrivate> &defaultSettings()
{
    static const QSharedDataPointer<SerialSettingsPrivate> settings(new SerialSettingsPrivate);
    return settings;
}

} // namespace

QString flowControlSuffix(QSerialPort::FlowControl flowControl)
{
    switch (flowControl) {
    case QSerialPort::HardwareControl: return QStringLiteral(", hardware flow control");
    case QSerialPort::SoftwareControl: return QStringLiteral(", software flow control");
    default: return QString();
    }
}

SerialSettings::SerialSettings()
    : d(defaultSettings())
{
}

SerialSettings::~SerialSettings() = default;
SerialSettings::SerialSettings(const SerialSettings &other) = default;
SerialSettings::SerialSettings(SerialSettings &&other) noexcept = default;
SerialSettings &SerialSettings::operator=(const SerialSettings &other) = default;

qint32 SerialSettings::baudRate() const noexcept
{
    return d->baudRate;
}

void SerialSettings::setBaudRate(qint32 baudRate)
{
    d->baudRate = baudRate;
}

QSerialPort::DataBits SerialSettings::dataBits() const noexcept
{
    return d->dataBits;
}

void SerialSettings::setDataBits(QSerialPort::DataBits dataBits)
{
    d->dataBits = dataBits;
}

QSerialPort::Parity SerialSettings::parity() const noexcept
{
    return d->parity;
}

void SerialSettings::setParity(QSerialPort::Parity parity)
{
    d->parity = parity;
}

QSerialPort::StopBits SerialSettings::stopBits() const noexcept
{
    return d->stopBits;
}

void SerialSettings::setStopBits(QSerialPort::StopBits stopBits)
{
    d->stopBits = stopBits;
}

QSerialPort::FlowControl SerialSettings::flowControl() const noexcept
{
    return d->flowControl;
}

void SerialSettings::setFlowControl(QSerialPort::FlowControl flowControl)
{
    d->flowControl = flowControl;
}

SerialSettings::Level SerialSettings::dtr() const noexcept
{
    return d->dtr;
}

void SerialSettings::setDtr(Level level)
{
    d->dtr = level;
}

SerialSettings::Level SerialSettings::rts() const noexcept
{
    return d->rts;
}

void SerialSettings::setRts(Level level)
{
    d->rts = level;
}

bool SerialSettings::keepsStaleInput() const noexcept
{
    return d->keepStaleInput;
}

void SerialSettings::setKeepStaleInput(bool keep)
{
    d->keepStaleInput = keep;
}

int SerialSettings::reconnectIntervalMs() const noexcept
{
    return d->reconnectIntervalMs;
}

void SerialSettings::setReconnectIntervalMs(int intervalMs)
{
    d->reconnectIntervalMs = intervalMs;
}

int SerialSettings::bitsPerCharacter() const noexcept
{
    return 1 + static_cast<int>(d->dataBits) + (d->parity == QSerialPort::NoParity ? 0 : 1)
        + (d->stopBits == QSerialPort::OneStop ? 1 : 2);
}

bool SerialSettings::equals(const SerialSettings &other) const noexcept
{
    const SerialSettingsPrivate &a = *d;
    const SerialSettingsPrivate &b = *other.d;
    return &a == &b
        || (a.baudRate == b.baudRate && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits
            && a.flowControl == b.flowControl && a.dtr == b.dtr && a.rts == b.rts
            && a.keepStaleInput == b.keepStaleInput && a.reconnectIntervalMs == b.reconnectIntervalMs);
}

QString SerialSettings::toString() const
{
    char parityLetter = 'N';
    switch (d->parity) {
    case QSerialPort::EvenParity: parityLetter = 'E'; break;
    case QSerialPort::OddParity: parityLetter = 'O'; break;
    case QSerialPort::SpaceParity: parityLetter = 'S'; break;
    case QSerialPort::MarkParity: parityLetter = 'M'; break;
    default: break;
    }
    QString stop = QStringLiteral("1");
    if (d->stopBits == QSerialPort::TwoStop)
        stop = QStringLiteral("2");
    else if (d->stopBits == QSerialPort::OneAndHalfStop)
        stop = QStringLiteral("1.5");
    return QStringLiteral("%1 %2%3%4")
        .arg(d->baudRate)
        .arg(static_cast<int>(d->dataBits))
        .arg(QLatin1Char(parityLetter))
        .arg(stop);
}

std::optional<SerialSettings> SerialSettings::fromString(QStringView text, QString *error)
{
    const auto bad = [&](const QString &why) -> std::optional<SerialSettings> {
        if (error) {
            *error
                = QStringLiteral("\"%1\" is not a serial setting such as \"115200 8N1\": %2").arg(text.toString(), why);
        }
        return std::nullopt;
    };
    const QStringList words = text.toString().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty() || words.size() > 2)
        return bad(QStringLiteral("give the speed, the framing, or both"));

    SerialSettings settings;
    qsizetype next = 0;
    const QString &first = words.constFirst();
    if (std::all_of(first.cbegin(), first.cend(), [](QChar c) { return c.isDigit(); })) {
        bool ok = false;
        const qint64 baud = first.toLongLong(&ok, 10);
        if (!ok || baud < MINIMUM_BAUD_RATE || baud > MAXIMUM_BAUD_RATE) {
            return bad(QStringLiteral("the speed is not from %1 to %2 bits per second")
                           .arg(MINIMUM_BAUD_RATE)
                           .arg(MAXIMUM_BAUD_RATE));
        }
        settings.setBaudRate(static_cast<qint32>(baud));
        next = 1;
    }
    if (next == words.size())
        return settings;
    if (next == 0 && words.size() == 2)
        return bad(QStringLiteral("the speed comes first"));

    const QString frame = words.at(next).toUpper();
    const QString stop = frame.mid(2);
    if (frame.size() < 3 || frame.at(0) < QLatin1Char('5') || frame.at(0) > QLatin1Char('8')
        || !QStringLiteral("NEOSM").contains(frame.at(1))
        || (stop != QLatin1String("1") && stop != QLatin1String("1.5") && stop != QLatin1String("2"))) {
        return bad(QStringLiteral("the framing is data bits (5 to 8), parity (N, E, O, S or M) and stop bits "
                                  "(1, 1.5 or 2), as in 8N1"));
    }
    settings.setDataBits(static_cast<QSerialPort::DataBits>(frame.at(0).unicode() - '0'));
    switch (frame.at(1).toLatin1()) {
    case 'E': settings.setParity(QSerialPort::EvenParity); break;
    case 'O': settings.setParity(QSerialPort::OddParity); break;
    case 'S': settings.setParity(QSerialPort::SpaceParity); break;
    case 'M': settings.setParity(QSerialPort::MarkParity); break;
    default: settings.setParity(QSerialPort::NoParity); break;
    }
    if (stop == QLatin1String("2"))
        settings.setStopBits(QSerialPort::TwoStop);
    else if (stop == QLatin1String("1.5"))
        settings.setStopBits(QSerialPort::OneAndHalfStop);
    else
        settings.setStopBits(QSerialPort::OneStop);
    return settings;
}

QDebug operator<<(QDebug debug, const SerialSettings &settings)
{
    const QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "SerialSettings(" << settings.toString()
                              << flowControlSuffix(settings.flowControl()) << ')';
    return debug;
}

} // namespace RylUtils
