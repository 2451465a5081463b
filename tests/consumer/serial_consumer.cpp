// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Links the serial library and uses it across the library boundary: the settings' text form, a
// pseudo-terminal opened, written and read through a SerialLine, its signals, a failed open, and
// the port list.
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaEnum>

#include <cstdio>
#include <cstring>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#if defined(RYLUTILS_CONSUMER_EXPECT_STATIC) && !defined(RYLUTILSSERIAL_STATIC_DEFINE)
#error "RYLUTILSSERIAL_STATIC_DEFINE is not defined for a user of the static library"
#endif
#if !defined(RYLUTILS_CONSUMER_EXPECT_STATIC) && defined(RYLUTILSSERIAL_STATIC_DEFINE)
#error "RYLUTILSSERIAL_STATIC_DEFINE is defined for a user of the shared library"
#endif

namespace {

int failures = 0;

// A failure is counted and the run goes on, so one run reports every failed check.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    const std::optional<RylUtils::SerialSettings> settings = RylUtils::SerialSettings::fromString(u"9600 7E2");
    // The optional is tested before it is dereferenced. 7E2 makes 11 bits per character: 1 start,
    // 7 data, 1 parity and 2 stop bits.
    check(settings && settings->toString() == QStringLiteral("9600 7E2") && settings->bitsPerCharacter() == 11,
        "SerialSettings::fromString");

    RylUtils::SerialLine missing;
    check(!missing.open(QStringLiteral("/dev/ttyUSB-rylutils-consumer"))
            && missing.error() == RylUtils::SerialLine::DeviceNotFoundError,
        "SerialLine::open of a missing device");

    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw {};
    // Raw mode passes bytes on unchanged. A terminal's usual mode would hold input back until a
    // line end and take 0x03 as the interrupt character.
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) == 0) {
        RylUtils::SerialLine line;
        int lost = 0;
        // Connected before the open, so that no loss goes unseen; the counter also shows a signal
        // that comes twice.
        QObject::connect(&line, &RylUtils::SerialLine::lost, &app, [&lost] { ++lost; });
        check(line.open(QString::fromLocal8Bit(name)), "SerialLine::open of a pseudo-terminal");
        if (line.device()) {
            // A hex escape takes in every hex digit that follows: "\x02ok" works because o is not
            // one, while "\x02b" would be the single byte 0x2b.
            check(::write(master, "\x02ok\x03", 4) == 4, "write to the pty");
            QByteArray bytes;
            // The four bytes may arrive in pieces, so they are collected, with at most 100 waits
            // of 50 ms, about 5 s.
            for (int i = 0; i < 100 && bytes.size() < 4; ++i) {
                line.device()->waitForReadyRead(50);
                bytes += line.device()->readAll();
            }
            RylUtils::TelegramSplitter splitter;
            check(splitter.feed(bytes).size() == 1, "a telegram through the line");
            ::close(master);
            // Marks the master as closed, so that the cleanup below does not close the descriptor
            // again.
            master = -1;
            // The hang-up is noticed through the event loop, so events are processed until the
            // signal arrives or the rounds run out.
            for (int i = 0; i < 100 && lost == 0; ++i)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            check(lost == 1 && !line.device(), "SerialLine::lost on a hang-up");
        }
        // Still open only if the line did not open and the block above was skipped.
        if (master >= 0)
            ::close(master);
        ::close(slave);
    } else {
        // A system without pseudo-terminals skips this part and does not count as a failure.
        std::printf("no pseudo-terminal here: the line itself is not tried\n");
    }

    (void)RylUtils::SerialPortInfo::availablePorts();
    check(RylUtils::SerialLineName(QStringLiteral("TCP://host:4001")).isTcp(), "SerialLineName");
    const QMetaEnum error = QMetaEnum::fromType<RylUtils::SerialLine::Error>();
    check(std::strcmp(error.valueToKey(RylUtils::SerialLine::OpenError), "OpenError") == 0, "Error's meta-enum");
    check(std::strcmp(RylUtils::SerialLine::staticMetaObject.className(), "RylUtils::SerialLine") == 0,
        "meta-object name");

    if (failures == 0)
        std::printf("serial consumer ok\n");
    else
        std::printf("serial consumer: %d failures\n", failures);
    // The count itself is not the exit status, because only its low eight bits would survive: 256
    // failures would read as 0.
    return failures == 0 ? 0 : 1;
}
