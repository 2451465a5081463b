// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils-extcap's side of the extcap protocol, in-process: the capture filter's grammar and what
// it keeps, Wireshark's command line, and the capture settings its options give.
#include "engine/capture_filter.h"
#include "engine/extcap_protocol.h"

#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <QtTest/QTest>

using RylUtilsTools::CaptureFilter;

// Checks three entry points directly: CaptureFilter's parse and accepts, parseExtcapArguments, and
// extcapCapture. The _data slots fill tables that Qt Test feeds row by row to the slot of the same
// name, which reads the columns by name with QFETCH, so names and types must agree in both. The
// class has no fields: a slot builds its filter or request afresh for its row, and rows do not
// depend on order. Device paths and host names here are text to be parsed and compared.
class TestRylUtilsExtcapProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void filterGrammar_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: the filter is taken
        QTest::newRow("empty") << QStringLiteral("  ") << QString();
        QTest::newRow("range") << QStringLiteral("id 0x100-0x1ff") << QString();
        // Covers several freedoms at once: keywords in any case, blanks around '-' and ',', a
        // single identifier beside a range, and the identifier:mask form.
        QTest::newRow("spaced list") << QStringLiteral("ID 0x100 - 0x1ff , 5 ,0x700:0x700 or Errors") << QString();
        QTest::newRow("every clause") << QStringLiteral("telegrams or errors or id 1") << QString();
        // A range whose start lies above its end is refused, not swapped: 0x200 is greater than
        // 0x100.
        QTest::newRow("empty range") << QStringLiteral("id 0x200-0x100") << QStringLiteral("the range 0x200-0x100 is empty");
        QTest::newRow("identifier too large") << QStringLiteral("id 0x8000") << QStringLiteral("'0x8000' is not an identifier");
        // Decimal numbers are read too: 40000 is 0x9c40, above the 0x8000 that the row before
        // already finds too large. Inside a range the message quotes the whole range, not the bad
        // end alone.
        QTest::newRow("range end too large") << QStringLiteral("id 1-40000") << QStringLiteral("'1-40000' is not a range");
        QTest::newRow("id without identifiers") << QStringLiteral("errors or id") << QStringLiteral("'id' needs identifiers");
        QTest::newRow("unknown word") << QStringLiteral("port 80") << QStringLiteral("'port' is not known");
        // Clauses are joined by an explicit 'or'; the message names the word that stands where
        // 'or' was expected.
        QTest::newRow("missing or") << QStringLiteral("errors telegrams") << QStringLiteral("expected 'or' before 'telegrams'");
        QTest::newRow("trailing or") << QStringLiteral("errors or") << QStringLiteral("'or' at the end");
        QTest::newRow("empty list item") << QStringLiteral("id 1,,2") << QStringLiteral("'' is not an identifier");
    }

    void filterGrammar()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QString message;
        const std::optional<CaptureFilter> filter = CaptureFilter::parse(text, &message);
        // Checks both directions: a row with an error text fails if the filter is taken, and a row
        // without one fails if it is refused.
        QCOMPARE(filter.has_value(), error.isEmpty());
        // The common prefix is checked here, so that the rows give just the part that tells the
        // errors apart.
        if (!filter)
            QVERIFY2(message.startsWith(QStringLiteral("the capture filter '")) && message.contains(error), qPrintable(message));
    }

    void filterKeeps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<bool>>("kept"); // of: 0x150, 0x250, rejected naming 0x150, noise, ESC telegram
        QTest::newRow("everything") << QString() << QList<bool> {true, true, true, true, true};
        // 0x150 lies between 0x100 and 0x1ff, 0x250 does not. The rejected telegram is kept by the
        // identifier it still names, while noise and the ESC telegram have no SFM identifier to
        // match.
        QTest::newRow("a range") << QStringLiteral("id 0x100-0x1ff") << QList<bool> {true, false, true, false, false};
        // Both ends miss by one: the range starts just above 0x150 and ends just below 0x250, so a
        // bound that is off by one shows here.
        QTest::newRow("range bounds") << QStringLiteral("id 0x151-0x24f") << QList<bool> {false, false, false, false, false};
        // An identifier matches if its bits under the mask equal the value: 0x250 & 0x700 is 0x200
        // and is kept, 0x150 & 0x700 is 0x100 and is not.
        QTest::newRow("a mask") << QStringLiteral("id 0x200:0x700") << QList<bool> {false, true, false, false, false};
        QTest::newRow("errors") << QStringLiteral("errors") << QList<bool> {false, false, true, true, false};
        // Takes intact telegrams of both protocols, unlike an 'id' clause, which leaves the ESC
        // one out.
        QTest::newRow("telegrams") << QStringLiteral("telegrams") << QList<bool> {true, true, false, false, true};
        // Clauses add up: 'id' brings in 0x250, 'errors' the rejected telegram and the noise;
        // 0x150 matches neither.
        QTest::newRow("one identifier or errors")
            << QStringLiteral("id 0x250 or errors") << QList<bool> {false, true, true, true, false};
    }

    void filterKeeps()
    {
        QFETCH(QString, text);
        QFETCH(QList<bool>, kept);
        QString error;
        const std::optional<CaptureFilter> filter = CaptureFilter::parse(text, &error);
        QVERIFY2(filter, qPrintable(error));
        QByteArray rejected = PcapngTestSupport::sfm(0x150, false, "ab");
        // Flipping one bit is certain to make the check byte wrong, whatever its value, and leaves
        // the header with 0x150 readable.
        rejected[rejected.size() - 2] = char(rejected[rejected.size() - 2] ^ 0x01); // the check byte
        // The literal is split because a, b and c are hex digits: written in one piece, "\x02abc"
        // would be read as a single long escape.
        const QByteArray esc = QByteArrayLiteral("\x02" "abc" "\x03");
        // Decodes the bytes under the given protocol and judges the first value that comes out;
        // constFirst() needs the list not to be empty.
        const auto keeps = [&](const QByteArray &bytes, RylUtils::Telegram::Protocol protocol) {
            return filter->accepts(ToolTestSupport::telegramValues(bytes, protocol).constFirst());
        };
        // The order must be that of the "kept" column, since the lists are compared by position.
        const QList<bool> got {
            keeps(PcapngTestSupport::sfm(0x150, false, "ab"), RylUtils::Telegram::Sfm),
            keeps(PcapngTestSupport::sfm(0x250, true, {}), RylUtils::Telegram::Sfm),
            keeps(rejected, RylUtils::Telegram::Sfm),
            keeps("noise", RylUtils::Telegram::Sfm),
            keeps(esc, RylUtils::Telegram::Esc),
        };
        QCOMPARE(got, kept);
    }

    // Newer Wireshark versions send options this program does not know: they are ignored, with
    // their values, in either form.
    void argumentsIgnoreUnknownOptions()
    {
        // The unknown --some-new-option must take "value" with it, but --another-flag is followed
        // by another option and must not swallow it, or the filter would be lost.
        const RylUtilsTools::ExtcapRequest request = RylUtilsTools::parseExtcapArguments(
            {QStringLiteral("--capture"), QStringLiteral("--extcap-interface=rylutils-serial"),
                QStringLiteral("--some-new-option"), QStringLiteral("value"), QStringLiteral("--fifo"),
                QStringLiteral("/tmp/f"), QStringLiteral("--max-frame=64"), QStringLiteral("--another-flag"),
                QStringLiteral("--extcap-capture-filter"), QStringLiteral("errors")});
        QCOMPARE(request.action, RylUtilsTools::ExtcapRequest::Capture);
        QCOMPARE(request.interface, QStringLiteral("rylutils-serial"));
        QCOMPARE(request.fifo, QStringLiteral("/tmp/f"));
        QCOMPARE(request.filter, QStringLiteral("errors"));
        // Options of the interface are stored without their leading dashes and as text;
        // extcapCapture turns them into numbers later.
        QCOMPARE(request.options.value(QStringLiteral("max-frame")), QStringLiteral("64"));
        QVERIFY(!request.options.contains(QStringLiteral("some-new-option")));

        // Without --capture, an interface with a capture filter asks for a check of the filter,
        // not for a capture.
        const auto check = RylUtilsTools::parseExtcapArguments({QStringLiteral("--extcap-interface"),
            QStringLiteral("rylutils-tcp"), QStringLiteral("--extcap-capture-filter"), QString()});
        QCOMPARE(check.action, RylUtilsTools::ExtcapRequest::FilterCheck);
    }

    void captureSettings_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QStringList>("options"); // NAME=VALUE
        QTest::addColumn<QString>("result"); // what the settings say, or the error's start
        // The interface is itself a device path here, so no device option is needed. The result
        // lists name, serial settings, DTR, RTS, reconnect interval in ms, protocol and maximum
        // frame size.
        QTest::newRow("defaults") << QStringLiteral("/dev/ttyS0") << QStringList()
                                  << QStringLiteral("/dev/ttyS0 115200 8N1 keep keep 1000 sfm 520");
        // The generic serial interface takes its path from the device option. The protocol name is
        // accepted in capitals, and a reconnect interval of 0 is passed on as 0, not replaced by
        // the default 1000.
        QTest::newRow("all set") << QStringLiteral("rylutils-serial")
                                 << QStringList {QStringLiteral("device=/dev/ttyUSB1"), QStringLiteral("settings=9600 7E2"),
                                        QStringLiteral("dtr=clear"), QStringLiteral("rts=set"),
                                        QStringLiteral("reconnect=0"), QStringLiteral("protocol=ESC"),
                                        QStringLiteral("max-frame=4096")}
                                 << QStringLiteral("/dev/ttyUSB1 9600 7E2 clear set 0 esc 4096");
        QTest::newRow("tcp") << QStringLiteral("rylutils-tcp")
                             << QStringList {QStringLiteral("host=example.org"), QStringLiteral("port=4001")}
                             << QStringLiteral("tcp://example.org:4001 115200 8N1 keep keep 1000 sfm 520");
        QTest::newRow("bad settings") << QStringLiteral("/dev/ttyS0") << QStringList {QStringLiteral("settings=9600 9N1")}
                                      << QStringLiteral("--settings: ");
        QTest::newRow("bad dtr") << QStringLiteral("/dev/ttyS0") << QStringList {QStringLiteral("dtr=on")}
                                 << QStringLiteral("--dtr on is not keep, set or clear");
        QTest::newRow("bad protocol") << QStringLiteral("/dev/ttyS0") << QStringList {QStringLiteral("protocol=can")}
                                      << QStringLiteral("--protocol can is not sfm or esc");
        QTest::newRow("max-frame too small") << QStringLiteral("/dev/ttyS0") << QStringList {QStringLiteral("max-frame=1")}
                                             << QStringLiteral("--max-frame 1 is not a size from 2");
        // The missing port leaves nothing after the colon, and the address made this way is what
        // gets refused.
        QTest::newRow("tcp without port") << QStringLiteral("rylutils-tcp") << QStringList {QStringLiteral("host=h")}
                                          << QStringLiteral("tcp://h: is not an address");
        QTest::newRow("serial without device") << QStringLiteral("rylutils-serial") << QStringList()
                                               << QStringLiteral("no --device");
        // device and pty are two ways to give the tap's first side, so giving both is an error
        // even with a valid second side.
        QTest::newRow("tap with both A sides")
            << QStringLiteral("rylutils-tap")
            << QStringList {QStringLiteral("device=/dev/a"), QStringLiteral("pty=/tmp/p"), QStringLiteral("second-device=/dev/b")}
            << QStringLiteral("--device /dev/a and --pty /tmp/p");
        QTest::newRow("tap without B") << QStringLiteral("rylutils-tap") << QStringList {QStringLiteral("device=/dev/a")}
                                       << QStringLiteral("no --second-device");
        QTest::newRow("tap names") << QStringLiteral("rylutils-tap")
                                   << QStringList {QStringLiteral("device=/dev/a"), QStringLiteral("second-device=/dev/b"),
                                          QStringLiteral("names=x,x")}
                                   << QStringLiteral("--names x,x is not");
        // The filter is good grammar but does not fit the protocol, so the refusal comes when the
        // settings are put together.
        QTest::newRow("identifiers of ESC") << QStringLiteral("/dev/ttyS0") << QStringList {QStringLiteral("protocol=esc"),
            QStringLiteral("filter=id 5")} << QStringLiteral("the capture filter 'id 5': 'id' filters SFM identifiers");
    }

    void captureSettings()
    {
        QFETCH(QString, interface);
        QFETCH(QStringList, options);
        QFETCH(QString, result);
        RylUtilsTools::ExtcapRequest request;
        request.action = RylUtilsTools::ExtcapRequest::Capture;
        request.interface = interface;
        for (const QString &option : std::as_const(options)) {
            // Splits at the first '=', so a value may hold blanks or a further '=': "settings=9600
            // 7E2" gives "settings" and "9600 7E2".
            const qsizetype equals = option.indexOf(QLatin1Char('='));
            // The filter has its own field in the request, as it does when parseExtcapArguments
            // reads it, so it must not land among the options.
            if (option.startsWith(QLatin1String("filter=")))
                request.filter = option.mid(equals + 1);
            else
                request.options.insert(option.left(equals), option.mid(equals + 1));
        }
        QString error;
        const std::optional<RylUtilsTools::ExtcapCapture> capture = RylUtilsTools::extcapCapture(request, &error);
        // A row meant to succeed fails here too, as its summary is no prefix of an error message.
        // A row meant to fail that yields a capture instead fails at the final comparison.
        if (!capture) {
            QVERIFY2(error.startsWith(result), qPrintable(error));
            return;
        }
        const auto level = [](RylUtils::SerialSettings::Level l) {
            return l == RylUtils::SerialSettings::Level::Keep ? QStringLiteral("keep")
                : l == RylUtils::SerialSettings::Level::Set  ? QStringLiteral("set")
                                                             : QStringLiteral("clear");
        };
        const RylUtilsTools::LineSettings &line = capture->line;
        // The first arg() fills %1 to %4 together; the later ones each fill the lowest number
        // left, so their order decides what becomes %5, %6 and %7.
        QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                     .arg(line.name, line.serial.toString(), level(line.serial.dtr()), level(line.serial.rts()))
                     .arg(capture->reconnectIntervalMs)
                     .arg(capture->esc ? QStringLiteral("esc") : QStringLiteral("sfm"))
                     .arg(capture->maximumFrameSize),
            result);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRylUtilsExtcapProtocol)
#include "tst_rylutils_extcap_protocol.moc"
