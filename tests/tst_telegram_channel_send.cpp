// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Sending SFM messages and ESC payloads, and the devices that refuse them.
#include "telegram_channel_test_support.h"

using namespace channel_test;

// Runs telegrams through the channel's two send calls and checks three outcomes together: the
// returned bool, the send error text and the bytes that reached the device. A table drives single
// sends into a buffer, a socket pair carries a longer run between two channels and one reply back,
// and the last slot goes through devices that are closed, read-only or full. Devices are declared
// before the channels that use them, so the channels are destroyed first.
class TestTelegramChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sends_data();
    void sends();
    void sendsOverASocket();
    void refusesADeviceThatCannotTakeATelegram();
};

void TestTelegramChannel::sends_data()
{
    QTest::addColumn<TelegramChannel::Protocol>("protocol");
    QTest::addColumn<uint>("id");
    QTest::addColumn<bool>("rtr");
    QTest::addColumn<qsizetype>("payloadSize");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("sfm, empty") << TelegramChannel::Sfm << 0U << false << qsizetype(0) << true;
    QTest::newRow("sfm, id 0x7fff, 255 bytes") << TelegramChannel::Sfm << 0x7FFFU << true << qsizetype(255) << true;
    // Bit 15 of the SFM header carries the rtr flag on the wire, so 0x7FFF is the largest id that
    // fits and 0x8000 must be refused rather than be taken for the flag.
    QTest::newRow("sfm, id 0x8000") << TelegramChannel::Sfm << 0x8000U << false << qsizetype(1) << false;
    QTest::newRow("sfm, id 0xffffffff") << TelegramChannel::Sfm << 0xFFFFFFFFU << false << qsizetype(1) << false;
    // The SFM length field is one byte, so 255 is the last payload size that fits. An ESC telegram
    // has no such field, which is why 65536 bytes pass below.
    QTest::newRow("sfm, 256 bytes") << TelegramChannel::Sfm << 1U << false << qsizetype(256) << false;
    QTest::newRow("esc, empty") << TelegramChannel::Esc << 0U << false << qsizetype(0) << true;
    QTest::newRow("esc, one byte") << TelegramChannel::Esc << 0U << false << qsizetype(1) << true;
    QTest::newRow("esc, 64 KiB") << TelegramChannel::Esc << 0U << false << qsizetype(65536) << true;
}

void TestTelegramChannel::sends()
{
    QFETCH(TelegramChannel::Protocol, protocol);
    QFETCH(uint, id);
    QFETCH(bool, rtr);
    QFETCH(qsizetype, payloadSize);
    QFETCH(bool, accepted);

    QByteArray payload(payloadSize, Qt::Uninitialized);
    // 7 shares no factor with 256, so 256 bytes in a row hold each value once; the 65536-byte row
    // goes through that cycle 256 times.
    for (qsizetype i = 0; i < payloadSize; ++i)
        payload[i] = static_cast<char>(i * 7); // every byte value, masked ones included
    SfmMessage message;
    message.setId(id);
    message.setRtr(rtr);
    message.setPayload(payload);

    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    TelegramChannel channel(&buffer, protocol);
    const bool sent = protocol == TelegramChannel::Sfm ? channel.sendSfm(message) : channel.sendEsc(payload);
    QCOMPARE(sent, accepted);
    QCOMPARE(channel.sendErrorString().isEmpty(), accepted);
    const QByteArray telegram = protocol == TelegramChannel::Sfm ? RylUtils::byteStreamFromSfmMessage(message)
                                                                 : RylUtils::byteStreamFromEscMessage(payload);
    // A refused message must leave the buffer empty, so the limits have to be checked before the
    // first byte is written.
    QCOMPARE(buffer.data(), accepted ? telegram : QByteArray());
}

void TestTelegramChannel::sendsOverASocket()
{
    // Both ends talk through channels: what one sends, the other receives.
    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel near(pair.writer);
    TelegramChannel far(pair.reader);
    Recorder farRecorder(&far);
    Recorder nearRecorder(&near);

    QRandomGenerator random(11);
    QByteArrayList expected;
    QByteArray written;
    for (int i = 0; i < 50; ++i) {
        const SfmMessage message = randomMessage(random, 255);
        QVERIFY(near.sendSfm(message));
        const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
        // The size of written before this telegram is added is the telegram's offset in the
        // stream; appending first would shift each expected event by one telegram.
        expected.append(describeSfm(message, written.size(), telegram));
        written += telegram;
    }
    QTRY_COMPARE_WITH_TIMEOUT(farRecorder.events.size(), expected.size(), TIMEOUT);
    QCOMPARE(farRecorder.events, expected);
    QCOMPARE(farRecorder.raw, written);

    SfmMessage reply;
    reply.setId(0x7FFF);
    reply.setRtr(true);
    QVERIFY(far.sendSfm(reply));
    QTRY_COMPARE_WITH_TIMEOUT(nearRecorder.events.size(), 1, TIMEOUT);
    // The reply is the first telegram in the opposite direction, so its offset is 0 however much
    // near has sent.
    QCOMPARE(nearRecorder.events.constFirst(), describeSfm(reply, 0, RylUtils::byteStreamFromSfmMessage(reply)));
}

void TestTelegramChannel::refusesADeviceThatCannotTakeATelegram()
{
    const SfmMessage message = sfmMessage(1, "x");

    QBuffer buffer;
    TelegramChannel channel(&buffer);
    QVERIFY(!channel.sendSfm(message)); // never opened
    QVERIFY(!channel.sendEsc("x"));
    QCOMPARE(channel.sendErrorString(), QStringLiteral("device not open for writing"));
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVERIFY(!channel.sendSfm(message)); // not writable
    QVERIFY(!channel.sendEsc("x"));
    QCOMPARE(channel.sendErrorString(), QStringLiteral("device not open for writing"));
    buffer.close();
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    buffer.close();
    QVERIFY(!channel.sendSfm(message)); // closed again
    QVERIFY(!channel.sendEsc("x"));
    // Checked after six refused sends, so none of them may have stored even a start byte.
    QVERIFY(buffer.data().isEmpty());

    // A closed socket.
    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel socketChannel(pair.writer);
    // This channel was built on an open socket that then closes under it, while the buffer above
    // was still closed when its channel was made.
    pair.writer->close();
    QVERIFY(!socketChannel.sendSfm(message));
    QVERIFY(!socketChannel.sendEsc("x"));

    // A device that refuses the bytes: a full disk.
    QFile full(QStringLiteral("/dev/full"));
    // Without Unbuffered, QFile would take the bytes into its own buffer and report success, and
    // the failure would show only at a flush. Where the file cannot be opened, QSKIP ends the slot
    // after the checks above have run.
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        QSKIP("no /dev/full");
    TelegramChannel fullChannel(&full);
    QVERIFY(!fullChannel.sendSfm(message));
    QVERIFY(!fullChannel.sendEsc("x"));
    QVERIFY2(fullChannel.sendErrorString().contains(QStringLiteral("No space left")),
        qPrintable(fullChannel.sendErrorString())); // the device's own text
    fullChannel.finish(); // nothing to read from a write-only device
    QVERIFY(fullChannel.isFinished());
    QCOMPARE(fullChannel.counters().bytesRead, 0);
}

QTEST_GUILESS_MAIN(TestTelegramChannel)
#include "tst_telegram_channel_send.moc"
