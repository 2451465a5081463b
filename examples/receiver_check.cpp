// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Tests a receiver against generated traffic: a TelegramChannel reads what `rylutils generate`
// wrote, and what it reports is held against the generator's labels, fault by fault.
//
//   rylutils generate --output traffic.bin --gap 0 --count 2000 --fault checksum:2% \
//       --fault cut:2% --fault noise:2% --labels faults.jsonl --json
//   receiver_check traffic.bin faults.jsonl
//
// Each label names a fault's kind, its stream offset and what a correct receiver reports there:
// "error: TEXT" (a rejected telegram), a discarded range's reason ("outside-frame",
// "interrupted", "too-long") or "telegram" (it decodes: a sliced telegram). Exit status 0 when
// every report of the channel is a labelled one and every label was reported as it says, 1
// otherwise, 2 for bad usage.
#include <RylUtilsCore/telegram_channel.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QTimer>

#include <cstdio>

namespace {

QString reasonName(RylUtils::TelegramSplitter::Segment::Kind reason)
{
    switch (reason) {
    case RylUtils::TelegramSplitter::Segment::OutsideFrame: return QStringLiteral("outside-frame");
    case RylUtils::TelegramSplitter::Segment::Interrupted: return QStringLiteral("interrupted");
    case RylUtils::TelegramSplitter::Segment::TooLong: return QStringLiteral("too-long");
    case RylUtils::TelegramSplitter::Segment::Incomplete: return QStringLiteral("incomplete");
    case RylUtils::TelegramSplitter::Segment::Telegram: break;
    }
    return QStringLiteral("telegram");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: receiver_check CAPTURE LABELS\n");
        return 2;
    }
    QFile capture(arguments[1]);
    QFile labelsFile(arguments[2]);
    if (!capture.open(QIODevice::ReadOnly) || !labelsFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "receiver_check: cannot read %s\n",
            qPrintable(capture.isOpen() ? arguments[2] : arguments[1]));
        return 2;
    }
    struct Label
    {
        QString kind;
        QString expected;
    };
    QMap<qint64, Label> labels; // by stream offset
    for (const QByteArray &line : labelsFile.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (!object.isEmpty())
            labels.insert(object.value(QStringLiteral("offset")).toInteger(),
                {object.value(QStringLiteral("fault")).toString(), object.value(QStringLiteral("expected")).toString()});
    }

    // What the channel reports, by offset: everything but a decoded telegram, and decoded ones
    // where a label expects one.
    QMap<qint64, QString> reports;
    RylUtils::TelegramChannel channel(&capture);
    QObject::connect(&channel, &RylUtils::TelegramChannel::telegramRejected,
        [&](const QByteArray &, const QString &error, qint64 offset) { reports.insert(offset, QStringLiteral("error: ") + error); });
    QObject::connect(&channel, &RylUtils::TelegramChannel::bytesDiscarded,
        [&](qint64 offset, qint64, RylUtils::TelegramSplitter::Segment::Kind reason) {
            reports.insert(offset, reasonName(reason));
        });
    QObject::connect(&channel, &RylUtils::TelegramChannel::sfmMessageReceived,
        [&](const RylUtils::SfmMessage &, qint64 offset, const QByteArray &) {
            if (labels.contains(offset))
                reports.insert(offset, QStringLiteral("telegram"));
        });
    QObject::connect(&channel, &RylUtils::TelegramChannel::finished, &app, &QCoreApplication::quit);
    // A file's end is not the end of the stream (more may be written): end it once it is read.
    QTimer::singleShot(0, &channel, &RylUtils::TelegramChannel::finish);
    app.exec();

    QMap<QString, int> agreed; // by kind
    int mismatches = 0;
    for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
        if (reports.value(it.key()) == it->expected) {
            ++agreed[it->kind];
            continue;
        }
        ++mismatches;
        std::printf("offset %lld: fault %s, expected %s, reported %s\n", static_cast<long long>(it.key()),
            qPrintable(it->kind), qPrintable(it->expected),
            qPrintable(reports.value(it.key(), QStringLiteral("nothing"))));
    }
    for (auto it = reports.cbegin(); it != reports.cend(); ++it) {
        if (!labels.contains(it.key())) {
            ++mismatches;
            std::printf("offset %lld: %s reported, no fault there\n", static_cast<long long>(it.key()),
                qPrintable(it.value()));
        }
    }
    for (auto it = agreed.cbegin(); it != agreed.cend(); ++it)
        std::printf("%s: %d faults reported as labelled\n", qPrintable(it.key()), it.value());
    const RylUtils::TelegramChannel::Counters counters = channel.counters();
    std::printf("%lld telegrams, %lld decoded, %lld rejected, %lld bytes discarded; %d mismatches\n",
        static_cast<long long>(counters.telegrams), static_cast<long long>(counters.decoded),
        static_cast<long long>(counters.failed), static_cast<long long>(counters.discardedBytes), mismatches);
    return mismatches == 0 ? 0 : 1;
}
