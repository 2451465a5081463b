// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils respond on a pseudo-terminal, with the test as the host: every rule answers as
// written, the delays fall within bounds the test measures itself, and the shares of replies
// that go wrong hold over 1,000 requests; the recording keeps both directions.
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <cmath>

using namespace ToolTestSupport;

namespace {

QByteArray sfm(unsigned int id, const QByteArray &payload, bool rtr = false)
{
    return PcapngTestSupport::sfm(id, rtr, payload);
}

// The host's end of the responder's line: writes requests, reads what comes back as telegrams.
class Host
{
public:
    explicit Host(const QString &link)
        : m_fd(::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~Host()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    bool write(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else
                readAvailable(10);
        }
        return true;
    }
    // Reads what arrives within @p waitMs into the segments.
    void readAvailable(int waitMs = 0)
    {
        pollfd readable {m_fd, POLLIN, 0};
        if (::poll(&readable, 1, waitMs) <= 0)
            return;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            segments += m_splitter.feed(QByteArrayView(buffer, n));
    }
    // Waits for the next telegram; returns it, or an empty array after @p timeoutMs.
    QByteArray nextTelegram(int timeoutMs = TIMEOUT_MS)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (true) {
            while (m_taken < segments.size()) {
                const auto &segment = segments[m_taken++];
                if (segment.isTelegram())
                    return segment.telegram;
            }
            if (deadline.hasExpired())
                return {};
            readAvailable(10);
        }
    }
    // Reads until a telegram that decodes to @p id has arrived.
    bool waitForTelegramOf(unsigned int id, int timeoutMs = TIMEOUT_MS)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            for (const auto &segment : std::as_const(segments)) {
                const RylUtils::SfmDecodeResult decoded = RylUtils::decodeSfmTelegram(segment.telegram);
                if (segment.isTelegram() && decoded.ok() && decoded.message().id() == id)
                    return true;
            }
            readAvailable(10);
        }
        return false;
    }
    QList<RylUtils::TelegramSplitter::Segment> segments;

private:
    int m_fd;
    RylUtils::TelegramSplitter m_splitter;
    qsizetype m_taken = 0;
};

} // namespace

class TestRylutilsGenerateRespond : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void rulesAnswerAsWritten_data();
    void rulesAnswerAsWritten();
    void delaysWithinMeasuredBounds();
    void sharesHoldOverAThousandRequests();
    void badRules_data();
    void badRules();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool startResponder(ToolProcess &responder, const QByteArray &rules, const QStringList &options = {})
    {
        const QString rulesPath = path(QStringLiteral("rules"));
        return writeFile(rulesPath, rules)
            && responder.start(QStringList {QStringLiteral("respond"), rulesPath, QStringLiteral("--link"), path(QStringLiteral("link"))} + options)
            && responder.waitForLines(1);
    }
    QTemporaryDir m_dir;
};

void TestRylutilsGenerateRespond::rulesAnswerAsWritten_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // a hex pattern of the reply's payload, x any nibble; "-": none
    QTest::addColumn<int>("replyId");
    QTest::newRow("identifier alone: any payload") << sfm(0x100, "\xab\xcd") << QByteArray("1122") << 0x200;
    QTest::newRow("payload pattern, random nibbles in the reply")
        << sfm(0x101, "\x11\x55") << QByteArray("xx33") << 0x201;
    QTest::newRow("pattern mismatch: the next rule") << sfm(0x101, "\x12\x55") << QByteArray("") << 0x202;
    QTest::newRow("pattern of another length: the next rule") << sfm(0x101, "\x11") << QByteArray("") << 0x202;
    QTest::newRow("remote request") << sfm(0x102, {}, true) << QByteArray("R") << 0x203;
    QTest::newRow("data where a remote request is asked: none") << sfm(0x102, "\x00") << QByteArray("-") << 0;
    QTest::newRow("no rule: none") << sfm(0x7ff, {}) << QByteArray("-") << 0;
}

void TestRylutilsGenerateRespond::rulesAnswerAsWritten()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(int, replyId);
    ToolProcess responder;
    QVERIFY(startResponder(responder,
        "# request  reply     options\n"
        "100        200#1122\n"
        "101#11xx   201#xx33\n"
        "\n"
        "101        202#\n"
        "102#R      203#R\n"
        "1ff        2ff#\n"));
    Host host(path(QStringLiteral("link")));
    QVERIFY(host.isOpen());
    // The request, then a sentinel that is always answered: the first reply shows whether the
    // request had one.
    QVERIFY(host.write(request + sfm(0x1ff, {})));
    const RylUtils::SfmDecodeResult first = RylUtils::decodeSfmTelegram(host.nextTelegram());
    QVERIFY(first.ok());
    if (reply == "-") {
        QCOMPARE(first.message().id(), 0x2ffU);
    } else {
        QCOMPARE(first.message().id(), unsigned(replyId));
        QCOMPARE(first.message().rtr(), reply == "R");
        const QByteArray payload = first.message().payload().toHex();
        QCOMPARE(payload.size(), reply == "R" ? 0 : reply.size());
        for (qsizetype i = 0; i < payload.size(); ++i) {
            if (reply[i] != 'x')
                QCOMPARE(payload[i], reply[i]);
        }
        QCOMPARE(RylUtils::decodeSfmTelegram(host.nextTelegram()).message().id(), 0x2ffU);
    }
    responder.signal(SIGINT);
    QVERIFY(responder.waitForExit());
    QCOMPARE(responder.process.exitCode(), 0);
}

// The bounds come from the test's own round trips through a rule without delay: a delayed reply
// comes no sooner than its delay after the request was written, and no later than the delay plus
// the slowest round trip without one and 20 ms for a busy machine (far less than the 100 ms of a
// late reply's default, which a delay taken wrongly would give).
void TestRylutilsGenerateRespond::delaysWithinMeasuredBounds()
{
    ToolProcess responder;
    QVERIFY(startResponder(responder,
        "110 210#\n"
        "111 211# delay=15\n"
        "112 212# late=100%:40\n"));
    Host host(path(QStringLiteral("link")));
    QVERIFY(host.isOpen());
    // From before the write: the responder cannot have read the request any sooner.
    const auto roundTrip = [&host](unsigned int id) -> qint64 {
        QElapsedTimer clock;
        clock.start();
        if (!host.write(sfm(id, {})) || host.nextTelegram().isEmpty())
            return -1;
        return clock.nsecsElapsed();
    };
    qint64 slowest = 0;
    for (int i = 0; i < 20; ++i) {
        const qint64 ns = roundTrip(0x110);
        QVERIFY(ns > 0);
        slowest = std::max(slowest, ns);
    }
    constexpr qint64 SLACK_NS = 20000000;
    for (const auto &[id, delayNs] : {std::pair {0x111U, qint64(15000000)}, std::pair {0x112U, qint64(40000000)}}) {
        for (int i = 0; i < 10; ++i) {
            const qint64 ns = roundTrip(id);
            QVERIFY2(ns >= delayNs && ns <= delayNs + slowest + SLACK_NS,
                qPrintable(QStringLiteral("%1: %2 ns, slowest without delay %3 ns").arg(id, 0, 16).arg(ns).arg(slowest)));
        }
    }
    responder.signal(SIGINT);
    QVERIFY(responder.waitForExit());
}

// 1,000 requests to one rule, then a request whose reply comes after all of theirs: the host
// counts replies, spoiled replies (rejected by its decoder), replies with the wrong identifier and
// the missing ones. Each count equals the responder's own,
// stays within 4.5 standard deviations of its share, and the recording holds both directions
// with each request's outcome.
void TestRylutilsGenerateRespond::sharesHoldOverAThousandRequests()
{
    constexpr int REQUESTS = 1000;
    const QString recordPath = path(QStringLiteral("respond.pcapng"));
    ToolProcess responder;
    QVERIFY(startResponder(responder,
        "120 220#aa no-reply=20% spoil=15%:checksum wrong-id=10%:221 late=5%:2\n"
        "1ff 2ff# delay=50\n",
        QStringList {QStringLiteral("--count"), QString::number(REQUESTS + 1), QStringLiteral("--json"),
            QStringLiteral("--record"), recordPath, QStringLiteral("--seed"), QStringLiteral("5")}));
    Host host(path(QStringLiteral("link")));
    QVERIFY(host.isOpen());
    const QByteArray request = sfm(0x120, "\x01");
    for (int i = 0; i < REQUESTS; ++i) {
        QVERIFY(host.write(request));
        host.readAvailable();
    }
    QVERIFY(host.write(sfm(0x1ff, {})));
    if (!host.waitForTelegramOf(0x2ff)) {
        responder.signal(SIGINT);
        responder.waitForExit();
        QFAIL((responder.out + responder.err + " segments: " + QByteArray::number(host.segments.size())).constData());
    }
    QVERIFY(responder.waitForExit());
    QCOMPARE(responder.process.exitCode(), 0);
    QCOMPARE(RylUtils::decodeSfmTelegram(host.segments.takeLast().telegram).message().id(), 0x2ffU);
    qint64 replies = 0;
    qint64 wrongId = 0;
    qint64 spoiled = 0;
    for (const auto &segment : std::as_const(host.segments)) {
        QVERIFY(segment.isTelegram());
        const RylUtils::SfmDecodeResult decoded = RylUtils::decodeSfmTelegram(segment.telegram);
        if (!decoded.ok()) {
            QCOMPARE(decoded.error(), RylUtils::TelegramError::Checksum);
            ++spoiled;
        } else if (decoded.message().id() == 0x221) {
            ++wrongId;
        } else {
            QCOMPARE(decoded.message().id(), 0x220U);
            ++replies;
        }
    }
    const qint64 none = REQUESTS - replies - wrongId - spoiled;
    const QJsonObject outcomes = QJsonDocument::fromJson(responder.out.split('\n').value(1))
                                     .object()
                                     .value(QStringLiteral("outcomes"))
                                     .toObject();
    QCOMPARE(outcomes.value(QStringLiteral("reply")).toInteger() + outcomes.value(QStringLiteral("late")).toInteger(),
        replies + 1);
    QCOMPARE(outcomes.value(QStringLiteral("spoiled")).toInteger(), spoiled);
    QCOMPARE(outcomes.value(QStringLiteral("wrong-id")).toInteger(), wrongId);
    QCOMPARE(outcomes.value(QStringLiteral("no-reply")).toInteger(), none);
    for (const auto &[count, share] : {std::pair {none, 0.20}, std::pair {spoiled, 0.15}, std::pair {wrongId, 0.10},
             std::pair {replies, 0.55}}) {
        const double expected = REQUESTS * share;
        const double bound = 4.5 * std::sqrt(REQUESTS * share * (1 - share));
        QVERIFY2(std::abs(double(count) - expected) <= bound,
            qPrintable(QStringLiteral("%1 where %2 +- %3").arg(count).arg(expected).arg(bound)));
    }

    QFile file(recordPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    RylUtils::PcapngReader reader(&file);
    RylUtils::PcapngPacket packet;
    qint64 inbound = 0;
    qint64 outbound = 0;
    qint64 unanswered = 0;
    qint64 faultComments = 0;
    while (reader.readPacket(packet)) {
        const QStringList comments = reader.packetComments();
        if (packet.direction == RylUtils::PcapngPacket::Inbound) {
            ++inbound;
            QCOMPARE(comments.size(), 1);
            QVERIFY(comments[0].startsWith(QLatin1String("request ")));
            QVERIFY(comments[0].endsWith(inbound <= REQUESTS ? QLatin1String("(rule of line 1)") : QLatin1String("(rule of line 2)")));
            unanswered += comments[0].startsWith(QLatin1String("request no-reply")) ? 1 : 0;
        } else {
            QCOMPARE(packet.direction, RylUtils::PcapngPacket::Outbound);
            ++outbound;
            faultComments += comments.size();
        }
    }
    QVERIFY(!reader.hasError());
    QCOMPARE(inbound, REQUESTS + 1);
    QCOMPARE(outbound, REQUESTS - none + 1);
    QCOMPARE(unanswered, none);
    QCOMPARE(faultComments, spoiled);
}

void TestRylutilsGenerateRespond::badRules_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << QByteArray("# nothing\n") << "rules:no rules";
    QTest::newRow("no reply") << QByteArray("100\n") << "rules:1: a rule is REQUEST REPLY";
    QTest::newRow("reply without payload") << QByteArray("\n100 200\n") << "rules:2: the reply '200' needs";
    QTest::newRow("identifier beyond 7fff") << QByteArray("8000 200#\n") << "is not hex from 0 to 7fff";
    QTest::newRow("unknown option") << QByteArray("100 200# sometimes=1\n") << "'sometimes=1' is none of";
    QTest::newRow("shares above 1") << QByteArray("100 200# no-reply=60% spoil=50%\n") << "add up to more than 1";
    QTest::newRow("unknown fault kind") << QByteArray("100 200# spoil=1%:bogus\n") << "unknown fault kind 'bogus'";
}

void TestRylutilsGenerateRespond::badRules()
{
    QFETCH(QByteArray, rules);
    QFETCH(QString, message);
    const QString rulesPath = path(QStringLiteral("rules"));
    QVERIFY(writeFile(rulesPath, rules));
    const Run result = run(tool(), {QStringLiteral("respond"), rulesPath, QStringLiteral("--link"), path(QStringLiteral("bad.link"))});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY(!QFile::exists(path(QStringLiteral("bad.link"))));
}

QTEST_GUILESS_MAIN(TestRylutilsGenerateRespond)
#include "tst_rylutils_generate_respond.moc"
