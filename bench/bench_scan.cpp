// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils scan: the tool's own scan() run in this process over a capture file (in the page
// cache), its output on /dev/null, as --summary, text and --json, against the library's
// TelegramSplitter and decodeSfmTelegram() (the decoder that TelegramChannel uses) alone over the
// same bytes in memory, fed in the tool's 64 KiB pieces. Two captures: the tool's random one
// (make_capture random: valid telegrams of all sizes, damaged ones, noise) and one of valid
// telegrams only, where every telegram is a line.
#include "bench_support.h"

#include "engine/capture_generator.h"
#include "commands/commands.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryFile>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using RylUtils::TelegramSplitter;

constexpr qsizetype CAPTURE_BYTES = 16 << 20;
constexpr qsizetype PIECE = 1 << 16; // what the tool reads at once

struct Capture
{
    QByteArray bytes;
    std::unique_ptr<QTemporaryFile> file; // the same bytes, for the tool to read
    qint64 telegrams = 0; // segments that are telegrams
    qint64 decoded = 0; // telegrams that decode
};

QByteArray makeBytes(const std::string &kind)
{
    QByteArray bytes;
    if (kind == "random") {
        RylUtilsTools::RandomCapture(rylbench::SEED).appendTo(bytes, CAPTURE_BYTES);
        return bytes;
    }
    // Valid telegrams only, with the random capture's payload sizes: mostly 0 to 32 bytes, one
    // in eight up to 255.
    std::mt19937_64 random(rylbench::SEED);
    QByteArray payload;
    while (bytes.size() < CAPTURE_BYTES) {
        payload.resize(static_cast<qsizetype>(random() % 8 == 0 ? random() % 256 : random() % 33));
        for (char &byte : payload)
            byte = static_cast<char>(random());
        RylUtils::SfmMessage message;
        message.setId(static_cast<unsigned int>(random() % 0x8000));
        message.setRtr(random() % 10 == 0);
        message.setPayload(payload);
        bytes += RylUtils::byteStreamFromSfmMessage(message);
    }
    return bytes;
}

// The splitter and the decoder alone: what an application would write by hand. Returns the
// number of telegrams that decode, and the number of telegrams in @p telegrams.
qint64 splitAndDecode(TelegramSplitter &splitter, const QByteArray &bytes, qint64 *telegrams = nullptr)
{
    qint64 decoded = 0;
    qint64 seen = 0;
    const auto take = [&](const QList<TelegramSplitter::Segment> &segments) {
        for (const TelegramSplitter::Segment &segment : segments) {
            if (!segment.isTelegram())
                continue;
            ++seen;
            const RylUtils::SfmDecodeResult result = RylUtils::decodeSfmTelegram(segment.telegram);
            benchmark::DoNotOptimize(result);
            decoded += result.ok() ? 1 : 0;
        }
    };
    for (qsizetype from = 0; from < bytes.size(); from += PIECE)
        take(splitter.feed(QByteArrayView(bytes).sliced(from, std::min(PIECE, bytes.size() - from))));
    take(splitter.finish());
    if (telegrams)
        *telegrams = seen;
    return decoded;
}

const Capture &captureFor(const std::string &kind)
{
    static std::map<std::string, Capture> captures;
    Capture &capture = captures[kind];
    if (capture.file)
        return capture;
    capture.bytes = makeBytes(kind);
    capture.file = std::make_unique<QTemporaryFile>();
    if (!capture.file->open() || capture.file->write(capture.bytes) != capture.bytes.size() || !capture.file->flush())
        std::fprintf(stderr, "bench_scan: cannot write the capture to %s\n", qPrintable(capture.file->fileName()));
    TelegramSplitter splitter;
    capture.decoded = splitAndDecode(splitter, capture.bytes, &capture.telegrams);
    return capture;
}

// Standard output on /dev/null while it lives (or on @p fd), as the tool's is in the figures.
class RedirectedOutput
{
public:
    explicit RedirectedOutput(int fd = -1)
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        const int target = fd >= 0 ? fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(target, STDOUT_FILENO);
        if (fd < 0)
            ::close(target);
    }
    ~RedirectedOutput()
    {
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }
    RedirectedOutput(const RedirectedOutput &) = delete;
    RedirectedOutput &operator=(const RedirectedOutput &) = delete;

private:
    int m_saved = -1;
};

// The summary line that the tool must print for @p capture.
bool summaryIsRight(const Capture &capture)
{
    QTemporaryFile out;
    if (!out.open())
        return false;
    {
        const RedirectedOutput redirected(out.handle());
        RylUtilsTools::scan({QStringLiteral("--summary"), capture.file->fileName()});
    }
    QFile reader(out.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return false;
    const QByteArray expected = QByteArray::number(capture.bytes.size()) + " bytes, "
        + QByteArray::number(capture.telegrams) + " telegrams, " + QByteArray::number(capture.decoded) + " decoded, "
        + QByteArray::number(capture.telegrams - capture.decoded) + " failed, ";
    return reader.readAll().startsWith("summary: " + expected);
}

void splitterAndDecoder(benchmark::State &state, const std::string &kind)
{
    const Capture &capture = captureFor(kind);
    TelegramSplitter splitter;
    for (auto _ : state)
        benchmark::DoNotOptimize(splitAndDecode(splitter, capture.bytes));
    state.SetBytesProcessed(state.iterations() * capture.bytes.size());
}

void scan(benchmark::State &state, const std::string &name, const std::string &kind, const QStringList &options)
{
    const Capture &capture = captureFor(kind);
    if (!rylbench::checkOnce(
            state, name, [&] { return summaryIsRight(capture); }, "wrong summary"))
        return;
    const QStringList arguments = options + QStringList {capture.file->fileName()};
    const RedirectedOutput redirected;
    for (auto _ : state)
        benchmark::DoNotOptimize(RylUtilsTools::scan(arguments));
    state.SetBytesProcessed(state.iterations() * capture.bytes.size());
}

const bool registered = [] {
    for (const std::string kind : {"random", "valid"}) {
        const std::string base = "scan/" + kind + "/";
        const std::string reference = base + "splitter_and_decoder";
        benchmark::RegisterBenchmark(reference.c_str(), [kind](benchmark::State &state) {
            splitterAndDecoder(state, kind);
        })->Unit(benchmark::kMillisecond);
        const std::pair<const char *, QStringList> modes[]
            = {{"summary", {QStringLiteral("--summary")}}, {"text", {}}, {"json", {QStringLiteral("--json")}}};
        for (const auto &[mode, options] : modes) {
            const std::string name = base + mode;
            benchmark::RegisterBenchmark(name.c_str(), [name, kind, options = options](benchmark::State &state) {
                scan(state, name, kind, options);
            })->Unit(benchmark::kMillisecond);
        }
        rylbench::addRatio(base + "summary", reference, rylbench::Target::AtMostTimes, 1.5,
            "scan --summary against the splitter and decoder alone");
        rylbench::addRatio(base + "text", base + "summary", rylbench::Target::AtMostTimes, 2, "text against --summary");
        rylbench::addRatio(base + "json", base + "text", rylbench::Target::AtMostTimes, 1.25, "--json against text");
    }
    return true;
}();

} // namespace
