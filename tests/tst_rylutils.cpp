// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Runs the rylutils tool's codec commands (sfm, esc encode and decode), its usage errors,
// help texts and ports, and checks their output and exit status.
#include "engine/line_load.h"
#include "present/json_writer.h"
#include "present/report.h"
#include "process/tool_time.h"
#include "scan_test_support.h"
#include "test_rounds.h"
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryFile>
#include <QtTest/QTest>
#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <algorithm>
#include <csignal>
#include <limits>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace ScanTestSupport;

// Rows of commands_data(): a command that succeeds, with exactly @p out on standard output and
// nothing on standard error, and bad usage, exit status 2 with nothing on standard output and
// @p message in standard error.
void addSuccessRow(const char *name, const QStringList &arguments, const char *out)
{
    // The empty last value makes commands() insist on a silent standard error. The values are
    // streamed by position and have to follow the order of the columns in commands_data().
    QTest::newRow(name) << arguments << 0 << QByteArray(out) << QByteArray();
}

void addUsageRow(const char *name, const QStringList &arguments, const char *message)
{
    // The message may be a fragment, since commands() searches for it within standard error.
    // Standard output must stay empty, so that a script never takes a complaint for data.
    QTest::newRow(name) << arguments << 2 << QByteArray() << QByteArray(message);
}

} // namespace

// commands() works through the table from commands_data(), where one run and one set of
// expectations per row are enough. The other slots hold cases that need several runs or a looser
// match.
class TestRylUtilsTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void acceptsHexInOneOrManyArguments()
    {
        const QByteArray expected = "02 01 23 80 82 80 91 22 a6 03\n";
        QCOMPARE(rylutils(args("sfm encode --id 0x123 11 22")).out, expected);
        // The argument list is spelled out because the payload is a single argument containing
        // blanks and a tab, which a command line split into words could not carry. The frame must
        // equal that of two separate arguments.
        QCOMPARE(rylutils({QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"),
                              QStringLiteral("0x123"), QStringLiteral(" 11\t22 ")})
                     .out,
            expected);
        for (const char *command :
            {"sfm encode --help", "esc decode --help", "scan --help", "pgarray --help", "--help"}) {
            const Run help = rylutils(args(command));
            QCOMPARE(help.exitCode, 0);
            // Help that was asked for goes to standard output with status 0. The "no command" row
            // below expects a usage text on standard error with status 2.
            QVERIFY(help.out.startsWith("Usage: rylutils "));
            QVERIFY(help.err.isEmpty());
        }
    }

    void rejectsOversizedSfmPayload()
    {
        // 256 bytes are one more than the limit, written as 512 hex digits.
        const QString payload = QString::fromLatin1(QByteArray(256, 'A').toHex());
        const Run result = rylutils(
            {QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("1"), payload});
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.out.isEmpty());
        QVERIFY(result.err.contains("the payload holds 256 bytes; an SFM telegram carries at most 255"));
        // 510 digits are 255 bytes, the largest payload accepted. Together with the refusal above,
        // this fixes the limit from both sides.
        QCOMPARE(rylutils({QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("1"),
                              payload.left(510)})
                     .exitCode,
            0);
    }

    void commands_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out"); // exact standard output
        QTest::addColumn<QByteArray>("err"); // contained in standard error; empty: nothing written

        // Encoding.
        addSuccessRow("sfm encode 0x123 11 22", args("sfm encode --id 0x123 1122"), "02 01 23 80 82 80 91 22 a6 03\n");
        // Without a prefix the identifier is read as decimal: 291 is 0x123, so the frame equals
        // that of the row before.
        addSuccessRow("sfm encode decimal id", args("sfm encode --id 291 1122"), "02 01 23 80 82 80 91 22 a6 03\n");
        // The RTR flag travels in the top bit of the two identifier bytes: 0x07ff becomes 87 ff.
        // That bit is why identifiers are limited to 15 bits.
        addSuccessRow("sfm encode rtr, empty payload", args("sfm encode --id 0x7ff --rtr"), "02 87 ff 00 79 03\n");
        // The check byte is itself one that needs masking and takes two bytes, 80 00, so a frame's
        // length depends on its contents.
        addSuccessRow("sfm encode masked checksum", args("sfm encode --id 0x7F"), "02 00 7f 00 80 00 03\n");
        // 32767 is 0x7fff, and with the RTR bit set both identifier bytes become ff.
        addSuccessRow("sfm encode largest id", args("sfm encode --id 32767 --rtr 41"), "02 ff ff 01 41 bf 03\n");
        addSuccessRow("esc encode 414243", args("esc encode 414243"), "02 41 42 43 39 03\n");
        addSuccessRow("esc encode one byte", args("esc encode 05"), "02 05 05 03\n");
        addSuccessRow("esc encode 80", args("esc encode 80"), "02 80 00 80 00 03\n");
        // An empty payload is valid to encode, whereas the decoders need a telegram (see "hex:
        // missing" below).
        addSuccessRow("esc encode empty", args("esc encode"), "02 ff 03\n");

        // Decoding, and the codec's own error texts.
        addSuccessRow("sfm decode", args("sfm decode 02 01 23 80 82 80 91 22 A6 03"),
            "id=0x123 rtr=false length=2 payload=11 22\n");
        // The hex digits may also come as one unbroken run.
        addSuccessRow("sfm decode rtr", args("sfm decode 02812301411903"), "id=0x123 rtr=true length=1 payload=41\n");
        // A telegram that cannot be decoded exits with 1, while bad usage exits with 2. Neither
        // helper covers status 1, so these rows are written out.
        QTest::newRow("sfm decode too small")
            << args("sfm decode 02 87 ff 79 03") << 1 << QByteArray()
            << QByteArray("Can't convert an QByteArray that hasn't the minimum size!\n");
        QTest::newRow("sfm decode framing")
            << args("sfm decode 01 87 ff 00 79 03") << 1 << QByteArray() << QByteArray("Framing Error\n");
        QTest::newRow("sfm decode checksum")
            << args("sfm decode 02 87 ff 00 78 03") << 1 << QByteArray() << QByteArray("Checksum error\n");
        // The pair 80 82 stands for a single byte, so this frame has enough bytes as sent but too
        // few once unmasked.
        QTest::newRow("sfm decode too short")
            << args("sfm decode 02 80 82 00 FD 03") << 1 << QByteArray() << QByteArray("Telegram too short\n");
        // The length byte announces 5 payload bytes and none follow.
        QTest::newRow("sfm decode length") << args("sfm decode 02 00 01 05 F9 03") << 1 << QByteArray()
                                           << QByteArray("Telegram length does not match\n");
        addSuccessRow("esc decode", args("esc decode 02 41 42 43 39 03"), "length=3 payload=41 42 43\n");
        addSuccessRow("esc decode one byte", args("esc decode 02 05 05 03"), "length=1 payload=05\n");
        // The codec reports this failure as a payload reading "ERROR". The tool must turn it into
        // a message and a failing status instead of printing it as decoded data.
        QTest::newRow("esc decode too short")
            << args("esc decode 41") << 1 << QByteArray()
            << QByteArray("ERROR: a telegram holds at least STX and ETX, this one 1 byte(s). The ESC decoder answers "
                          "fewer than 2 bytes with the payload \"ERROR\"");
        QTest::newRow("esc decode framing")
            << args("esc decode 01 41 42 03") << 1 << QByteArray() << QByteArray("Framing Error\n");
        // The decoder takes the frame in spite of its check byte, so the payload is still printed.
        // Status 1 can therefore come with data on standard output, and the message shows what the
        // encoder would have written.
        QTest::newRow("esc decode wrong check byte")
            << args("esc decode 02 41 42 43 00 03") << 1 << QByteArray("length=3 payload=41 42 43\n")
            << QByteArray("not in the encoder's form: the decoder accepts the frame, but the encoder writes this "
                          "payload as 02 41 42 43 39 03\n");
        // The check byte is the encoder's own, ad, but 11 was sent as it is instead of as 80 91. A
        // matching check byte alone does not make a frame the encoder's form.
        QTest::newRow("esc decode unmasked byte, right check byte")
            << args("esc decode 02 41 11 ad 03") << 1 << QByteArray("length=2 payload=41 11\n")
            << QByteArray("not in the encoder's form: the decoder accepts the frame, but the encoder writes this "
                          "payload as 02 41 80 91 ad 03\n");

        // pgarray: what the lenient reader kept, written back.
        QTest::newRow("pgarray drops NULL, keeps order")
            << QStringList {QStringLiteral("pgarray"), QStringLiteral("[0:2]={3,NULL,-1}")} << 0
            << QByteArray("{3,-1}\n") << QByteArray("rylutils: the reader dropped 1 of 3 elements and kept 2\n");
        // Nothing was dropped, so standard error stays silent. The blank after the comma is not
        // written back.
        addSuccessRow(
            "pgarray keeps everything", QStringList {QStringLiteral("pgarray"), QStringLiteral("{1, 2}")}, "{1,2}\n");
        addSuccessRow("pgarray empty", QStringList {QStringLiteral("pgarray"), QStringLiteral("{}")}, "{}\n");
        // Without the closing brace the elements before it are lost too. This is still status 0,
        // and the message is the only sign that the result is not a real empty array.
        QTest::newRow("pgarray without closing brace")
            << QStringList {QStringLiteral("pgarray"), QStringLiteral("{1,2")} << 0 << QByteArray("{}\n")
            << QByteArray("the reader found no array");
        // 2147483647 is the largest signed 32-bit value, so the next number is dropped instead of
        // wrapping round. Blanks around an element, as with the 7, do no harm.
        QTest::newRow("pgarray int4 range")
            << QStringList {QStringLiteral("pgarray"), QStringLiteral("{2147483647,2147483648, 7 }")} << 0
            << QByteArray("{2147483647,7}\n") << QByteArray("dropped 1 of 3 elements and kept 2\n");
        // With --long the value that was out of range above is kept, and just the non-number is
        // dropped.
        QTest::newRow("pgarray --long") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--long"),
            QStringLiteral("{2147483648,x}")}
                                        << 0 << QByteArray("{2147483648}\n")
                                        << QByteArray("dropped 1 of 2 elements and kept 1\n");
        // Three rules meet here: a NULL value becomes 0, a row without a value is dropped, and the
        // output is ordered by key, so key 1 comes before key 2.
        QTest::newRow("pgarray --map") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--map"),
            QStringLiteral("{{2,20},{1,NULL},{3}}")}
                                       << 0 << QByteArray("{{1,0},{2,20}}\n")
                                       << QByteArray("dropped 1 of 3 rows and kept 2\n");
        // For a duplicate key the first row wins and the later one counts as dropped. The value
        // 4294967296 is 2 to the power of 32 and needs --long.
        QTest::newRow("pgarray --map --long")
            << QStringList {QStringLiteral("pgarray"), QStringLiteral("--map"), QStringLiteral("--long"),
                   QStringLiteral("{{5,4294967296},{5,2}}")}
            << 0 << QByteArray("{{5,4294967296}}\n") << QByteArray("dropped 1 of 2 rows and kept 1\n");
        QTest::newRow("pgarray unreadable")
            << QStringList {QStringLiteral("pgarray"), QStringLiteral("not an array")} << 0 << QByteArray("{}\n")
            << QByteArray("dropped 1 of 1 element and kept 0\n");
        addUsageRow("pgarray missing literal", args("pgarray --map"), "missing the LITERAL");
        addUsageRow("pgarray two literals", args("pgarray {1} {2}"), "expected one LITERAL, got 2 arguments");

        // Malformed hex is bad usage, never guessed at.
        addUsageRow("hex: not a digit", args("sfm decode 02 8g ff 00 79 03"), "'g' at position 5 is not a hex digit");
        addUsageRow("hex: odd digits", args("esc decode 02414"), "malformed hex: a lone digit at the end");
        // A byte's two digits have to stand together: "4 1" is refused and not joined to 41.
        // Positions count from 1 and include the separator between arguments.
        addUsageRow(
            "hex: digit split by a space", args("esc encode 4 1"), "malformed hex: a lone digit before position 2");
        // The 0x prefix belongs to identifiers and is not accepted in hex payloads.
        addUsageRow("hex: 0x prefix", args("esc encode 0x41"), "'x' at position 2 is not a hex digit");
        addUsageRow("hex: missing", args("sfm decode"), "missing the telegram");

        // Bad usage.
        addUsageRow("no command", QStringList(), "Usage: rylutils COMMAND");
        addUsageRow("unknown command", args("frobnicate"), "unknown command 'frobnicate'");
        addUsageRow("sfm without verb", args("sfm"), "needs 'encode' or 'decode'");
        addUsageRow("unknown option", args("esc encode --bogus 41"), "rylutils: unknown option '--bogus'\n");
        addUsageRow("missing --id", args("sfm encode 41"), "--id is required");
        // 0x8000 is the first value beyond 15 bits. The largest valid one, 32767, is encoded
        // above.
        addUsageRow("--id beyond 15 bits", args("sfm encode --id 0x8000"), "--id 0x8000 is not an identifier");
        // The -1 is taken as the value of --id and refused as such, not mistaken for another
        // option.
        addUsageRow("--id negative", args("sfm encode --id -1"), "is not an identifier");
        // Without 0x the digits are decimal, so the letters make the whole value invalid. It is
        // read neither as 12 nor as hex.
        addUsageRow("--id garbage", args("sfm encode --id 12ab"), "--id 12ab is not an identifier");
        // Repeating an option is an error, so no value silently replaces another. The rows for
        // --max-frame, --baud and --rate hold other commands to the same rule.
        addUsageRow("--id twice", args("sfm encode --id 1 --id 2"), "--id given more than once");
        addUsageRow("--id two prefixes", args("sfm encode --id 0x0x12"), "--id 0x0x12 is not an identifier");
        // Whitespace is not trimmed from an identifier, unlike in hex payloads, where it separates
        // bytes.
        addUsageRow("--id with a tab",
            QStringList {
                QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("12\t")},
            "is not an identifier");
        addUsageRow("--id with a leading space",
            QStringList {
                QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral(" 12")},
            "is not an identifier");
        addUsageRow("--id with a sign", args("sfm encode --id +12"), "--id +12 is not an identifier");
        addUsageRow("--id prefix alone", args("sfm encode --id 0x"), "--id 0x is not an identifier");
        addSuccessRow("--id upper-case prefix", args("sfm encode --id 0X7F"), "02 00 7f 00 80 00 03\n");
        // The limit applies to the value and not to the number of digits, so leading zeros are
        // harmless.
        addSuccessRow("--id leading zeros", args("sfm encode --id 0x00007fff"), "02 7f ff 00 81 03\n");
        // The mask after the colon has the same 15-bit limit as the identifier.
        addUsageRow("scan --id mask too wide", args("scan --id 1:0x8000"), "--id 1:0x8000 is not a filter");
        addUsageRow("scan --id empty mask", args("scan --id 1:"), "--id 1: is not a filter");
        addUsageRow("scan --id two colons", args("scan --id 1:2:3"), "--id 1:2:3 is not a filter");
        addUsageRow("scan --esc --id", args("scan --esc --id 1"), "ESC telegrams carry none");
        addUsageRow("scan --esc --stats", args("scan --esc --stats"), "ESC telegrams carry none");
        addUsageRow("--id without value", args("sfm encode --id"), "rylutils: --id needs a value\n");
        // The option parser's complaints in the tool's words, in every command, naming the option as given.
        addUsageRow("monitor --baud without value", args("monitor /dev/null --baud"),
            "rylutils: --baud needs a value\nrylutils: run 'rylutils monitor --help' for usage\n");
        addUsageRow("scan flag with a value", args("scan --summary=3 -"), "rylutils: --summary takes no value\n");
        addUsageRow("ports unknown option", args("ports --x"), "rylutils: unknown option '--x'\n");
        // All unknown options are collected into one message, and "-bogus" is named whole instead
        // of being split into single letters.
        addUsageRow(
            "tap unknown options", args("tap -bogus --also A B"), "rylutils: unknown options '-bogus', '--also'\n");
        addUsageRow("scan two files", args("scan a b"), "scan reads one capture");
        addUsageRow(
            "scan --max-frame twice", args("scan --max-frame 600 --max-frame 700"), "--max-frame given more than once");
        addUsageRow(
            "monitor --baud twice", args("monitor /dev/null --baud 9600 --baud 19200"), "--baud given more than once");
        addUsageRow("simulate --rate twice", args("simulate --rate 5 --rate 6"), "--rate given more than once");
        // A file that cannot be read ends with status 2, like bad usage.
        addUsageRow("scan missing file", args("scan /nonexistent/capture.bin"), "cannot read /nonexistent/capture.bin");
        addUsageRow("scan --max-frame 1", args("scan --max-frame 1"), "--max-frame 1 is not a size");

        // Help goes to standard output and succeeds.
        addSuccessRow("--version", args("--version"), "rylutils " RYLUTILS_VERSION "\n");
    }

    void commands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);

        const Run result = rylutils(arguments);
        // The first failing check ends the row, so the output is compared before the status: a
        // difference in the text says more than a bare number.
        QCOMPARE(result.out, out);
        // An empty expectation demands that nothing was written. It needs its own branch because
        // contains() is true for an empty search text, whatever was printed.
        if (err.isEmpty())
            QCOMPARE(result.err, QByteArray());
        else
            QVERIFY2(result.err.contains(err), result.err.constData());
        QCOMPARE(result.exitCode, exitCode);
    }

    void helpTexts()
    {
        const Run sfm = rylutils(args("sfm --help"));
        QCOMPARE(sfm.exitCode, 0);
        QVERIFY(sfm.out.contains("sfm encode --id ID [--rtr] [HEX]") && sfm.out.contains("sfm decode HEX"));
        const Run esc = rylutils(args("esc -h"));
        QCOMPARE(esc.exitCode, 0);
        QVERIFY(esc.out.contains("esc encode [HEX]") && esc.out.contains("esc decode HEX"));
        // The help of one codec must not list the other codec's commands.
        QVERIFY(!esc.out.contains("sfm "));

        const Run scan = rylutils(args("scan --help"));
        QCOMPARE(scan.exitCode, 0);
        // The fragments tie the help to the output formats, the exit status and the default frame
        // limit that it documents. A failure prints the fragment that is missing.
        for (const char *text : {"telegram   id=0x123", "error      \"Checksum error\"", "discarded  8 bytes",
                 "summary: B bytes", "type \"telegram\"", "type \"error\"", "type \"discarded\"", "type \"summary\"",
                 "discardedRanges", "check", "Exit status: 0", "default 520", "ESC telegrams with long payloads",
                 "--errors-only", "--stats", "--summary", "the summary always counts"})
            QVERIFY2(scan.out.contains(text), text);

        const Run top = rylutils(args("--help"));
        QCOMPARE(top.exitCode, 0);
        for (const char *text : {"--max-frame BYTES  (scan, monitor, send)", "--version", "scan [FILE|-]", "pgarray"})
            QVERIFY2(top.out.contains(text), text);
        const Run send = rylutils(args("send --help"));
        QVERIFY2(send.out.contains("--timeout <SECONDS>") && send.out.contains("(default 10;"), send.out.constData());
        QVERIFY(rylutils(args("monitor --help")).out.contains("--summary"));
    }

    // rylutils ports prints the library's list of ports, as text and as JSON; this machine may have
    // none, so both are checked against each other and for their form.
    void portsListsWhatTheLibraryLists()
    {
        const Run text = rylutils(args("ports"));
        QCOMPARE(text.exitCode, 0);
        QVERIFY(text.err.isEmpty());
        const Run json = rylutils(args("ports --json"));
        QCOMPARE(json.exitCode, 0);
        QStringList jsonNames;
        // The JSON output is one object per line, and the final newline leaves an empty last
        // piece, which is skipped.
        for (const QByteArray &line : json.out.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error {};
            const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
            // A line that failed to parse yields an empty object, so the parse result is checked
            // before the fields are.
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            QCOMPARE(object.value(QStringLiteral("type")).toString(), QStringLiteral("port"));
            for (const char *key : {"byId", "description", "manufacturer", "serialNumber", "vidPid"}) {
                const QJsonValue value = object.value(QLatin1String(key));
                // An unknown detail has to be written as null, not as an empty string. A key left
                // out altogether also fails, because an undefined value is neither null nor a
                // string.
                QVERIFY2(value.isNull() || (value.isString() && !value.toString().isEmpty()), key);
            }
            // A null becomes an empty string here, so the pattern is applied only where an id pair
            // is present.
            const QString vidPid = object.value(QStringLiteral("vidPid")).toString();
            QVERIFY2(vidPid.isEmpty()
                    || QRegularExpression(QStringLiteral("^[0-9a-f]{4}:[0-9a-f]{4}$")).match(vidPid).hasMatch(),
                qPrintable(vidPid));
            jsonNames.append(object.value(QStringLiteral("name")).toString());
        }
        QStringList textLines = QString::fromUtf8(text.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Without ports the JSON output has no lines at all, while the text says so in a sentence.
        if (jsonNames.isEmpty()) {
            QCOMPARE(textLines, QStringList {QStringLiteral("no serial ports found")});
        } else {
            // takeFirst() also removes the heading, so the loop below sees port lines only.
            QVERIFY(textLines.takeFirst().startsWith(QLatin1String("DEVICE ")));
            QStringList textNames;
            // The name is the text before the first blank of a line.
            for (const QString &line : textLines)
                textNames.append(line.section(QLatin1Char(' '), 0, 0));
            // The lists are compared in order as well as in content. With the sort check that
            // follows, this fixes plain string order, in which a name ending in 10 comes before
            // one ending in 2.
            QCOMPARE(textNames, jsonNames);
            QVERIFY(std::is_sorted(jsonNames.cbegin(), jsonNames.cend()));
        }
        // The command takes no arguments, so an extra word is bad usage even where no port exists.
        QCOMPARE(rylutils(args("ports extra")).exitCode, 2);
    }
};

// This main function creates a QCoreApplication, so the test runs without a display while still
// supporting child processes.
QTEST_GUILESS_MAIN(TestRylUtilsTool)
#include "tst_rylutils.moc"
