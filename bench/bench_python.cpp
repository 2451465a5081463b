// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The Python module against the library, in one process: Debian's python3 embedded, the module
// imported from the build tree. TelegramStream over a 48 MiB capture of SFM telegrams with 8-byte
// payloads, fed in 64 KiB pieces, every value taken and its identifier read (in Python: one
// Telegram object per value); and the SFM codec on 8-byte payloads, one call per telegram, over a
// pool of distinct inputs.
#include "bench_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_stream.h>

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <memory>
#include <random>

namespace py = pybind11;

namespace {

// Registers pairs of benchmarks during static initialization, a library side and a Python side
// over the same inputs, with table rows that set their times against each other. The stream pair
// reads one shared capture and must reproduce its identifier sum before it is timed. The codec
// pairs walk the telegram pool once per iteration. The interpreter and its copies of the inputs
// are made on the first call to python(), so input conversion stays outside the timing loops.
constexpr qsizetype CAPTURE_SIZE = 48 * 1024 * 1024;
constexpr qsizetype PIECE = 64 * 1024;

struct Capture
{
    QByteArray bytes;
    qint64 telegrams = 0;
    // What a reader of the whole capture must come to; both stream benchmarks compare their result
    // with it.
    unsigned long long idSum = 0;
};

const Capture &capture()
{
    static const Capture made = [] {
        const rylbench::SfmStream &small = rylbench::sfmStream(8);
        Capture c;
        c.bytes.reserve(CAPTURE_SIZE + small.bytes.size());
        // Appends whole copies of the pool, so the capture ends with a complete telegram and may
        // pass CAPTURE_SIZE by less than one copy; the reserve above leaves room for that. Count
        // and sum grow with each copy and so stay in step with the bytes.
        while (c.bytes.size() < CAPTURE_SIZE) {
            c.bytes += small.bytes;
            c.telegrams += small.telegrams.size();
            c.idSum += small.idSum;
        }
        return c;
    }();
    return made;
}

// The interpreter with the module imported, and the Python side of each benchmark.
struct Python
{
    Python()
    {
        // Position 0 puts the build tree ahead of any installed rylutils. This has to come before
        // the import below.
        py::module_::import("sys").attr("path").attr("insert")(0, RYLUTILS_PYTHON_SITE);
        // The functions land in the global dictionary, where the benchmarks look them up by name.
        // stream() makes a new TelegramStream per call, so no state passes between iterations, and
        // each slice it feeds is a new bytes object, whose cost counts towards the Python time.
        py::exec(R"(
import rylutils
from rylutils import TelegramStream, encode_sfm, decode_sfm

def stream(data, piece):
    s = TelegramStream()
    total = 0
    for start in range(0, len(data), piece):
        for value in s.feed(data[start:start + piece], 0):
            total += value.id
    return total

def encode(messages):
    for id, payload in messages:
        encode_sfm(id, payload)

def decode(telegrams):
    for telegram in telegrams:
        decode_sfm(telegram)
)",
                 py::globals());
        const Capture &c = capture();
        data = py::bytes(c.bytes.constData(), static_cast<size_t>(c.bytes.size()));
        const rylbench::SfmStream &small = rylbench::sfmStream(8);
        // Both lists come from the same telegrams: (id, payload) tuples for encode(), whole
        // telegrams for decode().
        py::list m;
        py::list t;
        for (const QByteArray &telegram : small.telegrams) {
            const RylUtils::SfmMessage message = RylUtils::byteStreamToSfmMessage(telegram);
            const QByteArray payload = message.payload();
            m.append(py::make_tuple(message.id(), py::bytes(payload.constData(), static_cast<size_t>(payload.size()))));
            t.append(py::bytes(telegram.constData(), static_cast<size_t>(telegram.size())));
        }
        messages = m;
        telegrams = t;
    }

    // Must stay the first member: it starts Python before the constructor body uses it and, since
    // members are destroyed in reverse order, ends it after the objects below have released their
    // references.
    py::scoped_interpreter interpreter;
    py::object data;
    py::object messages;
    py::object telegrams;
};

Python &python()
{
    static Python instance;
    return instance;
}

void cppStream(benchmark::State &state, const std::string &name)
{
    const Capture &c = capture();
    const auto run = [&c] {
        RylUtils::TelegramStream telegrams;
        unsigned long long idSum = 0;
        // Pieces ignore telegram boundaries, so the stream object has to live across the feeds.
        // The first 50,331,648 bytes make 768 full pieces; std::min shortens the last piece when
        // the size is not a multiple of 64 KiB.
        for (qsizetype from = 0; from < c.bytes.size(); from += PIECE) {
            telegrams.feed(QByteArrayView(c.bytes).sliced(from, std::min(PIECE, c.bytes.size() - from)), 0);
            while (telegrams.hasTelegram())
                idSum += telegrams.takeTelegram().sfmMessage().id();
        }
        return idSum;
    };
    // A wrong sum ends the benchmark here, before the timing loop.
    if (!rylbench::checkOnce(state, name, [&] { return run() == c.idSum; }, "wrong messages"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(run());
    state.SetItemsProcessed(state.iterations() * c.telegrams);
}

void pythonStream(benchmark::State &state, const std::string &name)
{
    Python &p = python();
    const py::object stream = py::globals()["stream"];
    // The cast turns Python's integer into the type of idSum, for the comparison and within each
    // timed run.
    const auto run = [&] { return stream(p.data, PIECE).cast<unsigned long long>(); };
    if (!rylbench::checkOnce(state, name, [&] { return run() == capture().idSum; }, "wrong messages"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(run());
    state.SetItemsProcessed(state.iterations() * capture().telegrams);
}

void cppEncode(benchmark::State &state)
{
    const rylbench::SfmStream &small = rylbench::sfmStream(8);
    QList<RylUtils::SfmMessage> messages;
    // The messages are decoded ahead of the loop, so that encoding alone is timed.
    for (const QByteArray &telegram : small.telegrams)
        messages.append(RylUtils::byteStreamToSfmMessage(telegram));
    for (auto _ : state) {
        for (const RylUtils::SfmMessage &message : messages)
            benchmark::DoNotOptimize(RylUtils::byteStreamFromSfmMessage(message));
    }
    state.SetItemsProcessed(state.iterations() * messages.size());
}

void cppDecode(benchmark::State &state)
{
    const rylbench::SfmStream &small = rylbench::sfmStream(8);
    for (auto _ : state) {
        for (const QByteArray &telegram : small.telegrams)
            benchmark::DoNotOptimize(RylUtils::byteStreamToSfmMessage(telegram));
    }
    state.SetItemsProcessed(state.iterations() * small.telegrams.size());
}

// The member pointer selects the input list, so a benchmark can be registered before the
// interpreter exists. One iteration is one Python call that loops over the whole list, which
// spreads the cost of entering Python over all its items.
void pythonLoop(benchmark::State &state, const char *function, py::object Python::*inputs)
{
    Python &p = python();
    const py::object call = py::globals()[function];
    const py::object &items = p.*inputs;
    for (auto _ : state)
        call(items);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(py::len(items)));
}

const bool registered = [] {
    const std::string cpp = "python/stream_48MiB/8/library";
    const std::string pyStream = "python/stream_48MiB/8/python";
    // The lambda keeps its own copy of the name, because it runs after this function has returned.
    // The table rows below refer to benchmarks by these same names.
    benchmark::RegisterBenchmark(cpp.c_str(), [cpp](benchmark::State &s) { cppStream(s, cpp); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(pyStream.c_str(), [pyStream](benchmark::State &s) { pythonStream(s, pyStream); })
        ->Unit(benchmark::kMillisecond);
    // Builds the capture at program start, as the row needs its telegram count.
    const double telegrams = static_cast<double>(capture().telegrams);
    rylbench::addPerItem(cpp, telegrams, "telegram");
    rylbench::addPerItem(pyStream, telegrams, "telegram");
    // With a limit of 3, a library time of 100 ms allows Python up to 300 ms.
    rylbench::addRatio(pyStream, cpp, rylbench::Target::AtMostTimes, 3,
                       "the stream from Python, one Telegram object per value, against the library's");

    const double pool = static_cast<double>(rylbench::sfmStream(8).telegrams.size());
    const struct
    {
        const char *name;
        void (*cpp)(benchmark::State &);
        const char *function;
        py::object Python::*inputs;
    } codec[] = {
        {"encode", cppEncode, "encode", &Python::messages},
        {"decode", cppDecode, "decode", &Python::telegrams},
    };
    for (const auto &c : codec) {
        const std::string base = std::string("python/sfm_") + c.name + "/8";
        const std::string library = base + "/library";
        const std::string fromPython = base + "/python";
        benchmark::RegisterBenchmark(library.c_str(), c.cpp)->Unit(benchmark::kMicrosecond);
        // Copied out of the row because the table is gone when the benchmark runs; the pointer
        // stays valid, as it points to a string literal.
        const char *function = c.function;
        auto inputs = c.inputs;
        benchmark::RegisterBenchmark(fromPython.c_str(), [function, inputs](benchmark::State &s) {
            pythonLoop(s, function, inputs);
        })->Unit(benchmark::kMicrosecond);
        rylbench::addPerItem(library, pool, "call");
        rylbench::addPerItem(fromPython, pool, "call");
        rylbench::addRatio(fromPython, library, rylbench::Target::AtMostTimes, 4,
                           std::string("SFM ") + c.name + " of 8-byte payloads from Python, against the library's call");
    }
    return true;
}();

} // namespace
