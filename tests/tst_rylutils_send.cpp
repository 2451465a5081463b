// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils send on real pseudo-terminals: the encoder's bytes, replies, timeouts, telegram
// files and standard input, and --repeat with its interval.
#include "live_test_support.h"
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace LiveTestSupport;

// Runs the tool's send command as a child process on a pseudo-terminal and checks the bytes that
// come out of the other end, together with the exit status and what the tool prints. Expected
// bytes come from the library's own encoders, so the command line, the file reader and the
// scheduling are under test here, not the encoding. The usual path is to start the tool, read as
// many bytes as are expected, wait for the exit and only then look for surplus bytes, since before
// the exit more could still arrive. Qt Test calls a function ending in _data first and then runs
// its namesake once for each row. The tests that need a file share one temporary directory; each
// opens a pseudo-terminal of its own.
class TestRylUtilsSend : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A line that does not take the telegram (nobody reads the other end, and the telegram is more
    // than the line holds): send gives up after --timeout, exit status 3.
    void sendTimesOut()
    {
        Pty pty;
        QVERIFY(pty.isOpen());
        // The payload is 150000 bytes, split over three arguments of 100000 hex digits each. Linux
        // limits a single argument to 128 KiB, so one argument with all 300000 digits would keep
        // the tool from starting. It has to be --esc, because an SFM telegram carries at most 255
        // bytes.
        QStringList payload;
        for (int i = 0; i < 3; ++i)
            payload << QString::fromLatin1(QByteArray(50000, 'A').toHex());
        Tool send;
        QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--timeout"),
                               QStringLiteral("0.5"), QStringLiteral("--esc")}
            + payload));
        QVERIFY(send.waitForExit());
        QCOMPARE(send.exitCode(), 3);
        // The option is given in seconds and reported in milliseconds: 0.5 becomes 500 ms. The
        // test never reads from pty, which is what keeps the line full until then.
        QVERIFY2(send.err.contains("bytes not written to " + pty.path.toLocal8Bit() + " within 500 ms"),
            send.err.constData());
    }

    // Each row pairs command line options, payload included, with the telegram the library encodes
    // for the same values. Identifiers are given both in hex with 0x and in decimal: 32767 is
    // 0x7fff, the highest one.
    void sendWritesTheEncodersBytes_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("telegram");
        // 255 bytes is the most an SFM telegram carries, so this row sits on the upper limit; as
        // hex it is one argument of 510 digits.
        QByteArray longest(255, '\x80');
        QTest::newRow("sfm") << QStringList {QStringLiteral("--id"), QStringLiteral("0x123"), QStringLiteral("11"),
            QStringLiteral("22")}
                             << sfm(0x123, false, QByteArray::fromHex("1122"));
        QTest::newRow("rtr, no payload") << QStringList {QStringLiteral("--id"), QStringLiteral("32767"),
            QStringLiteral("--rtr")} << sfm(0x7fff, true, QByteArray());
        QTest::newRow("255 masked bytes")
            << QStringList {QStringLiteral("--id"), QStringLiteral("2"), QString::fromLatin1(longest.toHex())}
            << sfm(2, false, longest);
        QTest::newRow("esc") << QStringList {QStringLiteral("--esc"), QStringLiteral("414243")}
                             << RylUtils::byteStreamFromEscMessage("ABC");
        // The null QString reaches the tool as an empty argument. With --esc that is a payload of
        // no bytes, which still makes a telegram, and not a missing payload.
        QTest::newRow("esc, empty payload")
            << QStringList {QStringLiteral("--esc"), QString()} << RylUtils::byteStreamFromEscMessage(QByteArray());
        // The serial options stand between --esc and the payload, so this row also shows that
        // their values, 9600 and 2, are not taken for payload.
        QTest::newRow("esc, serial options") << QStringList {QStringLiteral("--esc"), QStringLiteral("--baud"),
            QStringLiteral("9600"), QStringLiteral("--stop-bits"), QStringLiteral("2"), QStringLiteral("0211")}
                                             << RylUtils::byteStreamFromEscMessage(QByteArray::fromHex("0211"));
    }

    // send puts exactly the encoder's bytes on the line, and has sent them when it exits.
    void sendWritesTheEncodersBytes()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, telegram);
        Pty pty;
        QVERIFY(pty.isOpen());
        Tool send;
        QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path} + options));
        // Reads only as many bytes as the telegram has, so surplus bytes do not fail this
        // comparison; they stay in the line for the readAvailable() check after the exit.
        QCOMPARE(pty.read(telegram.size()), telegram);
        QVERIFY(send.waitForExit());
        QVERIFY2(send.exitCode() == 0, send.err.constData());
        QCOMPARE(pty.readAvailable(), QByteArray());
        // Without --listen nothing goes to standard output; the summary of what was sent is
        // written to standard error.
        QVERIFY(send.out.isEmpty());
    }

    // A reply with a one-byte payload is 7 bytes long here, which gives the figures in the rows:
    // the second reply starts at offset 7, and two replies make 14 bytes. In the repeating row
    // --listen is 300 ms but the interval 500 ms, so the second reply is seen only if send also
    // listens after the second request.
    void sendListensForTheReply_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArrayList>("replies"); // payloads, one for each request
        QTest::addColumn<QByteArray>("lastReply"); // its line, without the time
        QTest::addColumn<QByteArray>("summary"); // how it starts
        QTest::newRow("one request") << QStringList {QStringLiteral("--listen"), QStringLiteral("1500")}
                                     << QByteArrayList {QByteArray::fromHex("2a")}
                                     << QByteArray("         0  telegram   id=0x10 rtr=false length=1 payload=2a")
                                     << QByteArray("summary: 7 bytes, 1 telegram, 1 decoded");
        // With --repeat each reply is printed as it comes, while the sending goes on.
        QTest::newRow("repeating") << QStringList {QStringLiteral("--repeat"), QStringLiteral("2"),
            QStringLiteral("--interval"), QStringLiteral("500"), QStringLiteral("--listen"), QStringLiteral("300")}
                                   << QByteArrayList {QByteArray(1, '\0'), QByteArray(1, '\1')}
                                   << QByteArray("         7  telegram   id=0x10 rtr=false length=1 payload=01")
                                   << QByteArray("summary: 14 bytes, 2 telegrams, 2 decoded");
    }

    // Request and reply: send --listen prints the reply as monitor does.
    void sendListensForTheReply()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArrayList, replies);
        QFETCH(QByteArray, lastReply);
        QFETCH(QByteArray, summary);
        Pty pty;
        QVERIFY(pty.isOpen());
        Tool send;
        QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--id"),
                               QStringLiteral("0x10"), QStringLiteral("--rtr")}
            + options));
        // The replies carry the same identifier as this request but without the remote flag, which
        // is why the printed lines say rtr=false.
        const QByteArray request = sfm(0x10, true, QByteArray());
        for (qsizetype i = 0; i < replies.size(); ++i) {
            QCOMPARE(pty.read(request.size()), request);
            QVERIFY(pty.write(sfm(0x10, false, replies.at(i))));
            // Waits until this reply is printed before the next request is read, so requests and
            // replies stay paired. After reply i there must be at least i + 1 lines.
            QVERIFY(send.waitForLines(i + 1));
        }
        QVERIFY(send.waitForExit());
        QCOMPARE(send.exitCode(), 0);
        const QList<QByteArray> lines = send.lines();
        // One line for each reply and then the summary: with two replies there are three lines,
        // the last reply at index 1 and the summary at index 2.
        QCOMPARE(lines.size(), replies.size() + 1);
        QCOMPARE(withoutTime(lines.at(replies.size() - 1), false), lastReply);
        QVERIFY(lines.at(replies.size()).startsWith(summary));
    }

    // Comments and blank lines produce no telegram and do not count. The count is of telegrams
    // sent, not of lines in the file, so a repeated file counts once per pass.
    void sendFileWritesEachLine_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("telegrams"); // the encoder's bytes, in order
        QTest::addColumn<int>("count");
        const auto esc = [](const char *hex) { return RylUtils::byteStreamFromEscMessage(QByteArray::fromHex(hex)); };
        // Seven lines give five telegrams. They cover the accepted variations: spaces around a
        // line, a CR before the newline, R for a remote request, no data after #, bytes separated
        // by dots or spaces, and leading zeros, with 0000007f read as 0x7f.
        QTest::newRow("sfm, every form") << QByteArray("# id#data, as cansend writes it\n\n123#11223344\n  7fff#R  \r\n"
                                                       "10#\n1#11.22.33\n0000007f#80 02\n")
                                         << QStringList()
                                         << sfm(0x123, false, QByteArray::fromHex("11223344")) + sfm(0x7fff, true, {})
                + sfm(0x10, false, {}) + sfm(1, false, QByteArray::fromHex("112233"))
                + sfm(0x7f, false, QByteArray::fromHex("8002"))
                                         << 5;
        // A blank line is skipped, so an empty payload has to be written as two single quotes; it
        // counts as one of the three telegrams.
        QTest::newRow("esc payloads") << QByteArray("414243\n''\n# a comment\n02 03 11\n")
                                      << QStringList {QStringLiteral("--esc")}
                                      << esc("414243") + esc("") + esc("020311") << 3;
        // The file is repeated as a whole, in the order 123, 124, 123, 124, and not line by line.
        // Two telegrams in two passes give the count of 4.
        QTest::newRow("the whole file, repeated")
            << QByteArray("123#11\n124#22\n")
            << QStringList {QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--interval"),
                   QStringLiteral("10")}
            << (sfm(0x123, false, "\x11") + sfm(0x124, false, "\x22")).repeated(2) << 4;
        // A file without any telegram is no error: the exit status is 0 and the summary says 0
        // telegrams, 0 bytes.
        QTest::newRow("nothing but comments")
            << QByteArray("# nothing to send\n\n") << QStringList() << QByteArray() << 0;
    }

    // send --file puts exactly the encoder's bytes of each line on the line, in order.
    void sendFileWritesEachLine()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, telegrams);
        QFETCH(int, count);
        Pty pty;
        QVERIFY(pty.isOpen());
        const QString path = m_dir.filePath(QStringLiteral("telegrams.txt"));
        Tool send;
        QVERIFY(startSendFile(send, pty, path, file, options));
        QCOMPARE(pty.read(telegrams.size()), telegrams);
        QVERIFY(send.waitForExit());
        QVERIFY2(send.exitCode() == 0, send.err.constData());
        QCOMPARE(pty.readAvailable(), QByteArray());
        QVERIFY(send.out.isEmpty());
        // Only a count of 1 takes the singular; 0 is written as "0 telegrams".
        const QByteArray summary = "sent " + QByteArray::number(count) + (count == 1 ? " telegram, " : " telegrams, ")
            + QByteArray::number(telegrams.size()) + " bytes";
        QVERIFY2(send.err.contains(summary), send.err.constData());
    }

    // The messages are matched as substrings, so a row may give just the start of one. Line
    // numbers begin at 1 and include blank lines: in the row "no #" the bad line is number 2 after
    // an empty first one. Rows with a good line before the bad one show that the good line is not
    // sent either.
    void sendFileRefusesABadLine_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("message"); // after "FILE:"
        QTest::newRow("identifier not hex")
            << QByteArray("123#11\n12G#11\n") << QStringList()
            << QByteArray("2: '12G#11': the identifier '12G' is not hex from 0 to 7fff");
        QTest::newRow("identifier above 7fff")
            << QByteArray("8000#11") << QStringList() << QByteArray("1: '8000#11': the identifier '8000' is not hex");
        QTest::newRow("no #") << QByteArray("\n12311\n") << QStringList() << QByteArray("2: '12311': not ID#DATA");
        QTest::newRow("lone digit") << QByteArray("123#112") << QStringList()
                                    << QByteArray("1: '123#112': malformed hex: a lone digit at the end");
        // One byte more than the limit of 255. The message quotes the whole line, all 512 digits,
        // without shortening it.
        QTest::newRow("256 bytes") << "1#" + QByteArray(256, 'a').toHex() << QStringList()
                                   << "1: '1#" + QByteArray(256, 'a').toHex()
                + "': the payload holds 256 bytes; an SFM telegram carries at most 255";
        QTest::newRow("remote request with a length")
            << QByteArray("123#R3") << QStringList() << QByteArray("1: '123#R3': nothing may follow R");
        // The identifier ends at the first #, so the data is "#11" and the second # is reported at
        // position 1 of the data.
        QTest::newRow("CAN FD form") << QByteArray("123##11") << QStringList()
                                     << QByteArray("1: '123##11': malformed hex: '#' at position 1");
        QTest::newRow("esc, an SFM line") << QByteArray("4142\n123#11\n") << QStringList {QStringLiteral("--esc")}
                                          << QByteArray("2: '123#11': ID#DATA is an SFM telegram");
    }

    // A file is checked whole before anything is sent: a bad line is named by its number, exit
    // status 2, and nothing goes onto the line.
    void sendFileRefusesABadLine()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, message);
        Pty pty;
        QVERIFY(pty.isOpen());
        const QString path = m_dir.filePath(QStringLiteral("bad.txt"));
        Tool send;
        QVERIFY(startSendFile(send, pty, path, file, options));
        QVERIFY(send.waitForExit());
        QCOMPARE(send.exitCode(), 2);
        QVERIFY2(send.err.contains(path.toLocal8Bit() + ':' + message), send.err.constData());
        // This has to come after the exit: an empty line while send still runs would not prove
        // that nothing is sent.
        QCOMPARE(pty.readAvailable(), QByteArray());
    }

    // --repeat 3 --interval 100: three telegrams, at least about the interval apart, on a schedule
    // from the first one (the span is two intervals, whatever the delays of each).
    void sendRepeatKeepsTheInterval()
    {
        Pty pty;
        QVERIFY(pty.isOpen());
        const QByteArray telegram = sfm(0x123, false, QByteArray::fromHex("1122"));
        // Started before the tool, so the recorded times include its start-up. Only differences
        // between them are compared, which cancels that out.
        QElapsedTimer clock;
        clock.start();
        Tool send;
        QVERIFY(send.start({QStringLiteral("send"), pty.path, QStringLiteral("--id"), QStringLiteral("0x123"),
            QStringLiteral("--repeat"), QStringLiteral("3"), QStringLiteral("--interval"), QStringLiteral("100"),
            QStringLiteral("1122")}));
        QList<qint64> times;
        QCOMPARE(readTelegrams(pty, 3, telegram.size(), clock, &times), telegram.repeated(3));
        QVERIFY(send.waitForExit());
        QVERIFY2(send.exitCode() == 0, send.err.constData());
        QVERIFY2(send.err.contains("sent 3 telegrams, " + QByteArray::number(3 * telegram.size()) + " bytes"),
            send.err.constData());
        QCOMPARE(pty.readAvailable(), QByteArray());
        constexpr qint64 slack = 40; // the test's own reading and the scheduler's delays
        // A telegram read late shortens the gap after it, so single gaps are checked loosely, from
        // 60 ms. Times of 0, 130 and 200 ms pass with gaps of 130 and 70. There is no upper limit,
        // since a busy machine can delay any of them.
        QVERIFY2(times[1] - times[0] >= 100 - slack && times[2] - times[1] >= 100 - slack,
            qPrintable(QStringLiteral("telegrams at %1, %2, %3 ms").arg(times[0]).arg(times[1]).arg(times[2])));
        // The span gets a quarter of the slack, so it must be at least 190 ms. Being late with the
        // second telegram must not move the third one.
        QVERIFY2(
            times[2] - times[0] >= 200 - slack / 4, qPrintable(QStringLiteral("span %1 ms").arg(times[2] - times[0])));
    }

    // At 20 ms each, 10000 telegrams would take 200 seconds, so in both rows it is the signal that
    // ends the sending. A limited repeat also names its total in the summary, as in "sent 5 of
    // 10000 telegrams"; an endless one has none to name.
    void sendRepeatUntilSignal_data()
    {
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QByteArray>("counted"); // "sent N" is followed by this
        QTest::newRow("inf, Ctrl-C") << QStringLiteral("inf") << SIGINT << QByteArray(" telegrams, ");
        QTest::newRow("10000, SIGTERM") << QStringLiteral("10000") << int(SIGTERM)
                                        << QByteArray(" of 10000 telegrams, ");
    }

    // A repeat that a signal ends: exit status 0, and the summary counts exactly what went onto the
    // line.
    void sendRepeatUntilSignal()
    {
        QFETCH(QString, repeat);
        QFETCH(int, signalNumber);
        QFETCH(QByteArray, counted);
        Pty pty;
        QVERIFY(pty.isOpen());
        const QByteArray telegram = sfm(0x42, false, QByteArray::fromHex("11"));
        Tool send;
        QVERIFY(send.start({QStringLiteral("send"), pty.path, QStringLiteral("--id"), QStringLiteral("0x42"),
            QStringLiteral("--repeat"), repeat, QStringLiteral("--interval"), QStringLiteral("20"),
            QStringLiteral("11")}));
        // Three telegrams on the line prove that send is in the middle of repeating when the
        // signal comes.
        QByteArray received = pty.read(3 * telegram.size());
        QCOMPARE(received, telegram.repeated(3));
        send.signal(signalNumber);
        QVERIFY(send.waitForExit());
        QVERIFY2(send.exitCode() == 0, send.err.constData());
        // The first group captures the number of telegrams, the second the number of bytes. The
        // row's text goes into the pattern unescaped, so it must not contain characters special to
        // regular expressions.
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("sent (\\d+)%1(\\d+) bytes").arg(QString::fromLatin1(counted)))
                  .match(QString::fromUtf8(send.err));
        QVERIFY2(match.hasMatch(), send.err.constData());
        const qint64 sent = match.captured(1).toLongLong();
        QVERIFY(sent >= 3);
        QCOMPARE(match.captured(2).toLongLong(), sent * telegram.size());
        // More telegrams may have gone out between the third one and the signal. They are
        // collected after the exit, so that the total can be compared with the summary's count
        // exactly.
        received += pty.readAvailable();
        QCOMPARE(received, telegram.repeated(sent));
    }

    // send --file - reads standard input line by line, each telegram sent as its line arrives on
    // the line kept open; a bad line ends the sending there, with exit status 2.
    void sendReadsStandardInputLineByLine()
    {
        Pty pty;
        QVERIFY(pty.isOpen());
        Tool send;
        QVERIFY(send.start({QStringLiteral("send"), pty.path, QStringLiteral("--file"), QStringLiteral("-")}));
        // Waits until the text has been handed to the pipe; QProcess otherwise keeps it in its own
        // buffer until the event loop runs.
        const auto write = [&](Tool &tool, const char *text) {
            tool.process.write(text);
            QVERIFY(tool.process.waitForBytesWritten(TIMEOUT_MS));
        };
        write(send, "123#11\n");
        const QByteArray first = sfm(0x123, false, "\x11");
        QCOMPARE(pty.read(first.size()), first);
        write(send, "\n# a comment\n124#");
        // send has read the line's start on its own: the rest comes later.
        QVERIFY(waitUntil([&] { return ToolTestSupport::standardInputTaken(send.process.processId()); }));
        write(send, "22\n");
        const QByteArray second = sfm(0x124, false, "\x22");
        QCOMPARE(pty.read(second.size()), second);
        // Standard input is still open, so having sent everything so far is no reason for send to
        // exit.
        QCOMPARE(send.process.state(), QProcess::Running);
        write(send, "bad\n125#33\n");
        QVERIFY(send.waitForExit());
        QCOMPARE(send.exitCode(), 2);
        QVERIFY2(send.err.contains("standard input:5: 'bad': not ID#DATA"), send.err.constData());
        QVERIFY2(send.err.contains("sent 2 telegrams, " + QByteArray::number(first.size() + second.size()) + " bytes"),
            send.err.constData());
        QCOMPARE(pty.readAvailable(), QByteArray()); // nothing after the bad line

        // To its end, without a newline at the end.
        Tool rest;
        QVERIFY(rest.start({QStringLiteral("send"), pty.path, QStringLiteral("--esc"), QStringLiteral("--file"),
            QStringLiteral("-")}));
        write(rest, "4142\n43");
        // The end of the input is what completes the last line, "43"; with the channel left open
        // send would go on waiting for the rest of it.
        rest.process.closeWriteChannel();
        const QByteArray payloads = RylUtils::byteStreamFromEscMessage("AB") + RylUtils::byteStreamFromEscMessage("C");
        QCOMPARE(pty.read(payloads.size()), payloads);
        QVERIFY(rest.waitForExit());
        QVERIFY2(rest.exitCode() == 0, rest.err.constData());
    }

private:
    // Writes @p file to @p path and starts @p send on @p pty with --file @p path and @p options;
    // false when either fails.
    static bool startSendFile(
        Tool &send, const Pty &pty, const QString &path, const QByteArray &file, const QStringList &options)
    {
        // If the file cannot be written, send is not started. The options come after the path, so
        // a row can add --esc or --repeat but does not name the file.
        return ToolTestSupport::writeFile(path, file)
            && send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--file"), path} + options);
    }

    // Holds telegrams.txt and bad.txt, whose names are reused from row to row. The directory is
    // deleted together with the test object.
    QTemporaryDir m_dir;
};

// Provides a main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestRylUtilsSend)
#include "tst_rylutils_send.moc"
