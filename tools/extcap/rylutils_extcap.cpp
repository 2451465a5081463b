// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils-extcap: Wireshark's capture program for serial lines, serial device servers and taps.
// Wireshark runs it from its extcap folder: it lists the interfaces, their link type and options,
// and captures one of them into the fifo that Wireshark reads, as the tool's recordings are
// written (engine/recording.h), packet by packet as the line delivers them.
#include "engine/extcap_protocol.h"
#include "engine/recording.h"
#include "engine/tap_link.h"
#include "process/cli.h"
#include "process/live_support.h"

#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>
#include <RylUtilsSerial/serial_line_name.h>
#include <RylUtilsSerial/serial_port_info.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace RylUtilsTools;
using RylUtils::PcapngPacket;
using RylUtils::SerialLine;
using RylUtils::TelegramChannel;

namespace {

// How often a quiet capture looks whether Wireshark still reads the fifo.
constexpr int READER_CHECK_MS = 50;
// Telegram values the channel queues; drained at every telegramsReceived().
constexpr qsizetype QUEUE_LIMIT = 4096;

void writeStandardOutput(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
}

// The fifo's descriptor; -1 with @p error set when it cannot be opened.
int openFifo(const QString &path, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        *error = QStringLiteral("cannot open the fifo %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return fd;
}

// A capture that cannot start: one line on standard error, which Wireshark shows, and the fifo
// opened and closed, so that Wireshark stops waiting for it at once.
int refuse(const QString &fifo, const QString &message, int status = EXIT_USAGE)
{
    printError(message);
    if (!fifo.isEmpty()) {
        QString ignored;
        const int fd = openFifo(fifo, &ignored);
        if (fd >= 0)
            ::close(fd);
    }
    return status;
}

// Whether the fifo's reader has gone: a pipe's write end then polls as an error.
bool readerGone(int fd)
{
    pollfd poller {fd, 0, 0};
    return ::poll(&poller, 1, 0) > 0 && (poller.revents & (POLLERR | POLLHUP | POLLNVAL));
}

/**
 * A capture until Wireshark stops it (the fifo's reader goes, or SIGTERM/SIGINT) or the line is
 * lost for good. Each segment goes into the fifo as soon as the line has delivered it.
 */
class Capture
{
public:
    explicit Capture(ExtcapCapture settings)
        : m_settings(std::move(settings))
    {
    }

    // Opens the line(s) and the fifo and writes the header; false when the capture cannot start.
    bool open(const QString &fifo, QString *error)
    {
        QList<RylUtils::PcapngInterface> interfaces;
        if (m_settings.tap) {
            TapLink::Handlers handlers;
            handlers.read = [this](const TapRead &read) { tapRead(read); };
            handlers.lost = [this](int side, const QString &reason) { tapLost(side, reason); };
            handlers.note = [](const QString &text) { printNote(text); };
            m_link.emplace(m_settings.link, std::move(handlers));
            if (!m_link->open(error))
                return false;
            for (int side = 0; side < 2; ++side) {
                const LineSettings &line = m_settings.link.lines[static_cast<size_t>(side)];
                interfaces.append({m_link->lineName(side),
                    m_link->isPty(side) ? QStringLiteral("pseudo-terminal")
                                        : RylUtils::SerialLineName(line.name).interfaceDescription(line.serial),
                    252});
            }
        } else {
            m_line = new SerialLine(m_settings.line.serial);
            // The first open fails for a missing device; only a loss is waited out. A TCP line
            // connects in the background: its outcome is waited for here.
            if (!m_line->open(m_settings.line.name)
                || (m_line->state() == SerialLine::State::Opening && !m_line->waitForOpened(-1))) {
                *error = m_line->errorString();
                return false;
            }
            RylUtils::SerialSettings serial = m_settings.line.serial;
            serial.setReconnectIntervalMs(m_settings.reconnectIntervalMs);
            m_line->setSettings(serial);
            QObject::connect(m_line, &SerialLine::lost, &m_loop, [this](const QString &reason) { lineLost(reason); });
            QObject::connect(m_line, &SerialLine::restored, &m_loop, [this] { lineRestored(); });
            interfaces.append({m_settings.line.name,
                RylUtils::SerialLineName(m_settings.line.name).interfaceDescription(m_settings.line.serial), 252});
        }
        const int fd = openFifo(fifo, error);
        if (fd < 0)
            return false;
        m_fd = fd;
        if (!m_recording.open(fd, fifo, interfaces, error))
            return false;
        const PcapngPacket::Protocol protocol = m_settings.esc ? PcapngPacket::Esc : PcapngPacket::Sfm;
        m_recording.setProtocol(protocol);
        if (!m_settings.filter.isEmpty()) {
            m_recording.setFilter(
                [filter = m_settings.filter, protocol](RylUtils::TelegramSplitter::Segment::Kind kind,
                    QByteArrayView bytes) { return filter.accepts(kind, bytes, protocol); });
        }
        if (m_settings.tap) {
            for (int side = 0; side < 2; ++side)
                startStream(side);
        }
        return true;
    }

    int run()
    {
        SignalWatcher watcher;
        QObject::connect(&watcher, &SignalWatcher::received, &m_loop, [this](int) { stop(); });
        QTimer readerCheck;
        QObject::connect(&readerCheck, &QTimer::timeout, &m_loop, [this] {
            if (readerGone(m_fd))
                stop();
        });
        readerCheck.start(READER_CHECK_MS);
        if (m_link)
            m_link->start();
        else
            attach();
        if (!m_stopped)
            m_loop.exec();
        readerCheck.stop();
        return finish();
    }

private:
    // The line's device is read through a channel, which hands out each segment with the time of
    // the read of its first byte.
    void attach()
    {
        m_channel = new TelegramChannel(m_line->device(), m_settings.esc ? TelegramChannel::Esc : TelegramChannel::Sfm);
        m_channel->setMaximumFrameSize(m_settings.maximumFrameSize);
        m_channel->setQueueLimit(QUEUE_LIMIT);
        QObject::connect(m_channel, &TelegramChannel::telegramsReceived, &m_loop, [this] { record(); });
    }

    void detach()
    {
        if (!m_channel)
            return;
        m_channel->finish(); // the frame the loss or the end cut
        record();
        QObject::disconnect(m_channel, nullptr, &m_loop, nullptr);
        m_channel->deleteLater();
        m_channel = nullptr;
    }

    void record()
    {
        if (!m_channel)
            return;
        const QList<RylUtils::Telegram> telegrams = m_channel->readAllTelegrams();
        for (const RylUtils::Telegram &telegram : telegrams) {
            if (!m_recording.write(PcapngPacket::Inbound, telegram)) {
                writeFailed();
                return;
            }
        }
    }

    void lineLost(const QString &reason)
    {
        if (m_stopped)
            return;
        detach();
        const bool waiting = m_settings.reconnectIntervalMs > 0;
        const QString what = QStringLiteral("lost %1: %2").arg(m_settings.line.name, reason);
        comment(0, PcapngPacket::Inbound,
            waiting ? QStringLiteral("%1; waiting for it to come back").arg(what) : what);
        if (waiting) {
            printNote(QStringLiteral("%1; waiting for it to come back").arg(what));
            return;
        }
        m_lost = what;
        stop();
    }

    void lineRestored()
    {
        if (m_stopped || m_channel)
            return;
        comment(0, PcapngPacket::Inbound, QStringLiteral("%1 is back").arg(m_settings.line.name));
        attach();
    }

    static PcapngPacket::Direction directionOf(int side)
    {
        return side == 0 ? PcapngPacket::Outbound : PcapngPacket::Inbound;
    }

    void startStream(int side)
    {
        m_streams[static_cast<size_t>(side)].emplace(
            m_recording, directionOf(side), m_settings.maximumFrameSize, side);
    }

    void tapRead(const TapRead &read)
    {
        std::optional<StreamRecorder> &stream = m_streams[static_cast<size_t>(read.direction)];
        if (!m_stopped && stream && !stream->feed(read.bytes, read.wallNs))
            writeFailed();
    }

    void tapLost(int side, const QString &reason)
    {
        if (m_stopped)
            return;
        std::optional<StreamRecorder> &stream = m_streams[static_cast<size_t>(side)];
        if (stream && !stream->finish())
            writeFailed();
        const QString what = QStringLiteral("lost %1: %2").arg(m_link->lineName(side), reason);
        comment(side, directionOf(side), what);
        m_lost = what;
        stop();
    }

    void comment(int interfaceId, PcapngPacket::Direction direction, const QString &text)
    {
        if (!m_recording.failed() && !m_recording.writeComment(interfaceId, direction, wallClockNs(), text))
            writeFailed();
    }

    // Wireshark no longer reads (or the pipe failed): the capture ends, quietly when the reader left.
    void writeFailed()
    {
        if (!readerGone(m_fd))
            m_error = m_recording.errorString();
        stop();
    }

    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        if (m_link)
            m_link->stop();
        m_loop.quit();
    }

    // The line is let go of first (its lock released), then what it still held is written.
    int finish()
    {
        QList<RylUtils::Telegram> rest;
        if (m_channel) {
            m_channel->finish();
            rest = m_channel->readAllTelegrams();
            QObject::disconnect(m_channel, nullptr, &m_loop, nullptr);
            delete m_channel;
            m_channel = nullptr;
        }
        if (m_line) {
            m_line->close();
            delete m_line;
            m_line = nullptr;
        }
        if (m_link)
            m_link->close();
        for (const RylUtils::Telegram &telegram : std::as_const(rest)) {
            if (!m_recording.write(PcapngPacket::Inbound, telegram))
                break;
        }
        for (std::optional<StreamRecorder> &stream : m_streams) {
            if (stream && !m_recording.failed())
                (void)stream->finish();
        }
        m_recording.close();
        if (!m_error.isEmpty()) {
            printError(m_error);
            return EXIT_USAGE;
        }
        if (!m_lost.isEmpty()) {
            printError(m_lost);
            return EXIT_LOST;
        }
        return EXIT_OK;
    }

    ExtcapCapture m_settings;
    QEventLoop m_loop;
    SerialLine *m_line = nullptr;
    QPointer<TelegramChannel> m_channel;
    std::optional<TapLink> m_link;
    Recording m_recording;
    std::array<std::optional<StreamRecorder>, 2> m_streams;
    int m_fd = -1;
    bool m_stopped = false;
    QString m_lost;
    QString m_error;
};

const char USAGE[]
    = "Usage: rylutils-extcap --extcap-interfaces | --extcap-interface IF (--extcap-dlts | --extcap-config |\n"
      "       --capture --fifo PATH [OPTIONS] [--extcap-capture-filter FILTER])\n"
      "Wireshark's capture program for serial lines: Wireshark runs it from its extcap folder.\n"
      "See rylutils(1), section WIRESHARK.\n";

} // namespace

int main(int argc, char *argv[])
{
    Output::prepareStandardStreams();
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const ExtcapRequest request = parseExtcapArguments(arguments);
    switch (request.action) {
    case ExtcapRequest::Usage: {
        const bool help = arguments.contains(QStringLiteral("--help"));
        std::fputs(USAGE, help ? stdout : stderr);
        return help ? EXIT_OK : EXIT_USAGE;
    }
    case ExtcapRequest::Interfaces:
        writeStandardOutput(extcapInterfaces(RylUtils::SerialPortInfo::availablePorts()));
        return EXIT_OK;
    case ExtcapRequest::Dlts:
        writeStandardOutput(extcapDlts(request.interface));
        return EXIT_OK;
    case ExtcapRequest::Config:
        writeStandardOutput(extcapConfig(request.interface, RylUtils::SerialPortInfo::availablePorts()));
        return EXIT_OK;
    case ExtcapRequest::FilterCheck: {
        // Wireshark takes a line on standard output for a wrong filter, nothing for a right one.
        QString error;
        if (CaptureFilter::parse(request.filter, &error))
            return EXIT_OK;
        writeStandardOutput(error.toUtf8() + '\n');
        return EXIT_USAGE;
    }
    case ExtcapRequest::Capture:
        break;
    }
    if (request.fifo.isEmpty())
        return refuse(QString(), QStringLiteral("--capture needs --fifo PATH"));
    QString error;
    std::optional<ExtcapCapture> settings = extcapCapture(request, &error);
    if (!settings)
        return refuse(request.fifo, error);
    Capture capture(std::move(*settings));
    if (!capture.open(request.fifo, &error))
        return refuse(request.fifo, error);
    return capture.run();
}
