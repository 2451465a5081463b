// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
//
// Reading and writing a serial line with SerialLine and TelegramChannel: prints every SFM
// message, rejected telegram and discarded range that arrives, and optionally sends one message
// first.
//
//   serial_channel DEVICE [--settings "BAUD DPS"] [--send ID[:HEX]] [--duration SECONDS]
//
// e.g. serial_channel /dev/ttyUSB0 --settings "19200 8E1" --send 0x123:1122. DEVICE is what
// SerialLine takes: a path, a name in /dev, a /dev/serial/by-id/ link or tcp://HOST:PORT.
// Without hardware, `rylutils simulate` gives a pseudo-terminal to read from. It runs until the
// line is lost (the other end hangs up, the adapter is unplugged), --duration is over, or
// Ctrl-C. Exit status: 0, 1 when a telegram was rejected, 2 when the line cannot be opened or
// the arguments are wrong, 3 when the line was lost.

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <csignal>

namespace {

volatile std::sig_atomic_t interrupted = 0;

// Parses "ID" or "ID:HEX", ID in decimal or with 0x, at most 0x7FFF.
bool parseMessage(const QString &text, RylUtils::SfmMessage &message)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    bool ok = false;
    const uint id = text.left(colon).toUInt(&ok, 0);
    if (!ok || id > 0x7fff)
        return false;
    const QByteArray hex = colon < 0 ? QByteArray() : text.mid(colon + 1).toLatin1();
    const QByteArray payload = QByteArray::fromHex(hex);
    if (payload.toHex() != hex.toLower() || payload.size() > 255)
        return false;
    message.setId(id);
    message.setPayload(payload);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Ctrl-C ends the event loop: the handler only sets a flag, which a timer looks at.
    std::signal(SIGINT, [](int) { interrupted = 1; });
    QTimer interruptCheck;
    QObject::connect(&interruptCheck, &QTimer::timeout, &app, [] {
        if (interrupted)
            QCoreApplication::quit();
    });
    interruptCheck.start(100);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Prints the SFM telegrams arriving on a serial line."));
    parser.addHelpOption();
    const QCommandLineOption settingsOption(QStringLiteral("settings"),
        QStringLiteral("Speed and framing, e.g. \"9600 7E2\" (default \"115200 8N1\")."), QStringLiteral("TEXT"),
        QStringLiteral("115200 8N1"));
    const QCommandLineOption send(
        QStringLiteral("send"), QStringLiteral("Send this message first."), QStringLiteral("ID[:HEX]"));
    const QCommandLineOption duration(
        QStringLiteral("duration"), QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS"));
    parser.addOptions({settingsOption, send, duration});
    parser.addPositionalArgument(QStringLiteral("DEVICE"),
        QStringLiteral("The serial line: /dev/ttyUSB0, ttyUSB0, a /dev/serial/by-id/ link or tcp://HOST:PORT."));
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (parser.positionalArguments().size() != 1) {
        err << "serial_channel: give one DEVICE\n";
        return 2;
    }
    QString error;
    const std::optional<RylUtils::SerialSettings> settings
        = RylUtils::SerialSettings::fromString(parser.value(settingsOption), &error);
    if (!settings) {
        err << "serial_channel: --settings: " << error << '\n';
        return 2;
    }

    // The line opens the device, sets it up and reports its loss; its errors say what to do.
    // The channel follows the line's device: deviceChanged() comes with every open.
    RylUtils::SerialLine line(*settings);
    RylUtils::TelegramChannel channel(nullptr, RylUtils::TelegramChannel::Sfm);
    QObject::connect(&line, &RylUtils::SerialLine::deviceChanged, &channel, &RylUtils::TelegramChannel::setDevice);
    // A device fails in open() already; a TCP connection fails later, from the event loop.
    QObject::connect(&line, &RylUtils::SerialLine::errorOccurred, &app, [&err, &line] {
        if (line.state() == RylUtils::SerialLine::State::Closed && !line.lostAt().isValid()) {
            err << "serial_channel: " << line.errorString() << Qt::endl;
            QCoreApplication::exit(2);
        }
    });

    // The channel reads the line's device on its readyRead(), in this thread's event loop.
    int status = 0;
    QObject::connect(&channel, &RylUtils::TelegramChannel::sfmMessageReceived, &app,
        [&out](const RylUtils::SfmMessage &message, qint64 offset) {
            out << offset << " id=0x" << QString::number(message.id(), 16)
                << " rtr=" << (message.rtr() ? "true" : "false") << " payload=" << message.payload().toHex(' ')
                << Qt::endl;
        });
    QObject::connect(&channel, &RylUtils::TelegramChannel::telegramRejected, &app,
        [&out, &status](const QByteArray &telegram, const QString &error, qint64 offset) {
            out << offset << " rejected (" << error << "): " << telegram.toHex(' ') << Qt::endl;
            status = 1;
        });
    QObject::connect(&channel, &RylUtils::TelegramChannel::bytesDiscarded, &app,
        [&out](qint64 offset, qint64 size) { out << offset << " discarded " << size << " bytes" << Qt::endl; });
    QObject::connect(&channel, &RylUtils::TelegramChannel::finished, &app, &QCoreApplication::quit);
    // A hang-up, a removed adapter or a closed connection: lost() comes once, while the device
    // still holds the last bytes; the channel reads what is left, reports the frame that the loss
    // cut, and (no reconnecting here) ends the stream, which ends the loop.
    bool lost = false;
    QObject::connect(&line, &RylUtils::SerialLine::lost, &app,
        [&err, &line, &lost, &channel](const QString &reason) {
            err << "serial_channel: lost " << line.name() << ": " << reason << Qt::endl;
            lost = true;
            channel.lineLost(reason);
            channel.finish();
        });

    RylUtils::SfmMessage message;
    if (parser.isSet(send) && !parseMessage(parser.value(send), message)) {
        err << "serial_channel: --send takes ID[:HEX], ID up to 0x7fff, up to 255 payload bytes\n";
        return 2;
    }
    // Sent once the line is open: at once for a device, once connected over TCP.
    QObject::connect(&line, &RylUtils::SerialLine::opened, &app, [&] {
        if (!parser.isSet(send))
            return;
        if (!channel.sendSfm(message)) {
            err << "serial_channel: cannot write to " << line.name() << Qt::endl;
            QCoreApplication::exit(2);
        } else if (!line.drain(1000, &error)) {
            err << "serial_channel: " << error << Qt::endl;
            QCoreApplication::exit(2);
        }
    });
    if (!line.open(parser.positionalArguments().constFirst()))
        return 2; // errorOccurred() has said why
    if (parser.isSet(duration))
        QTimer::singleShot(static_cast<int>(parser.value(duration).toDouble() * 1000), &app, &QCoreApplication::quit);

    const int loop = app.exec();
    channel.finish(); // report a frame still unfinished when we stop
    const RylUtils::TelegramChannel::Counters counters = channel.counters();
    out << counters.bytesRead << " bytes, " << counters.telegrams << " telegrams, " << counters.decoded << " decoded, "
        << counters.failed << " rejected, " << counters.discardedBytes << " bytes discarded" << Qt::endl;
    if (loop != 0)
        return loop;
    return lost ? 3 : status;
}
