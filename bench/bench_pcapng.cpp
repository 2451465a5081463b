// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// PcapngWriter: the cost of recording a line. A TelegramChannel reads a stream of SFM telegrams
// (8- and 255-byte payloads) from a QBuffer, once with one connected slot (the channel alone, as
// in bench_channel.cpp) and once with that slot also writing each telegram to a pcapng recording
// in a QBuffer; the target is at most 1.2x the channel alone. Also the writer alone, against its
// floor (one QBuffer write of each block's size), and the reader alone, per packet.
#include "bench_support.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_channel.h>

#include <QtCore/QBuffer>

#include <algorithm>

#include <string>

namespace {

using rylbench::SfmStream;
using rylbench::sfmStream;
using RylUtils::PcapngPacket;
using RylUtils::PcapngReader;
using RylUtils::PcapngWriter;
using RylUtils::SfmMessage;
using RylUtils::TelegramChannel;

constexpr qint64 START_NS = 1700000000000000000;

// A recording in a buffer that is rewound before each pass, so that it does not grow.
struct Recorder
{
    Recorder()
        : writer(&buffer, QStringLiteral("rylutils_bench"))
    {
        buffer.open(QIODevice::WriteOnly);
        if (writer.addInterface({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("115200 8N1"), 252}) < 0)
            qFatal("bench_pcapng: %s", qPrintable(writer.errorString()));
        headers = buffer.pos();
        packet.direction = PcapngPacket::Inbound;
        packet.timeKnown = true;
    }

    void record(const QByteArray &telegram)
    {
        packet.time = time;
        time += 1000;
        if (!writer.writePacket(packet, telegram))
            qFatal("bench_pcapng: %s", qPrintable(writer.errorString()));
    }

    // Back to the first packet: the section header and the interface stay.
    void rewind() { buffer.seek(headers); }

    QBuffer buffer;
    PcapngWriter writer;
    PcapngPacket packet;
    qint64 headers = 0;
    qint64 time = START_NS;
};

// The channel on a buffer holding the stream; with a recorder, the slot also records.
struct ChannelRun
{
    ChannelRun(const QByteArray &bytes, Recorder *to)
        : run(bytes)
        , recorder(to)
    {
        QObject::connect(&run.channel, &TelegramChannel::sfmMessageReceived, &run.channel,
            [this](const SfmMessage &message, qint64, const QByteArray &telegram) {
                run.idSum += message.id();
                if (recorder)
                    recorder->record(telegram);
            });
    }

    unsigned long long readOnce()
    {
        if (recorder)
            recorder->rewind();
        return run.readOnce();
    }

    rylbench::BufferedChannel run;
    Recorder *recorder;
};

// The channel reading the stream, alone or (with @p record) also writing each telegram to a
// recording.
void channel(benchmark::State &state, const std::string &name, qsizetype payloadSize, bool record)
{
    const SfmStream &stream = sfmStream(payloadSize);
    Recorder recorder;
    ChannelRun run(stream.bytes, record ? &recorder : nullptr);
    const auto recorded = [&] {
        if (recorder.writer.hasError())
            return false;
        // The recording holds the stream's telegrams, in order.
        QBuffer in;
        in.setData(recorder.buffer.data().first(recorder.buffer.pos()));
        in.open(QIODevice::ReadOnly);
        PcapngReader reader(&in);
        PcapngPacket packet;
        qsizetype i = 0;
        while (reader.readPacket(packet)) {
            if (i >= stream.telegrams.size() || packet.data != stream.telegrams[i])
                return false;
            ++i;
        }
        return i == stream.telegrams.size() && !reader.hasError();
    };
    const auto check = [&] { return run.readOnce() == stream.idSum && (!record || recorded()); };
    if (!rylbench::checkOnce(state, name, check, record ? "wrong recording" : "wrong messages"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(run.readOnce());
    state.SetItemsProcessed(state.iterations() * stream.telegrams.size());
}

void writerAlone(benchmark::State &state, qsizetype payloadSize)
{
    const SfmStream &stream = sfmStream(payloadSize);
    Recorder recorder;
    for (auto _ : state) {
        recorder.rewind();
        for (const QByteArray &telegram : stream.telegrams)
            recorder.record(telegram);
    }
    if (recorder.writer.hasError())
        state.SkipWithError("write failed");
    state.SetItemsProcessed(state.iterations() * stream.telegrams.size());
}

// The floor of the writer: one write() to the same QBuffer of as many bytes as each packet's block
// (header, tags, data, padding, epb_flags, end), with nothing built.
void writeFloor(benchmark::State &state, qsizetype payloadSize)
{
    const SfmStream &stream = sfmStream(payloadSize);
    QList<qsizetype> sizes;
    qsizetype largest = 0;
    for (const QByteArray &telegram : stream.telegrams) {
        sizes.append(28 + ((36 + telegram.size() + 3) & ~qsizetype(3)) + 8 + 4 + 4);
        largest = std::max(largest, sizes.back());
    }
    const QByteArray source(largest, '\x5a');
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    for (auto _ : state) {
        buffer.seek(0);
        for (const qsizetype size : sizes)
            buffer.write(source.constData(), size);
    }
    state.SetItemsProcessed(state.iterations() * stream.telegrams.size());
}

void readerAlone(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    const SfmStream &stream = sfmStream(payloadSize);
    Recorder recorder;
    for (const QByteArray &telegram : stream.telegrams)
        recorder.record(telegram);
    const QByteArray file = recorder.buffer.data();
    const auto readAll = [&file] {
        QBuffer in;
        in.setData(file);
        in.open(QIODevice::ReadOnly);
        PcapngReader reader(&in);
        PcapngPacket packet;
        qsizetype count = 0;
        while (reader.readPacket(packet))
            ++count;
        return reader.hasError() ? -1 : count;
    };
    if (!rylbench::checkOnce(
            state, name, [&] { return readAll() == stream.telegrams.size(); }, "wrong packets"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(readAll());
    state.SetItemsProcessed(state.iterations() * stream.telegrams.size());
}

const bool registered = [] {
    for (const qsizetype size : {qsizetype(8), qsizetype(255)}) {
        const std::string base = "pcapng/sfm_record/" + std::to_string(size);
        const std::string reference = base + "/channel";
        const std::string subject = base + "/channel_and_writer";
        const std::string writer = "pcapng/write/" + std::to_string(size);
        const std::string reader = "pcapng/read/" + std::to_string(size);
        const std::string floor = "pcapng/write/" + std::to_string(size) + "/floor";
        const double telegrams = static_cast<double>(sfmStream(size).telegrams.size());
        // Each benchmark with its time per telegram or per packet.
        const auto add = [telegrams](const std::string &name, const char *item, auto run) {
            benchmark::RegisterBenchmark(name.c_str(), [name, run](benchmark::State &state) {
                run(state, name);
            })->Unit(benchmark::kMicrosecond);
            rylbench::addPerItem(name, telegrams, item);
        };
        add(reference, "telegram", [size](benchmark::State &state, const std::string &name) {
            channel(state, name, size, false);
        });
        add(subject, "telegram", [size](benchmark::State &state, const std::string &name) {
            channel(state, name, size, true);
        });
        add(writer, "packet", [size](benchmark::State &state, const std::string &) { writerAlone(state, size); });
        add(floor, "packet", [size](benchmark::State &state, const std::string &) { writeFloor(state, size); });
        add(reader, "packet", [size](benchmark::State &state, const std::string &name) {
            readerAlone(state, name, size);
        });
        rylbench::addRatio(subject, reference, rylbench::Target::AtMostTimes, 1.2,
            "recording each telegram to pcapng, against the channel alone");
    }
    return true;
}();

} // namespace
