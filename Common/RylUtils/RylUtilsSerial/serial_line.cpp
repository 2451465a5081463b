// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsSerial/serial_line.h>

#include "serial_settings_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtils {

namespace {

const QLatin1String DEV_DIR("/dev/");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// --- Names -----------------------------------------------------------------------------------

// "NAME", or "NAME (PATH)" when the name the user gave is not the device's real path.
QString displayName(const QString &name, const QString &realPath)
{
    if (realPath.isEmpty() || name == realPath)
        return name;
    return QStringLiteral("%1 (%2)").arg(name, realPath);
}

// --- Lock files ------------------------------------------------------------------------------

// The directory and name that QSerialPort uses for a device's lock file: the first writable of
// the usual lock directories, and "LCK.." followed by the path below /dev with '/' as '_'. The
// line opens the device by its real path, so that every name of one device shares one file.
QString lockFilePath(const QString &realPath)
{
    static const char *const directories[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp",
        "/var/tmp", "/var/lock/lockdev", "/run/lock"};
    QString directory;
    for (const char *candidate : directories) {
        const QFileInfo info(QString::fromLatin1(candidate));
        if (info.isDir() && info.isReadable() && info.isWritable()) {
            directory = info.filePath();
            break;
        }
    }
    if (directory.isEmpty())
        return QString();
    QString fileName = realPath.startsWith(DEV_DIR) ? realPath.mid(DEV_DIR.size()) : realPath;
    fileName.replace(QLatin1Char('/'), QLatin1Char('_'));
    return directory + QStringLiteral("/LCK..") + fileName;
}

bool processAlive(qint64 pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

QString programOf(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// "process 1234 (monitor)", or empty when the pid is unknown.
QString holderText(qint64 pid)
{
    if (pid <= 0)
        return QString();
    if (pid == ::getpid())
        return QStringLiteral("this process (%1)").arg(pid);
    const QString program = programOf(pid);
    return program.isEmpty() ? QStringLiteral("process %1").arg(pid)
                             : QStringLiteral("process %1 (%2)").arg(pid).arg(program);
}

// Whether a process has a device open, as far as its descriptors in /proc tell. No: a lock file
// left by a process that let go of the device, or that held a pseudo-terminal whose number was
// given to a new one since. Unknown: its descriptors cannot be read (another user's process,
// without the right to look).
enum class Holding : quint8 { No, Yes, Unknown };

Holding holdsDevice(qint64 pid, dev_t device)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return Holding::Unknown;
    const QStringList entries = fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    if (entries.isEmpty())
        return Holding::Unknown; // unreadable: a process without descriptors holds nothing, but cannot be told
    for (const QString &entry : entries) {
        struct stat status
        {
        };
        if (::stat(encoded(fds.filePath(entry)).constData(), &status) == 0 && S_ISCHR(status.st_mode)
            && status.st_rdev == device)
            return Holding::Yes;
    }
    return Holding::No;
}

// The process that holds a flock() on the file @p info describes, from /proc/locks; 0 if none.
qint64 flockHolder(const struct stat &info)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    const QByteArray file = QStringLiteral("%1:%2:%3")
                                .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
                                .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
                                .arg(info.st_ino)
                                .toLatin1();
    // A file of /proc has no size, so atEnd() is no guide: read it whole.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:6 0 EOF"; waiters have "->" after the number.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields.at(1) == "FLOCK" && fields.at(5) == file)
            return fields.at(4).toLongLong();
    }
    return 0;
}

// --- Serial devices --------------------------------------------------------------------------

struct OpenResult
{
    SerialLine::Error failure = SerialLine::NoError;
    QString error;
    dev_t device = 0; // the device number of the opened device
};

QString parityText(QSerialPort::Parity parity)
{
    switch (parity) {
    case QSerialPort::EvenParity: return QStringLiteral("even parity");
    case QSerialPort::OddParity: return QStringLiteral("odd parity");
    case QSerialPort::SpaceParity: return QStringLiteral("space parity");
    case QSerialPort::MarkParity: return QStringLiteral("mark parity");
    default: return QStringLiteral("no parity");
    }
}

speed_t speedConstant(qint32 baudRate)
{
    switch (baudRate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0; // another speed: not checked
    }
}

// What of @p settings the device did not take, read back from its termios; empty when it took
// everything. A pseudo-terminal, for one, keeps 8 data bits and no parity whatever is asked.
QStringList refusedSettings(int fd, const SerialSettings &settings)
{
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        return {QStringLiteral("its settings cannot be read back (%1)").arg(systemError(errno))};
    QStringList refused;
    tcflag_t size = CS8;
    switch (settings.dataBits()) {
    case QSerialPort::Data5: size = CS5; break;
    case QSerialPort::Data6: size = CS6; break;
    case QSerialPort::Data7: size = CS7; break;
    default: break;
    }
    if ((tio.c_cflag & CSIZE) != size)
        refused << QStringLiteral("%1 data bits").arg(static_cast<int>(settings.dataBits()));
    const bool parity = settings.parity() != QSerialPort::NoParity;
    const bool odd = settings.parity() == QSerialPort::OddParity || settings.parity() == QSerialPort::MarkParity;
    if (((tio.c_cflag & PARENB) != 0) != parity || (parity && ((tio.c_cflag & PARODD) != 0) != odd))
        refused << parityText(settings.parity());
    if (((tio.c_cflag & CSTOPB) != 0) != (settings.stopBits() != QSerialPort::OneStop))
        refused << QStringLiteral("%1 stop bits").arg(settings.stopBits() == QSerialPort::OneStop ? 1 : 2);
    if (((tio.c_cflag & CRTSCTS) != 0) != (settings.flowControl() == QSerialPort::HardwareControl))
        refused << QStringLiteral("hardware flow control");
    const speed_t speed = speedConstant(settings.baudRate());
    if (speed != B0 && ::cfgetospeed(&tio) != speed)
        refused << QStringLiteral("%1 bits per second").arg(settings.baudRate());
    return refused;
}

// Whether the character device @p device belongs to a terminal driver, from the kernel's list in
// /proc/tty/drivers (name, node, major, minor or minor range, type). Judged without opening the
// device, since opening a serial port raises DTR and so resets some boards, and since QSerialPort
// would take its lock file for a device that is no terminal at all (/dev/null, say). When the list
// cannot be read, every character device counts as a terminal and the open decides.
bool isTerminalDevice(dev_t device)
{
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly | QIODevice::Text))
        return true;
    const unsigned int deviceMajor = major(device);
    const unsigned int deviceMinor = minor(device);
    bool any = false;
    // readAll(), not atEnd(): a file in /proc reports a size of 0.
    const QList<QByteArray> lines = drivers.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4)
            continue;
        any = true;
        bool ok = false;
        if (fields.at(2).toUInt(&ok) != deviceMajor || !ok)
            continue;
        const QList<QByteArray> range = fields.at(3).split('-');
        bool lowOk = false;
        bool highOk = false;
        const unsigned int low = range.first().toUInt(&lowOk);
        const unsigned int high = range.size() > 1 ? range.at(1).toUInt(&highOk) : low;
        if (lowOk && (range.size() == 1 || highOk) && deviceMinor >= low && deviceMinor <= high)
            return true;
    }
    return !any;
}

// Whether opening the terminal fails with EBUSY: another descriptor made it exclusive
// (TIOCEXCL), which stops every opener but root.
bool exclusiveTerminal(const QString &path)
{
    const int fd = ::open(encoded(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY;
}

// Permission denied: say who may use the device and how to become one of them.
QString permissionText(const struct stat &info)
{
    const group *owningGroup = ::getgrgid(info.st_gid);
    const QString groupName = owningGroup ? QString::fromLocal8Bit(owningGroup->gr_name) : QString::number(info.st_gid);
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && info.st_gid != 0) {
        return QStringLiteral("permission denied; to use it, join the group %1 "
                              "(sudo usermod -aG %1 $USER, then log in again)")
            .arg(groupName);
    }
    const passwd *owner = ::getpwuid(info.st_uid);
    const QString ownerName = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
    return QStringLiteral("permission denied; it belongs to %1, group %2, mode %3: ask for access "
                          "(a udev rule can give it to a group)")
        .arg(ownerName, groupName)
        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

QString busyText(qint64 holder, const QString &fallback)
{
    const QString who = holderText(holder);
    if (!who.isEmpty())
        return QStringLiteral("busy: %1 has it open").arg(who);
    return QStringLiteral("busy: another program has it open%1").arg(fallback);
}

// --- Taking over a lock file -----------------------------------------------------------------

// What a lock file says about the device, and whether the open may go on.
struct LockVerdict
{
    SerialLine::Error failure = SerialLine::NoError; // None: go on
    QString reason;
};

QString fileTypeText(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

QString ownerText(uid_t uid)
{
    const passwd *owner = ::getpwuid(uid);
    return owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(uid);
}

// The process id on the first line of a lock file's text, in the format of QLockFile
// ("1234\n...") or of UUCP ("      1234\n"); 0 when there is none.
qint64 lockFilePid(const QByteArray &text)
{
    const qsizetype newline = text.indexOf('\n');
    bool ok = false;
    const qint64 pid = (newline < 0 ? text : text.left(newline)).trimmed().toLongLong(&ok);
    return ok && pid > 0 && pid <= INT_MAX ? pid : 0;
}

/**
 * Looks at the lock file @p path of the character device @p device: the open goes on when there
 * is none, or when @p takeOver is set and the file is stale and has been removed. A lock file is
 * looked at without following a link and without blocking, and only a regular file is read (at
 * most 256 bytes), so that one that another user planted (a FIFO, a link to another device) is
 * neither opened through nor removed. A lock file is stale only when it names a process that has
 * ended, or one that is running but is seen not to have the device open, and while no process
 * holds a flock() on it: QLockFile (QSerialPort's lock) takes one before it writes its process
 * id, so that the lock of an opener that has not yet opened the device is never taken over. A
 * file that names no process may be being written, and is not taken over either.
 */
LockVerdict inspectLockFile(const QString &path, dev_t device, bool takeOver)
{
    LockVerdict verdict;
    if (path.isEmpty())
        return verdict;
    const QByteArray native = encoded(path);
    const auto busy = [&](const QString &reason) {
        verdict.failure = SerialLine::OpenError;
        verdict.reason = QStringLiteral("busy: ") + reason;
        return verdict;
    };
    const auto refuse = [&](SerialLine::Error failure, const QString &reason) {
        verdict.failure = failure;
        verdict.reason = reason;
        return verdict;
    };
    const QString leftAlone = QStringLiteral("; it is left alone: remove it if no program uses the device");
    struct stat link
    {
    };
    if (::lstat(native.constData(), &link) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return verdict;
        return refuse(error == EACCES ? SerialLine::PermissionError : SerialLine::OpenError,
            QStringLiteral("its lock file %1 cannot be looked at (%2)").arg(path, systemError(error)));
    }
    if (!S_ISREG(link.st_mode)) {
        return refuse(SerialLine::OpenError,
            QStringLiteral("its lock file %1 is %2, not a regular file%3")
                .arg(path, fileTypeText(link.st_mode), leftAlone));
    }
    // O_NONBLOCK: a FIFO swapped in since the lstat() does not hang the open.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return verdict;
        if (error == ELOOP) {
            return refuse(SerialLine::OpenError,
                QStringLiteral("its lock file %1 is a symbolic link, not a regular file%2").arg(path, leftAlone));
        }
        return refuse(error == EACCES ? SerialLine::PermissionError : SerialLine::OpenError,
            QStringLiteral("its lock file %1 cannot be read (%2)").arg(path, systemError(error)));
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != link.st_dev || info.st_ino != link.st_ino) {
        return refuse(SerialLine::OpenError,
            QStringLiteral("its lock file %1 was replaced while it was being read, or is not a regular file%2")
                .arg(path, leftAlone));
    }
    QByteArray text(256, Qt::Uninitialized);
    ssize_t got = -1;
    do {
        got = ::read(fd, text.data(), static_cast<size_t>(text.size()));
    } while (got < 0 && errno == EINTR);
    text.resize(got > 0 ? static_cast<qsizetype>(got) : 0);
    const qint64 pid = lockFilePid(text);

    // A flock() on the file: its writer is at work (or holds the device), whatever the file says.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const qint64 locker = flockHolder(info);
        const qint64 holder = locker > 0 ? locker : pid;
        if (holder > 0 && holdsDevice(holder, device) == Holding::Yes)
            return busy(QStringLiteral("%1 has it open").arg(holderText(holder)));
        if (holder > 0)
            return busy(QStringLiteral("%1 holds its lock file %2").arg(holderText(holder), path));
        return busy(QStringLiteral("another program holds its lock file %1").arg(path));
    }
    if (pid == 0) {
        return busy(
            QStringLiteral("its lock file %1 names no process (it may be being written)%2").arg(path, leftAlone));
    }
    QString left;
    if (processAlive(pid)) {
        switch (holdsDevice(pid, device)) {
        case Holding::Yes: return busy(QStringLiteral("%1 has it open").arg(holderText(pid)));
        case Holding::Unknown:
            return busy(QStringLiteral("its lock file %1 names %2, which is running").arg(path, holderText(pid)));
        case Holding::No: left = QStringLiteral("%1, which does not have the device open").arg(holderText(pid)); break;
        }
    } else {
        left = QStringLiteral("process %1, which has ended").arg(pid);
    }
    if (!takeOver)
        return busy(QStringLiteral("its lock file %1 is left from %2").arg(path, left));
    // The file is still the one that was read (the flock() on it keeps other openers from
    // removing it and putting a fresh one in its place meanwhile).
    struct stat now
    {
    };
    if (::lstat(native.constData(), &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino
        && ::unlink(native.constData()) != 0 && errno != ENOENT) {
        const int error = errno;
        return refuse(
            error == EACCES || error == EPERM ? SerialLine::PermissionError : SerialLine::OpenError,
            QStringLiteral("its lock file %1 is left from %2, but cannot be removed (%3); remove it as %4 or as root")
                .arg(path, left, systemError(error), ownerText(info.st_uid)));
    }
    return verdict;
}

/**
 * Opens the serial device at @p path (given by the user as @p name) with @p settings. Sets
 * @p realPath to the device's path with links resolved. On failure returns nullptr and fills
 * @p result.
 */
std::unique_ptr<QSerialPort> openSerial(const QString &name, const QString &path, const SerialSettings &settings,
    bool reopening, QString *realPath, OpenResult *result)
{
    const auto fail = [&](SerialLine::Error failure, const QString &what, const QString &reason) {
        result->failure = failure;
        result->error = QStringLiteral("%1 %2: %3").arg(what, displayName(name, *realPath), reason);
        return nullptr;
    };
    const QString cannotOpen = QStringLiteral("cannot open");

    const QFileInfo info(path);
    *realPath = info.canonicalFilePath();
    if (realPath->isEmpty()) {
        if (info.isSymLink()) {
            return fail(SerialLine::DeviceNotFoundError, cannotOpen,
                QStringLiteral("no such device (the link points to %1, which does not exist); check that "
                               "the device is plugged in")
                    .arg(info.symLinkTarget()));
        }
        *realPath = path;
        return fail(SerialLine::DeviceNotFoundError, cannotOpen,
            QStringLiteral("no such device; check the name, and that the device is plugged in"));
    }

    struct stat status
    {
    };
    if (::stat(encoded(*realPath).constData(), &status) != 0) {
        const int error = errno;
        return fail(error == EACCES ? SerialLine::PermissionError : SerialLine::UnknownError, cannotOpen,
            systemError(error));
    }
    if (!S_ISCHR(status.st_mode) || !isTerminalDevice(status.st_rdev))
        return fail(SerialLine::UnsupportedOperationError, cannotOpen, QStringLiteral("not a serial device"));
    if (::access(encoded(*realPath).constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return fail(SerialLine::PermissionError, cannotOpen, permissionText(status));

    // The lock file: see inspectLockFile() for when one is taken over. The flock() below is what
    // keeps two openers apart in the end.
    const QString lockFile = lockFilePath(*realPath);
    const LockVerdict lock = inspectLockFile(lockFile, status.st_rdev, true);
    if (lock.failure != SerialLine::NoError)
        return fail(lock.failure, cannotOpen, lock.reason);

    auto port = std::make_unique<QSerialPort>();
    port->setPortName(*realPath);
    if (!port->open(QIODevice::ReadWrite)) {
        switch (port->error()) {
        case QSerialPort::PermissionError: {
            // Another opener took the lock file meanwhile, or the terminal is exclusive.
            const LockVerdict taken = inspectLockFile(lockFile, status.st_rdev, false);
            if (taken.failure != SerialLine::NoError)
                return fail(taken.failure, cannotOpen, taken.reason);
            if (exclusiveTerminal(*realPath)) {
                return fail(SerialLine::OpenError, cannotOpen,
                    QStringLiteral("busy: the terminal is in exclusive use (TIOCEXCL) and no lock names a "
                                   "holder; a program that had it open may have been killed while another one "
                                   "keeps it open"));
            }
            return fail(SerialLine::OpenError, cannotOpen,
                busyText(0, QStringLiteral(" (%1)").arg(port->errorString())));
        }
        case QSerialPort::DeviceNotFoundError:
            return fail(SerialLine::DeviceNotFoundError, cannotOpen,
                QStringLiteral("no such device; check the name, and that the device is plugged in"));
        default:
            return fail(SerialLine::UnsupportedOperationError, cannotOpen,
                QStringLiteral("not usable as a serial device: %1").arg(port->errorString()));
        }
    }
    // The device itself decides: every opener of it, root too, takes this lock.
    if (::flock(port->handle(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            return fail(SerialLine::OpenError, cannotOpen, busyText(flockHolder(status), QString()));
        return fail(SerialLine::UnknownError, cannotOpen,
            QStringLiteral("cannot lock the device: %1").arg(systemError(error)));
    }

    const QString setUp = QStringLiteral("cannot set up");
    const QString at = QStringLiteral("%1 at %2").arg(displayName(name, *realPath), settings.toString());
    const auto refuse = [&](const QString &reason) {
        result->failure = SerialLine::UnsupportedOperationError;
        result->error = QStringLiteral("%1 %2: %3").arg(setUp, at, reason);
        return nullptr;
    };
    if (settings.baudRate() < SerialSettings::MINIMUM_BAUD_RATE || settings.baudRate() > SerialSettings::MAXIMUM_BAUD_RATE)
        return refuse(QStringLiteral("the speed is not from %1 to %2")
                          .arg(SerialSettings::MINIMUM_BAUD_RATE)
                          .arg(SerialSettings::MAXIMUM_BAUD_RATE));
    // Each setting on its own, so that the message names every one that the device refuses:
    // QSerialPort reads the termios back and fails a setting that the driver changed.
    QStringList refused;
    QString portError;
    const auto apply = [&](bool ok, const QString &what) {
        if (!ok) {
            refused << what;
            portError = port->errorString();
        }
    };
    apply(port->setBaudRate(settings.baudRate()), QStringLiteral("%1 bits per second").arg(settings.baudRate()));
    apply(port->setDataBits(settings.dataBits()),
        QStringLiteral("%1 data bits").arg(static_cast<int>(settings.dataBits())));
    apply(port->setParity(settings.parity()), parityText(settings.parity()));
    apply(port->setStopBits(settings.stopBits()),
        QStringLiteral("%1 stop bits").arg(settings.stopBits() == QSerialPort::OneStop ? 1 : 2));
    apply(port->setFlowControl(settings.flowControl()),
        settings.flowControl() == QSerialPort::SoftwareControl ? QStringLiteral("software flow control")
                                                               : QStringLiteral("hardware flow control"));
    if (refused.isEmpty())
        refused = refusedSettings(port->handle(), settings);
    if (!refused.isEmpty()) {
        QString reason = QStringLiteral("the device does not take %1").arg(refused.join(QStringLiteral(", ")));
        if (realPath->startsWith(QLatin1String("/dev/pts/")))
            reason += QStringLiteral(" (a pseudo-terminal has 8 data bits and no parity)");
        else if (!portError.isEmpty())
            reason += QStringLiteral(" (%1)").arg(portError);
        return refuse(reason);
    }
    // A device without modem control lines (a pseudo-terminal, many device servers) answers ENOTTY.
    const auto modemLine = [&](const char *line) {
        const int error = errno;
        if (error == ENOTTY || error == EINVAL) {
            return refuse(QStringLiteral("the device has no %1 line (%2); leave %1 as it is")
                              .arg(QLatin1String(line), systemError(error)));
        }
        return refuse(QStringLiteral("cannot set %1: %2").arg(QLatin1String(line), port->errorString()));
    };
    if (settings.dtr() != SerialSettings::Level::Keep
        && !port->setDataTerminalReady(settings.dtr() == SerialSettings::Level::Set))
        return modemLine("DTR");
    if (settings.rts() != SerialSettings::Level::Keep
        && !port->setRequestToSend(settings.rts() == SerialSettings::Level::Set))
        return modemLine("RTS");

    // At a reopen, what the device sent since it came back is part of the same stream.
    if (!settings.keepsStaleInput() && !reopening)
        port->clear(QSerialPort::Input);
    result->device = status.st_rdev;
    port->setReadBufferSize(SerialLine::READ_BUFFER_SIZE);
    return port;
}

// A loss: its text, for lost() and the messages, and its cause.
struct Loss
{
    QString reason;
    SerialLine::LossReason cause = SerialLine::LossReason::ReadFailed;
};

/**
 * Why the serial port @p port, the device @p device at @p path, failed to read: it hung up, it
 * was removed, or a read fails with an error of its own, as the device tells now. QSerialPort's
 * errorString() is no guide: when read() returns 0 (a hang-up), it names whatever error number
 * an earlier call left.
 */
Loss serialLoss(QSerialPort &port, const QString &path, dev_t device)
{
    using Cause = SerialLine::LossReason;
    struct stat status
    {
    };
    // A pseudo-terminal's node goes when its other end closes: that is a hang-up, not a removal.
    const bool removed = !path.startsWith(QLatin1String("/dev/pts/"))
        && (::stat(encoded(path).constData(), &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != device);
    const Loss hungUp = removed ? Loss {QStringLiteral("the device was removed"), Cause::DeviceRemoved}
                                : Loss {QStringLiteral("the line hung up"), Cause::HungUp};
    const Loss readFailed {QStringLiteral("a read failed"), Cause::ReadFailed};
    const int fd = port.handle();
    if (fd < 0)
        return removed ? hungUp : readFailed;
    pollfd poller {fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&poller, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (poller.revents & POLLHUP) != 0)
        return hungUp;
    // A read of one byte tells the error, when the device says a read returns at once and
    // holds no byte that it could take.
    int queued = -1;
    if (ready > 0 && (poller.revents & (POLLIN | POLLERR)) != 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
        char byte = 0;
        errno = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        const int error = errno;
        if (got == 0)
            return hungUp;
        if (got < 0 && error != EAGAIN && error != EINTR) {
            if (removed || error == ENODEV || error == ENXIO)
                return {QStringLiteral("the device was removed (%1)").arg(systemError(error)), Cause::DeviceRemoved};
            return {QStringLiteral("a read failed (%1)").arg(systemError(error)), Cause::ReadFailed};
        }
    }
    return removed ? hungUp : readFailed;
}

// --- TCP -------------------------------------------------------------------------------------

SerialLine::Error tcpFailure(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError: return SerialLine::DeviceNotFoundError;
    case QAbstractSocket::SocketAccessError: return SerialLine::PermissionError;
    case QAbstractSocket::SocketTimeoutError: return SerialLine::TimeoutError;
    default: return SerialLine::UnknownError;
    }
}

QString tcpErrorText(const QString &name, const QTcpSocket &socket, int timeoutMs)
{
    QString reason;
    switch (socket.error()) {
    case QAbstractSocket::SocketTimeoutError:
        reason = QStringLiteral("no connection within %1 ms").arg(timeoutMs);
        break;
    case QAbstractSocket::ConnectionRefusedError:
        reason = QStringLiteral("connection refused; check the address, and that the device server is running");
        break;
    case QAbstractSocket::HostNotFoundError:
        reason = QStringLiteral("no such host %1 (%2); check the name, and that this machine can look it up")
                     .arg(socket.peerName(), socket.errorString());
        break;
    case QAbstractSocket::NetworkError:
        reason = QStringLiteral("the network does not reach %1 (%2); check the address, and this machine's network")
                     .arg(socket.peerName(), socket.errorString());
        break;
    default: reason = socket.errorString(); break;
    }
    return QStringLiteral("cannot connect to %1: %2").arg(name, reason);
}

void setUpSocket(QTcpSocket &socket)
{
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setReadBufferSize(SerialLine::READ_BUFFER_SIZE);
}

} // namespace

// --- SerialLine ------------------------------------------------------------------------------

class SerialLinePrivate
{
public:
    explicit SerialLinePrivate(SerialLine *line, const SerialSettings &lineSettings)
        : q(line)
        , settings(lineSettings)
    {
        reconnectTimer.setSingleShot(true);
        QObject::connect(&reconnectTimer, &QTimer::timeout, q, [this] { attemptReopen(); });
    }

    /** One synchronous attempt to open a serial device; the device, or nullptr with the error set. */
    std::unique_ptr<QIODevice> openSerialDevice(bool reopening);
    /** Starts a TCP connection: state Opening for open(), or an attempt while Waiting. */
    void startConnecting(bool reopening);
    /** The connection of @p socket failed with @p why: the line waits, retries or closes. */
    void connectingFailed(QTcpSocket *socket, SerialLine::Error why, const QString &text);
    /**
     * Starts using @p newDevice: state Open, deviceChanged(), opened() and, after a loss,
     * restored().
     */
    void adopt(std::unique_ptr<QIODevice> newDevice);
    /** Closes and deletes the device (from the event loop: a slot may be running in it). */
    void releaseDevice();
    /** The line was lost: errorOccurred() and lost() once, then the device goes, and the line waits or closes. */
    void handleLoss(const Loss &loss, SerialLine::Error why);
    void attemptReopen();
    void startWaiting();
    void setState(SerialLine::State newState);
    void failed(SerialLine::Error why, const QString &text)
    {
        error = why;
        errorString = text;
    }
    /** Emits errorOccurred() with error(); false when a slot destroyed the line. */
    bool emitError();

    SerialLine *q;
    SerialSettings settings;
    int connectTimeoutMs = SerialLine::DEFAULT_CONNECT_TIMEOUT_MS;
    SerialLineName name;
    QString realPath; // the serial device with links resolved, or HOST:PORT
    dev_t deviceNumber = 0; // of the open serial device
    SerialLine::State state = SerialLine::State::Closed;
    QIODevice *device = nullptr;
    QPointer<QTcpSocket> pendingSocket; // a TCP connection that is under way
    int pendingTimeoutMs = 0; // how long pendingSocket may take
    QDeadlineTimer pendingDeadline; // when that time is up
    QString errorString;
    SerialLine::Error error = SerialLine::NoError;
    QDateTime lostAt;
    QDateTime restoredAt;
    bool lostSinceOpen = false; // restored() is due with the next open
    QTimer reconnectTimer;
};

std::unique_ptr<QIODevice> SerialLinePrivate::openSerialDevice(bool reopening)
{
    OpenResult result;
    std::unique_ptr<QSerialPort> serial
        = openSerial(name.name(), name.devicePath(), settings, reopening, &realPath, &result);
    if (!serial) {
        failed(result.failure, result.error);
        return nullptr;
    }
    deviceNumber = result.device;
    return serial;
}

bool SerialLinePrivate::emitError()
{
    const QPointer<SerialLine> alive(q);
    Q_EMIT q->errorOccurred(error);
    return !alive.isNull();
}

void SerialLinePrivate::setState(SerialLine::State newState)
{
    if (state == newState)
        return;
    state = newState;
    Q_EMIT q->stateChanged(newState);
}

void SerialLinePrivate::adopt(std::unique_ptr<QIODevice> newDevice)
{
    reconnectTimer.stop();
    device = newDevice.release();
    device->setParent(q);
    failed(SerialLine::NoError, QString());
    QIODevice *const current = device;
    if (auto *serial = qobject_cast<QSerialPort *>(current)) {
        QObject::connect(serial, &QSerialPort::errorOccurred, q, [this, serial](QSerialPort::SerialPortError portError) {
            if (serial != device)
                return;
            // A hang-up (the other end of a pseudo-terminal closed, a modem dropped carrier)
            // shows as a read error, a removed USB adapter as a resource error; the text of
            // either may name an error number left from an earlier call, so the cause is
            // found out here.
            if (portError == QSerialPort::ReadError || portError == QSerialPort::ResourceError) {
                const Loss loss = serialLoss(*serial, realPath, deviceNumber);
                handleLoss(loss,
                    loss.cause == SerialLine::LossReason::ReadFailed ? SerialLine::ReadError
                                                                     : SerialLine::ResourceError);
            }
        });
    } else if (auto *socket = qobject_cast<QTcpSocket *>(current)) {
        const Loss closed {QStringLiteral("the server closed the connection"), SerialLine::LossReason::ConnectionClosed};
        QObject::connect(socket, &QTcpSocket::disconnected, q, [this, socket, closed] {
            if (socket == device)
                handleLoss(closed, SerialLine::ResourceError);
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, q,
            [this, socket, closed](QAbstractSocket::SocketError socketError) {
                if (socket != device || socketError == QAbstractSocket::SocketTimeoutError)
                    return;
                handleLoss(socketError == QAbstractSocket::RemoteHostClosedError
                        ? closed
                        : Loss {socket->errorString(), SerialLine::LossReason::NetworkError},
                    SerialLine::ResourceError);
            });
    }
    setState(SerialLine::State::Open);
    const QPointer<SerialLine> alive(q);
    if (device == current)
        Q_EMIT q->deviceChanged(current);
    if (!alive || device != current)
        return;
    Q_EMIT q->opened();
    if (!alive || device != current)
        return;
    if (lostSinceOpen) {
        lostSinceOpen = false;
        restoredAt = QDateTime::currentDateTime();
        Q_EMIT q->restored();
    }
}

void SerialLinePrivate::releaseDevice()
{
    if (pendingSocket) {
        pendingSocket->disconnect(q);
        pendingSocket->abort();
        pendingSocket->deleteLater();
        pendingSocket = nullptr;
    }
    if (!device)
        return;
    QIODevice *const old = device;
    device = nullptr;
    QObject::disconnect(old, nullptr, q, nullptr);
    old->close(); // releases the lock file and the flock() with the descriptor
    old->deleteLater();
}

void SerialLinePrivate::handleLoss(const Loss &loss, SerialLine::Error why)
{
    if (state != SerialLine::State::Open || !device)
        return;
    QIODevice *const current = device;
    lostAt = QDateTime::currentDateTime();
    lostSinceOpen = true;
    failed(why, QStringLiteral("lost %1: %2").arg(name.name(), loss.reason));
    // Further errors of this device are not a second loss.
    QObject::disconnect(current, nullptr, q, nullptr);
    const QPointer<SerialLine> alive(q);
    Q_EMIT q->errorOccurred(why);
    if (!alive || device != current)
        return; // a slot closed, reopened or deleted the line
    Q_EMIT q->lost(loss.reason, loss.cause);
    if (!alive || device != current)
        return;
    releaseDevice();
    if (settings.reconnectIntervalMs() > 0)
        startWaiting();
    else
        setState(SerialLine::State::Closed);
    if (alive && !device)
        Q_EMIT q->deviceChanged(nullptr);
}

void SerialLinePrivate::startWaiting()
{
    setState(SerialLine::State::Waiting);
    reconnectTimer.start(settings.reconnectIntervalMs());
}

void SerialLinePrivate::attemptReopen()
{
    if (state != SerialLine::State::Waiting)
        return;
    if (name.isTcp()) {
        // Over TCP the attempt runs in the event loop: a host that does not answer must not block it.
        if (!pendingSocket)
            startConnecting(true);
        return;
    }
    std::unique_ptr<QIODevice> reopened = openSerialDevice(true);
    if (reopened) {
        adopt(std::move(reopened));
        return;
    }
    reconnectTimer.start(settings.reconnectIntervalMs());
    emitError();
}

void SerialLinePrivate::startConnecting(bool reopening)
{
    auto *socket = new QTcpSocket(q);
    pendingSocket = socket;
    // An attempt to reconnect lasts at most one interval, and a new one follows.
    pendingTimeoutMs = reopening ? qMax(settings.reconnectIntervalMs(), 100) : connectTimeoutMs;
    pendingDeadline = QDeadlineTimer(pendingTimeoutMs);
    QObject::connect(socket, &QTcpSocket::connected, q, [this, socket] {
        if (socket != pendingSocket)
            return;
        pendingSocket = nullptr;
        socket->disconnect(q);
        setUpSocket(*socket);
        adopt(std::unique_ptr<QIODevice>(socket));
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, q, [this, socket](QAbstractSocket::SocketError) {
        if (socket == pendingSocket)
            connectingFailed(socket, tcpFailure(socket->error()), tcpErrorText(name.name(), *socket, pendingTimeoutMs));
    });
    QTimer::singleShot(pendingTimeoutMs, socket, [this, socket] {
        if (socket != pendingSocket)
            return;
        connectingFailed(socket, SerialLine::TimeoutError,
            QStringLiteral("cannot connect to %1: no connection within %2 ms").arg(name.name()).arg(pendingTimeoutMs));
    });
    if (!reopening)
        setState(SerialLine::State::Opening);
    socket->connectToHost(name.host(), name.port());
}

void SerialLinePrivate::connectingFailed(QTcpSocket *socket, SerialLine::Error why, const QString &text)
{
    pendingSocket = nullptr;
    socket->disconnect(q);
    socket->abort();
    socket->deleteLater();
    failed(why, text);
    if (state == SerialLine::State::Waiting)
        reconnectTimer.start(why == SerialLine::TimeoutError ? 0 : settings.reconnectIntervalMs());
    else if (settings.reconnectIntervalMs() > 0 && why == SerialLine::DeviceNotFoundError)
        startWaiting();
    else
        setState(SerialLine::State::Closed);
    emitError();
}

SerialLine::SerialLine(QObject *parent)
    : SerialLine(SerialSettings(), parent)
{
}

SerialLine::SerialLine(const SerialSettings &settings, QObject *parent)
    : QObject(parent)
    , d_ptr(new SerialLinePrivate(this, settings))
{
}

SerialLine::~SerialLine()
{
    Q_D(SerialLine);
    d->reconnectTimer.stop();
    if (d->pendingSocket)
        d->pendingSocket->disconnect(this);
    if (d->device) {
        QObject::disconnect(d->device, nullptr, this, nullptr);
        d->device->close();
    }
    // The devices are children of the line and go with it.
}

SerialSettings SerialLine::settings() const
{
    return d_func()->settings;
}

void SerialLine::setSettings(const SerialSettings &settings)
{
    d_func()->settings = settings;
}

int SerialLine::connectTimeoutMs() const
{
    return d_func()->connectTimeoutMs;
}

void SerialLine::setConnectTimeoutMs(int timeoutMs)
{
    d_func()->connectTimeoutMs = timeoutMs;
}

bool SerialLine::open(const QString &name, const SerialSettings &settings)
{
    setSettings(settings);
    return open(name);
}

bool SerialLine::open(const QString &name)
{
    Q_D(SerialLine);
    close();
    d->lostSinceOpen = false;
    d->lostAt = QDateTime();
    d->restoredAt = QDateTime();
    d->name = SerialLineName(name);
    d->realPath.clear();
    if (!d->name.isValid()) {
        d->failed(DeviceNotFoundError,
            QStringLiteral("cannot open %1: %2")
                .arg(name.isEmpty() ? QStringLiteral("the line") : name, d->name.errorString()));
        d->emitError();
        return false;
    }
    if (d->name.isTcp()) {
        d->realPath = QStringLiteral("%1:%2").arg(d->name.host()).arg(d->name.port());
        const QPointer<SerialLine> alive(this);
        d->startConnecting(false);
        return alive && d->state != State::Closed;
    }
    std::unique_ptr<QIODevice> opened = d->openSerialDevice(false);
    if (opened) {
        d->adopt(std::move(opened));
        return true;
    }
    const bool waiting = d->settings.reconnectIntervalMs() > 0 && d->error == DeviceNotFoundError;
    if (waiting)
        d->startWaiting();
    d->emitError();
    return waiting;
}

bool SerialLine::waitForOpened(int msecs)
{
    Q_D(SerialLine);
    if (d->state == State::Opening && d->pendingSocket) {
        const QPointer<SerialLine> alive(this);
        const QPointer<QTcpSocket> socket = d->pendingSocket;
        // The shorter of msecs and what is left of connectTimeoutMs(); -1 for either is for ever.
        const qint64 left = d->pendingDeadline.remainingTime();
        const int budget = static_cast<int>(left >= 0 && (msecs < 0 || left < msecs) ? left : msecs);
        // The socket emits connected() or errorOccurred() from inside, which the line handles.
        if (!socket->waitForConnected(budget) && alive && socket && socket == d->pendingSocket) {
            d->connectingFailed(socket, TimeoutError,
                QStringLiteral("cannot connect to %1: no connection within %2 ms").arg(d->name.name()).arg(budget));
        }
        if (!alive)
            return false;
    }
    return d->state == State::Open || d->state == State::Waiting;
}

void SerialLine::close()
{
    Q_D(SerialLine);
    d->reconnectTimer.stop();
    const bool hadDevice = d->device != nullptr;
    d->releaseDevice();
    d->setState(State::Closed);
    if (hadDevice && !d->device)
        Q_EMIT deviceChanged(nullptr);
}

SerialLine::State SerialLine::state() const
{
    return d_func()->state;
}

bool SerialLine::isOpen() const
{
    return d_func()->state == State::Open;
}

bool SerialLine::isTcp() const
{
    return d_func()->name.isTcp();
}

QString SerialLine::name() const
{
    return d_func()->name.name();
}

QString SerialLine::devicePath() const
{
    return d_func()->realPath;
}

QString SerialLine::description() const
{
    Q_D(const SerialLine);
    if (d->name.isTcp())
        return d->name.name();
    QString text = displayName(d->name.name(), d->realPath);
    if (d->realPath.isEmpty())
        return text;
    return text + QStringLiteral(" at ") + d->settings.toString() + flowControlSuffix(d->settings.flowControl());
}

QIODevice *SerialLine::device() const
{
    return d_func()->device;
}

SerialLine::Error SerialLine::error() const
{
    return d_func()->error;
}

QString SerialLine::errorString() const
{
    return d_func()->errorString;
}

QDateTime SerialLine::lostAt() const
{
    return d_func()->lostAt;
}

QDateTime SerialLine::restoredAt() const
{
    return d_func()->restoredAt;
}

bool SerialLine::drain(int timeoutMs, QString *error)
{
    Q_D(SerialLine);
    const auto fail = [&](Error why, const QString &text) {
        d->failed(why, text);
        if (error)
            *error = text;
        d->emitError();
        return false;
    };
    const QPointer<QIODevice> device(d->device);
    if (!device || d->state != State::Open)
        return fail(NotOpenError, QStringLiteral("cannot drain %1: the line is not open").arg(d->name.name()));

    const QDeadlineTimer deadline(timeoutMs);
    while (device && device->bytesToWrite() > 0) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || !device->waitForBytesWritten(static_cast<int>(qMin<qint64>(left, INT_MAX)))) {
            if (!device)
                break;
            if (device->bytesToWrite() == 0)
                break;
            return fail(deadline.hasExpired() ? TimeoutError : WriteError,
                QStringLiteral("%1 bytes not written to %2 within %3 ms%4")
                    .arg(device->bytesToWrite())
                    .arg(d->name.name())
                            .arg(timeoutMs)
                            .arg(deadline.hasExpired() ? QString() : QStringLiteral(": ") + device->errorString()));
        }
    }
    if (!device || device != d->device)
        return fail(ResourceError, QStringLiteral("cannot drain %1: %2").arg(d->name.name(), d->errorString));

    // The kernel's output queue: a serial port's bytes not yet sent, a socket's bytes not yet
    // acknowledged. tcdrain() has no time-out, so the queue is watched instead.
    auto *serial = qobject_cast<QSerialPort *>(device.data());
    auto *socket = qobject_cast<QTcpSocket *>(device.data());
    const int fd = serial ? serial->handle() : static_cast<int>(socket ? socket->socketDescriptor() : -1);
    if (fd < 0)
        return true;
    const int bitsPerCharacter = d->settings.bitsPerCharacter();
    const qint32 baudRate = qMax<qint32>(d->settings.baudRate(), 1);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
            queued = -1; // the driver does not tell: tcdrain() alone has to do
            break;
        }
        if (queued == 0)
            break;
        const qint64 left = deadline.remainingTime();
        if (left == 0) {
            return fail(TimeoutError,
                QStringLiteral("%1 bytes still waiting to go out on %2 after %3 ms (%4)")
                    .arg(queued)
                    .arg(d->name.name())
                            .arg(timeoutMs)
                            .arg(serial ? QStringLiteral("is flow control holding the line?")
                                        : QStringLiteral("the other end takes nothing")));
        }
        // Sleep about as long as the queue takes to go out, between 1 and 20 ms.
        const qint64 sendMs = serial ? qint64(queued) * bitsPerCharacter * 1000 / baudRate : 1;
        const qint64 sleepMs = qBound(qint64(1), sendMs, qint64(20));
        QThread::msleep(static_cast<unsigned long>(left < 0 ? sleepMs : qMin(sleepMs, left)));
    }
    if (serial) {
        while (::tcdrain(fd) != 0) {
            if (errno != EINTR)
                return fail(WriteError, QStringLiteral("cannot drain %1: %2").arg(d->name.name(), systemError(errno)));
        }
    }
    return true;
}

} // namespace RylUtils
