// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
//
// Recording a serial line to pcapng with SerialLine, TelegramChannel and PcapngWriter: every
// telegram, rejected telegram and discarded range that arrives becomes one packet, stamped with
// the time of the read that brought its first byte. Open the file in Wireshark with the
// dissector installed with the tool (share/rylutils/wireshark/rylutils.lua), or read it with
// `rylutils scan FILE`.
//
//   record_line DEVICE FILE.pcapng [--settings "BAUD DPS"] [--duration SECONDS]
//
// Without hardware, `rylutils simulate` gives a pseudo-terminal to record. It runs until the line
// is lost, --duration is over, or Ctrl-C, and prints how many packets it wrote. Exit status: 0,
// 2 when the line or the file cannot be opened or the arguments are wrong, 3 when the line was
// lost or the file could not be written.

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_enums.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <csignal>

namespace {

volatile std::sig_atomic_t interrupted = 0;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::signal(SIGINT, [](int) { interrupted = 1; });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Records a serial line to a pcapng file."));
    parser.addHelpOption();
    const QCommandLineOption settingsOption(QStringLiteral("settings"),
        QStringLiteral("Speed and framing, e.g. \"9600 7E2\" (default \"115200 8N1\")."), QStringLiteral("TEXT"),
        QStringLiteral("115200 8N1"));
    const QCommandLineOption duration(
        QStringLiteral("duration"), QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS"));
    parser.addOptions({settingsOption, duration});
    parser.addPositionalArgument(QStringLiteral("DEVICE"), QStringLiteral("The serial line, or tcp://HOST:PORT."));
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The recording to write."));
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (parser.positionalArguments().size() != 2) {
        err << "record_line: give a DEVICE and a FILE\n";
        return 2;
    }
    const QString device = parser.positionalArguments().at(0);
    const std::optional<RylUtils::SerialSettings> settings
        = RylUtils::SerialSettings::fromString(parser.value(settingsOption));
    if (!settings) {
        err << "record_line: --settings: \"" << parser.value(settingsOption) << "\" is not a serial setting\n";
        return 2;
    }

    // The line first: a device that cannot be opened leaves an earlier recording alone. Over TCP
    // open() only starts the connection; waitForOpened() waits for it.
    RylUtils::SerialLine line(*settings);
    if (!line.open(device) || !line.waitForOpened()) {
        err << "record_line: " << line.errorString() << '\n';
        return 2;
    }
    QFile file(parser.positionalArguments().at(1));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        err << "record_line: cannot write " << file.fileName() << ": " << file.errorString() << '\n';
        return 2;
    }
    RylUtils::PcapngWriter writer(&file, QStringLiteral("record_line"));
    // The interface's description: "115200 8N1", or "raw TCP" for tcp://HOST:PORT.
    const RylUtils::SerialLineName lineName(device);
    const int interfaceId = writer.addInterface({device, lineName.interfaceDescription(*settings), 252});

    // The pull interface hands out each segment with its bytes and receive times.
    RylUtils::TelegramChannel channel(line.device());
    channel.setQueueLimit(1024);
    int status = 0;
    qint64 packets = 0;
    QObject::connect(&channel, &RylUtils::TelegramChannel::telegramsReceived, &app, [&] {
        while (channel.telegramsAvailable() > 0) {
            const RylUtils::Telegram telegram = channel.readTelegram();
            RylUtils::PcapngPacket packet;
            packet.interfaceId = interfaceId;
            packet.time = telegram.firstReadTime();
            packet.timeKnown = true;
            packet.direction = RylUtils::PcapngPacket::Inbound;
            packet.protocol = RylUtils::PcapngPacket::Sfm;
            packet.kind = RylUtils::toSegmentKind(telegram.kind());
            if (!writer.writePacket(packet, telegram.bytes())) {
                err << "record_line: " << writer.errorString() << '\n';
                status = 3;
                QCoreApplication::quit();
                return;
            }
            ++packets;
        }
    });
    QObject::connect(&line, &RylUtils::SerialLine::lost, &app, [&](const QString &reason) {
        err << "record_line: lost " << device << ": " << reason << '\n';
        status = 3;
        channel.finish(); // the unfinished frame, if any, is recorded too
        QCoreApplication::quit();
    });
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &app, [] {
        if (interrupted)
            QCoreApplication::quit();
    });
    check.start(100);
    if (parser.isSet(duration))
        QTimer::singleShot(int(parser.value(duration).toDouble() * 1000), &app, &QCoreApplication::quit);
    app.exec();
    if (status == 0)
        channel.finish();
    out << "record_line: " << packets << " packets written to " << file.fileName() << '\n';
    return status;
}
