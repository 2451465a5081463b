// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "line_device.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Turns a device name and its command line options into an open line, and waits for written data
// to leave it. lineSettings() reads what addSerialOptions() registered and produces a
// LineSettings, which openLine() hands to openTcp() or openSerial(). Either way the caller gets a
// plain QIODevice or a failure kind with a message. After writing, drainLine() looks at the
// device's real type again, because a serial port has a second stage to wait for. These option
// names are shared by the functions that register, read and refuse the options, so the three stay
// in step.
const QString BAUD = QStringLiteral("baud");
const QString DATA_BITS = QStringLiteral("data-bits");
const QString PARITY = QStringLiteral("parity");
const QString STOP_BITS = QStringLiteral("stop-bits");
const QString FLOW = QStringLiteral("flow");

// A name without a slash that is not a file here is taken from /dev, so that "ttyUSB0" works.
QString serialPath(const QString &name)
{
    // An absolute name skips the search; cleaning only tidies it, so "/dev//ttyS0" becomes
    // "/dev/ttyS0".
    if (QDir::isAbsolutePath(name))
        return QDir::cleanPath(name);
    const QString here = QDir::current().absoluteFilePath(name);
    // A file of that name in the current directory wins over /dev. A slash, as in "./ttyS0", rules
    // out the /dev lookup even when no such file exists.
    if (!name.contains(QLatin1Char('/')) && !QFileInfo::exists(here))
        return QStringLiteral("/dev/") + name;
    return QDir::cleanPath(here);
}

// Shows the resolved path beside the given name when the two differ, as in "ttyUSB0
// (/dev/ttyUSB0)". For TCP the path is just the host, already part of the name, so it is not
// added.
QString displayName(const LineSettings &settings)
{
    if (settings.tcp || settings.name == settings.path)
        return settings.name;
    return QStringLiteral("%1 (%2)").arg(settings.name, settings.path);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Who holds the lock file that Qt SerialPort (and other programs that follow the UUCP
// convention) put beside every open device: "rylutils (process 1234)", or empty.
QString lockHolder(const QString &devicePath)
{
    // The lock's file name comes from the path without "/dev/", with the remaining slashes turned
    // into underscores: "/dev/pts/3" is looked up as "LCK..pts_3".
    QString name = devicePath;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *directory : {"/run/lock", "/var/lock"}) {
        const QString lockPath = QString::fromLatin1(directory) + QStringLiteral("/LCK..") + name;
        if (!QFileInfo::exists(lockPath))
            continue;
        // The QLockFile serves to read the file. It never takes the lock, so its destructor leaves
        // the other program's file in place.
        QLockFile lock(lockPath);
        qint64 pid = 0;
        QString host;
        QString application;
        // A lock file that yields no usable process number does not end the search; the next
        // directory is still tried.
        if (lock.getLockInfo(&pid, &host, &application) && pid > 0)
            return QStringLiteral("%1 (process %2)")
                .arg(application.isEmpty() ? QStringLiteral("a program") : application)
                .arg(pid);
    }
    return QString();
}

// Why QSerialPort could not open the device, from the file system's point of view. Qt reports
// a lock held by another program and a permission problem alike, so ask the file system first.
OpenFailure diagnoseSerial(const QString &path, const QSerialPort &port, QString *reason)
{
    // The keyword struct is needed because stat is also the name of the function called below.
    struct stat info
    {
    };
    if (::stat(path.toLocal8Bit().constData(), &info) != 0) {
        // errno is copied at once, since later library calls may overwrite it before the message
        // is built.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            *reason = QStringLiteral("no such device");
            return OpenFailure::Missing;
        }
        *reason = systemError(error);
        return error == EACCES ? OpenFailure::Permission : OpenFailure::Other;
    }
    // Serial ports are character devices, so a regular file or a directory is named as the wrong
    // kind of thing before access rights are considered.
    if (!S_ISCHR(info.st_mode)) {
        *reason = QStringLiteral("not a serial device");
        return OpenFailure::Other;
    }
    // This has to come before the look at port.error(): once access is known to be granted, a
    // PermissionError from Qt can be read as a lock held by someone else.
    if (::access(path.toLocal8Bit().constData(), R_OK | W_OK) != 0) {
        *reason = QStringLiteral("permission denied (the device needs read and write access; "
                                 "a serial port usually belongs to the group dialout)");
        return OpenFailure::Permission;
    }
    switch (port.error()) {
    case QSerialPort::PermissionError: {
        const QString holder = lockHolder(path);
        *reason = holder.isEmpty() ? QStringLiteral("busy: another program has it open")
                                   : QStringLiteral("busy: %1 has it open").arg(holder);
        return OpenFailure::Busy;
    }
    // The path existed when stat() looked, so this covers a device that Qt nevertheless reports as
    // not found.
    case QSerialPort::DeviceNotFoundError: *reason = QStringLiteral("no such device"); return OpenFailure::Missing;
    default:
        *reason = QStringLiteral("not usable as a serial device: %1").arg(port.errorString());
        return OpenFailure::Other;
    }
}

std::unique_ptr<QIODevice> openSerial(const LineSettings &settings, OpenFailure *failure, QString *error)
{
    // The device by its real path: a symbolic link (/dev/serial/by-id/...) and the path it
    // names must find the same lock.
    const QString real = QFileInfo(settings.path).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist. Falling back to the given path
    // lets open() fail on it and diagnoseSerial() report the device as missing.
    const QString path = real.isEmpty() ? settings.path : real;
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(path);
    bool ok = port->open(QIODevice::ReadWrite);
    if (!ok) {
        QString reason;
        *failure = diagnoseSerial(path, *port, &reason);
        *error = QStringLiteral("cannot open %1: %2").arg(displayName(settings), reason);
        return nullptr;
    }
    // The port is already open, so each setter acts on the device and can report refusal. The
    // chain stops at the first refusal, which leaves errorString() describing that one. Returning
    // nullptr then destroys the port object, which closes the device.
    ok = port->setBaudRate(settings.baudRate) && port->setDataBits(settings.dataBits)
        && port->setParity(settings.parity) && port->setStopBits(settings.stopBits)
        && port->setFlowControl(settings.flowControl);
    if (!ok) {
        *failure = OpenFailure::Other;
        *error = QStringLiteral("cannot set up %1: %2").arg(settings.description(), port->errorString());
        return nullptr;
    }
    *failure = OpenFailure::None;
    return port;
}

std::unique_ptr<QIODevice> openTcp(const LineSettings &settings, int timeoutMs, OpenFailure *failure, QString *error)
{
    auto socket = std::make_unique<QTcpSocket>();
    // connectToHost() only starts the attempt; the blocking wait below carries it through without
    // an event loop.
    socket->connectToHost(settings.path, settings.port);
    if (!socket->waitForConnected(timeoutMs)) {
        // A refused connection and an unknown host both count as Missing, the counterpart of an
        // absent device. A time-out falls to Other and gets its own wording below.
        switch (socket->error()) {
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::HostNotFoundError: *failure = OpenFailure::Missing; break;
        case QAbstractSocket::SocketAccessError: *failure = OpenFailure::Permission; break;
        default: *failure = OpenFailure::Other; break;
        }
        const QString reason = socket->error() == QAbstractSocket::SocketTimeoutError
            ? QStringLiteral("no connection within %1 ms").arg(timeoutMs)
            : socket->errorString();
        *error = QStringLiteral("cannot connect to %1: %2").arg(settings.name, reason);
        return nullptr;
    }
    // Turns off the delay that TCP uses to gather small writes, so a short message goes out
    // without waiting for more data. Nothing else here limits that delay.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    *failure = OpenFailure::None;
    return socket;
}

} // namespace

QString LineSettings::description() const
{
    if (tcp)
        return name;
    // N stands unless one of the cases below replaces it, so the default branch needs no letter of
    // its own.
    char parityLetter = 'N';
    switch (parity) {
    case QSerialPort::EvenParity: parityLetter = 'E'; break;
    case QSerialPort::OddParity: parityLetter = 'O'; break;
    case QSerialPort::SpaceParity: parityLetter = 'S'; break;
    case QSerialPort::MarkParity: parityLetter = 'M'; break;
    default: break;
    }
    // The data bits can be printed by a cast because the enumerators have the number of bits as
    // their values. With 7 data bits, even parity and one stop bit the result ends in "7E1".
    QString text = QStringLiteral("%1 at %2 %3%4%5")
                       .arg(displayName(*this))
                       .arg(baudRate)
                       .arg(static_cast<int>(dataBits))
                       .arg(QLatin1Char(parityLetter))
                       .arg(stopBits == QSerialPort::TwoStop ? 2 : 1);
    if (flowControl == QSerialPort::HardwareControl)
        text += QStringLiteral(", hardware flow control");
    else if (flowControl == QSerialPort::SoftwareControl)
        text += QStringLiteral(", software flow control");
    return text;
}

// Naming a value makes each option require one. The parser is given no default values: those in
// the help texts are the initial values in LineSettings, and the two must be changed together.
void addSerialOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        BAUD, QStringLiteral("Serial speed in bits per second (default 115200)."), QStringLiteral("N")));
    parser.addOption(
        QCommandLineOption(DATA_BITS, QStringLiteral("Data bits: 5, 6, 7 or 8 (default 8)."), QStringLiteral("BITS")));
    parser.addOption(QCommandLineOption(
        PARITY, QStringLiteral("Parity: none, even, odd, space or mark (default none)."), QStringLiteral("PARITY")));
    parser.addOption(
        QCommandLineOption(STOP_BITS, QStringLiteral("Stop bits: 1 or 2 (default 1)."), QStringLiteral("BITS")));
    parser.addOption(QCommandLineOption(
        FLOW, QStringLiteral("Flow control: none, hardware or software (default none)."), QStringLiteral("FLOW")));
}

// Starts from the defaults in LineSettings, overrides what the parser has set, and gives up at the
// first bad value. The error pointer is written without a check, so it must be valid.
std::optional<LineSettings> lineSettings(const QString &name, const QCommandLineParser &parser, QString *error)
{
    LineSettings settings;
    settings.name = name;
    if (name.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive)) {
        const QUrl url(name, QUrl::StrictMode);
        // port() gives -1 when the address has none, so the test below for values up to 0 catches
        // a missing port as well as port 0. QUrl treats a port above 65535 as invalid, which is
        // why the later cast to 16 bits loses nothing.
        const int port = url.port();
        if (!url.isValid() || url.host().isEmpty() || port <= 0 || !url.path().isEmpty() || url.hasQuery()
            || !url.userInfo().isEmpty()) {
            *error = QStringLiteral("%1 is not an address of the form tcp://HOST:PORT").arg(name);
            return std::nullopt;
        }
        // isSet() asks whether the option was given, so one that merely repeats the default is
        // refused too.
        for (const QString &option : {BAUD, DATA_BITS, PARITY, STOP_BITS, FLOW}) {
            if (parser.isSet(option)) {
                *error = QStringLiteral("--%1 is a serial option; it does not apply to %2, where the "
                                        "device server sets up the line")
                             .arg(option, name);
                return std::nullopt;
            }
        }
        settings.tcp = true;
        settings.path = url.host();
        settings.port = static_cast<quint16>(port);
        return settings;
    }
    // Checked before serialPath(), which would otherwise build a path from nothing.
    if (name.isEmpty()) {
        *error = QStringLiteral("the DEVICE is empty");
        return std::nullopt;
    }
    settings.path = serialPath(name);

    if (parser.isSet(BAUD)) {
        bool ok = false;
        const QString text = parser.value(BAUD);
        // Base 10 refuses "0x2580", and trailing text as in "115k" clears ok, as does a number too
        // large for an int. The range is checked as well, but whether the device supports the
        // speed shows only when openSerial() sets it.
        settings.baudRate = text.toInt(&ok, 10);
        if (!ok || settings.baudRate < 50 || settings.baudRate > 16000000) {
            *error = QStringLiteral("--baud %1 is not a speed from 50 to 16000000").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(DATA_BITS)) {
        // The text is compared exactly rather than parsed, so "08" is refused.
        const QString text = parser.value(DATA_BITS);
        if (text == QLatin1String("5"))
            settings.dataBits = QSerialPort::Data5;
        else if (text == QLatin1String("6"))
            settings.dataBits = QSerialPort::Data6;
        else if (text == QLatin1String("7"))
            settings.dataBits = QSerialPort::Data7;
        else if (text == QLatin1String("8"))
            settings.dataBits = QSerialPort::Data8;
        else {
            *error = QStringLiteral("--data-bits %1 is not 5, 6, 7 or 8").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(PARITY)) {
        // The comparison is case-sensitive: "even" is accepted, "Even" is not.
        const QString text = parser.value(PARITY);
        if (text == QLatin1String("none"))
            settings.parity = QSerialPort::NoParity;
        else if (text == QLatin1String("even"))
            settings.parity = QSerialPort::EvenParity;
        else if (text == QLatin1String("odd"))
            settings.parity = QSerialPort::OddParity;
        else if (text == QLatin1String("space"))
            settings.parity = QSerialPort::SpaceParity;
        else if (text == QLatin1String("mark"))
            settings.parity = QSerialPort::MarkParity;
        else {
            *error = QStringLiteral("--parity %1 is not none, even, odd, space or mark").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(STOP_BITS)) {
        const QString text = parser.value(STOP_BITS);
        if (text == QLatin1String("1"))
            settings.stopBits = QSerialPort::OneStop;
        else if (text == QLatin1String("2"))
            settings.stopBits = QSerialPort::TwoStop;
        else {
            *error = QStringLiteral("--stop-bits %1 is not 1 or 2").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(FLOW)) {
        const QString text = parser.value(FLOW);
        if (text == QLatin1String("none"))
            settings.flowControl = QSerialPort::NoFlowControl;
        else if (text == QLatin1String("hardware"))
            settings.flowControl = QSerialPort::HardwareControl;
        else if (text == QLatin1String("software"))
            settings.flowControl = QSerialPort::SoftwareControl;
        else {
            *error = QStringLiteral("--flow %1 is not none, hardware or software").arg(text);
            return std::nullopt;
        }
    }
    return settings;
}

std::unique_ptr<QIODevice> openLine(
    const LineSettings &settings, int connectTimeoutMs, OpenFailure *failure, QString *error)
{
    // The time limit reaches the TCP branch alone; opening a serial device is not bounded by it.
    // Both branches write through failure and error, so neither pointer may be null.
    return settings.tcp ? openTcp(settings, connectTimeoutMs, failure, error) : openSerial(settings, failure, error);
}

// Works in two stages under one deadline: first Qt's write buffer is emptied, then, for a serial
// port, the kernel's output queue is awaited. The timer starts before the first stage, so time
// spent there shortens the second.
bool drainLine(QIODevice &device, int timeoutMs, QString *error)
{
    QElapsedTimer timer;
    timer.start();
    const auto timedOut = [&] {
        *error = QStringLiteral("not sent within %1 s; the line does not take it (with --flow hardware: CTS "
                                "is low)")
                     .arg(double(timeoutMs) / 1000.0);
        return false;
    };
    while (device.bytesToWrite() > 0) {
        // Each round gets what remains of the time, not a fresh time-out. With 2000 ms allowed and
        // 1500 gone, the next wait lasts at most 500 ms.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !device.waitForBytesWritten(static_cast<int>(left))) {
            // A failed wait is not yet a failure of the write: the buffer may have emptied all the
            // same. Next the clock separates a time-out from a device error.
            if (device.bytesToWrite() == 0)
                break;
            if (timer.elapsed() >= timeoutMs)
                return timedOut();
            *error = QStringLiteral("%1 bytes not written: %2").arg(device.bytesToWrite()).arg(device.errorString());
            return false;
        }
    }
    // For a socket the work ends here, with the data handed to the system; tcdrain() applies to
    // terminals.
    auto *port = qobject_cast<QSerialPort *>(&device);
    if (!port)
        return true;
    // tcdrain() has no time-out: it runs in a thread of its own, and what the line has not
    // taken when the time is up is thrown away, which ends it.
    struct Drain
    {
        std::mutex mutex;
        std::condition_variable finished;
        // Needed beside the condition variable: it catches a drain that ended before the wait
        // began, and wake-ups without cause.
        bool done = false;
        // Carries errno across, because each thread has its own.
        int error = 0;
    };
    // Shared ownership, since the detached thread may outlive this call and must still find the
    // mutex and the result.
    const auto drain = std::make_shared<Drain>();
    const int fd = port->handle();
    std::thread([drain, fd] {
        int result = 0;
        while (::tcdrain(fd) != 0) {
            // A signal can interrupt tcdrain() before the output is sent, so EINTR means call it
            // again; other errors end the loop and are reported.
            if (errno != EINTR) {
                result = errno;
                break;
            }
        }
        const std::lock_guard lock(drain->mutex);
        drain->done = true;
        drain->error = result;
        drain->finished.notify_all();
    }).detach();
    std::unique_lock lock(drain->mutex);
    // The first stage may have used up the time. The clamp then makes this a plain check of
    // whether the drain is done.
    const qint64 left = std::max<qint64>(0, timeoutMs - timer.elapsed());
    if (!drain->finished.wait_for(lock, std::chrono::milliseconds(left), [&] { return drain->done; })) {
        ::tcflush(fd, TCOFLUSH);
        // Gives the thread a moment to notice the flush and finish. The outcome is not looked at:
        // the call reports a time-out either way, up to about 500 ms later than asked.
        drain->finished.wait_for(lock, std::chrono::milliseconds(500), [&] { return drain->done; });
        return timedOut();
    }
    if (drain->error != 0) {
        *error = QStringLiteral("waiting for the line: %1").arg(systemError(drain->error));
        return false;
    }
    return true;
}

} // namespace RylUtilsTools
