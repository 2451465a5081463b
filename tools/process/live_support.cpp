// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "process/live_support.h"

#include "process/cli.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[std::size(WATCHED)];

extern "C" void onSignal(int signalNumber)
{
    const int saved = errno;
    Output::noteStopSignal(signalNumber);
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

const QString BAUD = QStringLiteral("baud");
const QString DATA_BITS = QStringLiteral("data-bits");
const QString PARITY = QStringLiteral("parity");
const QString STOP_BITS = QStringLiteral("stop-bits");
const QString FLOW = QStringLiteral("flow");

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readPipe);
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(WATCHED); ++i)
        ::sigaction(WATCHED[i], &action, &g_previous[i]);
}

SignalWatcher::~SignalWatcher()
{
    if (!m_notifier)
        return;
    for (std::size_t i = 0; i < std::size(WATCHED); ++i)
        ::sigaction(WATCHED[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SignalWatcher::readPipe()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t got = ::read(g_pipe[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; ++i)
            Q_EMIT received(bytes[i]);
    }
}

CaptureFile::~CaptureFile()
{
    close();
}

void CaptureFile::open(int fd, const QString &path)
{
    close();
    m_fd = fd;
    m_path = path;
}

bool CaptureFile::write(const QByteArray &bytes, QString *error)
{
    const char *data = bytes.constData();
    auto left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = QStringLiteral("cannot write the capture %1: %2").arg(m_path, systemError(errno));
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

void CaptureFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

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

std::optional<LineSettings> lineSettings(const QString &name, const QCommandLineParser &parser, QString *error)
{
    LineSettings settings;
    settings.name = name;
    RylUtils::SerialSettings &serial = settings.serial;
    const RylUtils::SerialLineName lineName(name);
    if (lineName.isTcp()) {
        if (!lineName.isValid()) {
            *error = QStringLiteral("%1 is %2").arg(name, lineName.errorString());
            return std::nullopt;
        }
        for (const QString &option : {BAUD, DATA_BITS, PARITY, STOP_BITS, FLOW}) {
            if (parser.isSet(option)) {
                *error = QStringLiteral("--%1 is a serial option; it does not apply to %2, where the "
                                        "device server sets up the line")
                             .arg(option, name);
                return std::nullopt;
            }
        }
        return settings;
    }
    if (name.isEmpty()) {
        *error = QStringLiteral("the DEVICE is empty");
        return std::nullopt;
    }
    if (parser.isSet(BAUD)) {
        bool ok = false;
        const QString text = parser.value(BAUD);
        serial.setBaudRate(text.toInt(&ok, 10));
        if (!ok || serial.baudRate() < RylUtils::SerialSettings::MINIMUM_BAUD_RATE
            || serial.baudRate() > RylUtils::SerialSettings::MAXIMUM_BAUD_RATE) {
            *error = QStringLiteral("--baud %1 is not a speed from %2 to %3")
                         .arg(text)
                         .arg(RylUtils::SerialSettings::MINIMUM_BAUD_RATE)
                         .arg(RylUtils::SerialSettings::MAXIMUM_BAUD_RATE);
            return std::nullopt;
        }
    }
    if (parser.isSet(DATA_BITS)) {
        const QString text = parser.value(DATA_BITS);
        if (text == QLatin1String("5"))
            serial.setDataBits(QSerialPort::Data5);
        else if (text == QLatin1String("6"))
            serial.setDataBits(QSerialPort::Data6);
        else if (text == QLatin1String("7"))
            serial.setDataBits(QSerialPort::Data7);
        else if (text == QLatin1String("8"))
            serial.setDataBits(QSerialPort::Data8);
        else {
            *error = QStringLiteral("--data-bits %1 is not 5, 6, 7 or 8").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(PARITY)) {
        const QString text = parser.value(PARITY);
        if (text == QLatin1String("none"))
            serial.setParity(QSerialPort::NoParity);
        else if (text == QLatin1String("even"))
            serial.setParity(QSerialPort::EvenParity);
        else if (text == QLatin1String("odd"))
            serial.setParity(QSerialPort::OddParity);
        else if (text == QLatin1String("space"))
            serial.setParity(QSerialPort::SpaceParity);
        else if (text == QLatin1String("mark"))
            serial.setParity(QSerialPort::MarkParity);
        else {
            *error = QStringLiteral("--parity %1 is not none, even, odd, space or mark").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(STOP_BITS)) {
        const QString text = parser.value(STOP_BITS);
        if (text == QLatin1String("1"))
            serial.setStopBits(QSerialPort::OneStop);
        else if (text == QLatin1String("2"))
            serial.setStopBits(QSerialPort::TwoStop);
        else {
            *error = QStringLiteral("--stop-bits %1 is not 1 or 2").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(FLOW)) {
        const QString text = parser.value(FLOW);
        if (text == QLatin1String("none"))
            serial.setFlowControl(QSerialPort::NoFlowControl);
        else if (text == QLatin1String("hardware"))
            serial.setFlowControl(QSerialPort::HardwareControl);
        else if (text == QLatin1String("software"))
            serial.setFlowControl(QSerialPort::SoftwareControl);
        else {
            *error = QStringLiteral("--flow %1 is not none, hardware or software").arg(text);
            return std::nullopt;
        }
    }
    return settings;
}

namespace {

// True for the target of a link that PtyLink makes: a pseudo-terminal's device end.
bool isPtyPath(const QByteArray &target)
{
    static const QByteArray prefix = "/dev/pts/";
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return false;
    for (qsizetype i = prefix.size(); i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9')
            return false;
    }
    return true;
}

} // namespace

bool PtyLink::create(const QString &path, const QString &target, QString *error)
{
    const QByteArray linkPath = path.toLocal8Bit();
    struct stat info
    {
    };
    if (::lstat(linkPath.constData(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            *error = QStringLiteral("%1 %2: the file exists and is not a symbolic link; not replacing it")
                         .arg(m_option, path);
            return false;
        }
        char buffer[4096];
        const ssize_t size = ::readlink(linkPath.constData(), buffer, sizeof buffer);
        const QByteArray old = size >= 0 ? QByteArray(buffer, size) : QByteArray();
        if (!isPtyPath(old)) {
            *error = QStringLiteral("%1 %2: a symbolic link to %3 exists, which %4 did not make; "
                                    "not replacing it (remove it, or choose another PATH)")
                         .arg(m_option, path, QString::fromLocal8Bit(old), m_command);
            return false;
        }
    }
    // A link left behind by an earlier run is replaced in one step.
    const QByteArray temporary = linkPath + ".rylutils-" + QByteArray::number(::getpid());
    if (::symlink(target.toLocal8Bit().constData(), temporary.constData()) != 0
        || ::rename(temporary.constData(), linkPath.constData()) != 0) {
        const int saved = errno;
        ::unlink(temporary.constData());
        *error = QStringLiteral("%1 %2: %3").arg(m_option, path, systemError(saved));
        return false;
    }
    m_path = linkPath;
    m_target = target.toLocal8Bit();
    return true;
}

void PtyLink::remove()
{
    if (m_path.isEmpty())
        return;
    char buffer[4096];
    const ssize_t size = ::readlink(m_path.constData(), buffer, sizeof buffer);
    if (size >= 0 && QByteArray(buffer, size) == m_target)
        ::unlink(m_path.constData());
    m_path.clear();
}

std::optional<qint64> parseSeconds(const QString &option, const QString &text, QString *error)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
        *error = QStringLiteral("--%1 %2 is not a positive number of seconds").arg(option, text);
        return std::nullopt;
    }
    return std::max<qint64>(1, std::llround(seconds * 1000));
}

std::optional<qint64> parseCount(const QString &option, const QString &text, QString *error)
{
    bool ok = false;
    const qint64 count = text.toLongLong(&ok, 10);
    if (!ok || count < 1 || count > (qint64(1) << 53)) {
        *error = QStringLiteral("--%1 %2 is not a count from 1 up").arg(option, text);
        return std::nullopt;
    }
    return count;
}

int finishLiveRun(Output &out, bool lost, bool writeFailed, bool decodeFailed)
{
    if (out.droppedLines() > 0)
        printNote(QStringLiteral("%1 lines (%2 bytes) of output were dropped while standard output was not read")
                      .arg(out.droppedLines())
                      .arg(out.droppedBytes()));
    out.endSummary(1000);
    if (lost)
        return EXIT_LOST;
    if (writeFailed || Output::writeFailed())
        return EXIT_USAGE;
    return decodeFailed ? EXIT_DECODE_FAILED : EXIT_OK;
}

} // namespace RylUtilsTools
