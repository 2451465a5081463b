// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils-extcap: Wireshark's capture program for serial lines, serial device servers and taps.
// Wireshark runs it from its extcap folder: it lists the interfaces, their link type and options,
// and captures one of them into the fifo that Wireshark reads, as the tool's recordings are
// written (engine/recording.h), packet by packet as the line delivers them.
#include "engine/extcap_protocol.h"
#include "engine/pipeline.h"
#include "engine/recording.h"
#include "engine/tap_link.h"
#include "process/cli.h"
#include "process/live_support.h"
#include "process/stop_signals.h"
#include "process/tool_time.h"

#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_enums.h>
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

/** The recording's sink behind the capture filter: what the filter keeps is written. */
class FilteredRecording : public TelegramSink
{
public:
    FilteredRecording(Recording &recording, const CaptureFilter &filter)
        : m_recording(recording)
        , m_filter(filter)
    {
    }

    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override
    {
        if (m_filter.accepts(telegram))
            m_recording.take(telegram, origin);
    }

private:
    Recording &m_recording;
    const CaptureFilter &m_filter;
};

/**
 * A capture until Wireshark stops it (the fifo's reader goes, or SIGTERM/SIGINT) or the line is
 * lost for good. The line's values (a channel's, or a tap's two streams) go through the pipeline
 * into the recording on the fifo, each as soon as the line has delivered it.
 */
class Capture
{
public:
    explicit Capture(ExtcapCapture settings)
        : m_settings(std::move(settings))
        , m_sink(m_recording, m_settings.filter)
    {
        m_pipeline.addSink(&m_sink);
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
            // The device of a reopen: the channel's stream goes on there.
            QObject::connect(m_line, &SerialLine::deviceChanged, &m_loop, [this](QIODevice *device) {
                if (device && !m_stopped && m_channel && m_channel->isLineLost())
                    m_channel->setDevice(device);
            });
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
        m_recording.setProtocol(m_settings.esc ? PcapngPacket::Esc : PcapngPacket::Sfm);
        m_recording.setFailureHandler([this] { writeFailed(); });
        if (m_settings.tap) {
            for (int side = 0; side < 2; ++side) {
                m_streams[static_cast<size_t>(side)].emplace(m_pipeline, side, directionOf(side),
                    m_settings.esc ? RylUtils::Telegram::Esc : RylUtils::Telegram::Sfm, m_settings.maximumFrameSize);
            }
        }
        return true;
    }

    int run()
    {
        StopSignals signals;
        QObject::connect(&signals, &StopSignals::received, &m_loop, [this](int) { stop(); });
        QTimer readerCheck;
        QObject::connect(&readerCheck, &QTimer::timeout, &m_loop, [this] {
            if (readerGone(m_fd))
                stop();
        });
        readerCheck.start(READER_CHECK_MS);
        if (m_link) {
            m_link->start();
        } else {
            // One channel for the whole capture: its stream goes on across a loss and a reopen.
            m_channel = new TelegramChannel(
                m_line->device(), m_settings.esc ? TelegramChannel::Esc : TelegramChannel::Sfm);
            m_channel->setMaximumFrameSize(m_settings.maximumFrameSize);
            m_channel->setQueueLimit(QUEUE_LIMIT);
            QObject::connect(m_channel, &TelegramChannel::telegramsReceived, &m_loop, [this] { record(); });
        }
        if (!m_stopped)
            m_loop.exec();
        readerCheck.stop();
        return finish();
    }

private:
    static PcapngPacket::Direction directionOf(int side)
    {
        return side == 0 ? PcapngPacket::Outbound : PcapngPacket::Inbound;
    }

    // The channel's values, each with the time of the read of its first byte.
    void record()
    {
        if (!m_channel)
            return;
        const QList<RylUtils::Telegram> telegrams = m_channel->readAllTelegrams();
        for (const RylUtils::Telegram &telegram : telegrams) {
            if (m_stopped)
                return;
            m_pipeline.push(telegram, TelegramOrigin {0, PcapngPacket::Inbound, 0, 0});
        }
    }

    void lineLost(const QString &reason)
    {
        if (m_stopped || !m_channel)
            return;
        m_channel->lineLost(reason); // the frame the loss cut
        record();
        const bool waiting = m_settings.reconnectIntervalMs > 0;
        const QString what = QStringLiteral("lost %1: %2").arg(m_settings.line.name, reason);
        comment(0, PcapngPacket::Inbound, waiting ? QStringLiteral("%1; waiting for it to come back").arg(what) : what);
        if (waiting) {
            printNote(QStringLiteral("%1; waiting for it to come back").arg(what));
            return;
        }
        m_lost = what;
        stop();
    }

    void lineRestored()
    {
        if (!m_stopped)
            comment(0, PcapngPacket::Inbound, QStringLiteral("%1 is back").arg(m_settings.line.name));
    }

    void tapRead(const TapRead &read)
    {
        std::optional<StreamSource> &stream = m_streams[static_cast<size_t>(read.direction)];
        if (!m_stopped && stream)
            stream->feed(read.bytes, read.wallNs, read.monotonicNs);
    }

    void tapLost(int side, const QString &reason)
    {
        if (m_stopped)
            return;
        std::optional<StreamSource> &stream = m_streams[static_cast<size_t>(side)];
        if (stream)
            stream->cutByLoss();
        const QString what = QStringLiteral("lost %1: %2").arg(m_link->lineName(side), reason);
        comment(side, directionOf(side), what);
        m_lost = what;
        stop();
    }

    void comment(int interfaceId, PcapngPacket::Direction direction, const QString &text)
    {
        if (!m_recording.failed())
            (void)m_recording.writeComment(interfaceId, direction, wallClockNs(), text); // a failure stops the run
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
            if (m_recording.failed())
                break;
            m_pipeline.push(telegram, TelegramOrigin {0, PcapngPacket::Inbound, 0, 0});
        }
        for (std::optional<StreamSource> &stream : m_streams) {
            if (stream && !m_recording.failed())
                stream->finish();
        }
        m_pipeline.finish();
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
    Recording m_recording;
    FilteredRecording m_sink;
    TelegramPipeline m_pipeline;
    SerialLine *m_line = nullptr;
    QPointer<TelegramChannel> m_channel;
    std::optional<TapLink> m_link;
    std::array<std::optional<StreamSource>, 2> m_streams;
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
