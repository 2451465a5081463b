// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Telegram codec: the library against its floors and against the step-by-step baseline, for SFM
// telegrams with 8- and 255-byte payloads and ESC telegrams with 64 KiB payloads, under four
// distributions of maskable bytes; and the non-throwing decoder on good and on damaged telegrams.
//
// Floors:
// - "floor": allocate a QByteArray of the telegram's size, copy the telegram into it, free it;
// - "memcpy" (ESC only): copy the telegram into a buffer allocated once, outside the timing.
// Both are measured warm: the pool's inputs (at least 128 KiB) stay in the L2 or L3 cache between
// iterations, as the codec's do. The ESC rows "random_cold" measure the memcpy floor and the codec
// cold instead, over a pool of 64 MiB that no cache holds.
#include "alloc_counter.h"
#include "bench_support.h"
#include "codec_baseline.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using RylUtils::SfmMessage;

// Registers, during static initialization, a set of benchmarks per combination of message kind,
// payload size and byte distribution, along with the ratios between them that serve as targets.
// Inputs come from pools that are built on first use and then kept, with expected telegrams made
// by the baseline codec, so the library is judged against a second implementation. Apart from the
// bare memcpy and the throwing decode of damaged telegrams, a benchmark first checks its results
// over the whole pool and stops if one is wrong. The timed loops then walk the pool with a masked
// index, so the number of inputs has to be a power of two. Benchmarks and ratios are tied together
// by name alone, so both sides must spell a name alike.
enum class Kind { Sfm, Esc };
// The numeric values 0 to 3 go into the random seed in poolFor(), so reordering the enumerators
// changes the generated inputs.
enum class Distribution { EscapeFree, OneIn256, Random, AllEscapes };

constexpr std::array<Distribution, 4> DISTRIBUTIONS
    = {Distribution::EscapeFree, Distribution::OneIn256, Distribution::Random, Distribution::AllEscapes};

// The result becomes the last part of a family's benchmark names, so changing a text renames those
// benchmarks.
const char *nameOf(Distribution distribution)
{
    switch (distribution) {
    case Distribution::EscapeFree: return "escape_free";
    case Distribution::OneIn256: return "1_in_256";
    case Distribution::Random: return "random";
    case Distribution::AllEscapes: return "all_escapes";
    }
    // Reached only for a value outside the enumerators, since the switch returns for the four it
    // knows.
    return "";
}

const char *nameOf(Kind kind)
{
    return kind == Kind::Sfm ? "sfm" : "esc";
}

// The bytes that the distributions ration. They are 5 of the 256 values, which leaves 251 plain
// ones for payloadOf() to draw from.
constexpr std::array<unsigned char, 5> MASKABLE = {0x02, 0x03, 0x11, 0x13, 0x80};

bool maskable(unsigned char byte)
{
    for (const unsigned char m : MASKABLE) {
        if (m == byte)
            return true;
    }
    return false;
}

// Draws a payload byte by byte from the caller's generator, so the same seed and the same sequence
// of calls give the same payloads. In 64 KiB one can expect no maskable byte for EscapeFree, about
// 256 for OneIn256, about 1280 for Random (5 in 256), and nothing but maskable bytes for
// AllEscapes.
QByteArray payloadOf(std::mt19937_64 &random, qsizetype size, Distribution distribution)
{
    std::vector<unsigned char> plain;
    for (int value = 0; value < 256; ++value) {
        if (!maskable(static_cast<unsigned char>(value)))
            plain.push_back(static_cast<unsigned char>(value));
    }
    // The bytes start out uninitialized because the loop below writes every one of them.
    QByteArray payload(size, Qt::Uninitialized);
    for (char &byte : payload) {
        unsigned char value = 0;
        switch (distribution) {
        case Distribution::EscapeFree: value = plain[random() % plain.size()]; break;
        case Distribution::OneIn256:
            // The first draw decides whether this byte is maskable, the second picks the value
            // from the chosen set.
            value = random() % 256 == 0 ? MASKABLE[random() % MASKABLE.size()] : plain[random() % plain.size()];
            break;
        // The cast keeps the low eight bits of the draw, so all 256 values can occur, maskable
        // ones included.
        case Distribution::Random: value = static_cast<unsigned char>(random()); break;
        case Distribution::AllEscapes: value = MASKABLE[random() % MASKABLE.size()]; break;
        }
        byte = static_cast<char>(value);
    }
    return payload;
}

// Distinct inputs of one benchmark family, with the telegrams and messages they must give.
struct Pool
{
    // Stays empty in an ESC pool; in an SFM pool entry i belongs to payloads[i] and telegrams[i].
    std::vector<SfmMessage> messages; // SFM only
    // Filled for both kinds: it is the input of the ESC encoders and gives the payload size from
    // which the byte rates are computed.
    std::vector<QByteArray> payloads;
    std::vector<QByteArray> telegrams; // as the baseline encodes them
    // The loops step with (i + 1) & mask, which wraps without a division. With 1024 inputs the
    // mask is 1023, and index 1023 is followed by 1024 & 1023 = 0.
    std::size_t mask = 0; // size - 1, a power of two minus one
};

// Inputs of a cold pool span this many bytes, twice the last-level cache of the machines we
// measure on, so that each input comes from memory.
constexpr std::size_t COLD_POOL_BYTES = std::size_t(64) << 20;

// Returns the pool for these parameters, building it on the first call. The reference stays valid
// for the rest of the run, because a std::map does not move its elements when others are added;
// damagedFor() relies on that when it uses the pool's address as a key. Nothing locks the map, so
// calls must not overlap.
const Pool &poolFor(Kind kind, qsizetype size, Distribution distribution, bool cold = false)
{
    static std::map<std::tuple<Kind, qsizetype, Distribution, bool>, Pool> pools;
    Pool &pool = pools[{kind, size, distribution, cold}];
    // A new map entry is an empty pool, so the presence of telegrams tells that it was built
    // before.
    if (!pool.telegrams.empty())
        return pool;
    // The distribution adds 0 to 3 and ESC adds 4, which together stay below the step of 8 per
    // size, so no two families share a seed. The cold flag is not part of it: a cold pool begins
    // with the same payloads as the warm one of its family.
    std::mt19937_64 random(rylbench::SEED + static_cast<unsigned>(size) * 8 + static_cast<unsigned>(distribution)
        + (kind == Kind::Esc ? 4 : 0));
    // The cold count is rounded down to a power of two by cutting off the fraction of the
    // logarithm. For 64 KiB payloads, 64 MiB / 64 KiB = 1024, the logarithm is 10, and 1 << 10
    // gives 1024 inputs. The warm count has to be a power of two as well, or the mask below would
    // skip inputs.
    const std::size_t count = cold ? std::size_t(1) << static_cast<int>(std::log2(COLD_POOL_BYTES / std::size_t(size)))
                                   : rylbench::poolSize(static_cast<std::size_t>(size) + 6, 4);
    for (std::size_t i = 0; i < count; ++i) {
        const QByteArray payload = payloadOf(random, size, distribution);
        pool.payloads.push_back(payload);
        if (kind == Kind::Sfm) {
            SfmMessage message;
            // Keeps the identifier within 15 bits, 0 to 0x7FFF; damagedFor() puts the RTR flag in
            // the bit above them.
            message.setId(static_cast<unsigned int>(random() % 0x8000));
            message.setRtr(random() % 2 == 1);
            message.setPayload(payload);
            pool.messages.push_back(message);
            // The expected telegram comes from the baseline, so the check in encode() compares the
            // library with a separate implementation rather than with itself.
            pool.telegrams.push_back(rylbench::baseline::byteStreamFromSfmMessage(message));
        } else {
            pool.telegrams.push_back(rylbench::baseline::byteStreamFromEscMessage(payload));
        }
    }
    pool.mask = count - 1;
    return pool;
}

// The telegrams of a pool, each damaged in one of four ways that the decoder finds at different
// steps: a payload byte changed (check byte), the check byte changed, the length byte changed
// (with the check byte fixed to match), the last byte changed (frame).
const std::vector<QByteArray> &damagedFor(const Pool &pool)
{
    // Keyed by the pool's address, so callers must pass the reference that poolFor() returned; a
    // copy of a pool would get a list of its own. The pool must be an SFM one, because one kind of
    // damage is built from its messages.
    static std::map<const Pool *, std::vector<QByteArray>> damaged;
    std::vector<QByteArray> &list = damaged[&pool];
    if (!list.empty())
        return list;
    std::mt19937_64 random(rylbench::SEED + 99);
    for (std::size_t i = 0; i <= pool.mask; ++i) {
        // A copy, which detaches from the shared data on the first write, so the pool's good
        // telegram stays as it was.
        QByteArray telegram = pool.telegrams[i];
        const auto size = static_cast<std::size_t>(telegram.size());
        // The kind of damage follows from the index, so the four kinds take turns as a timed loop
        // walks the list.
        switch (i % 4) {
        case 0: telegram[static_cast<qsizetype>(3 + random() % (size - 6))] ^= 0x40; break;
        case 1: telegram[telegram.size() - 2] ^= 0x01; break;
        case 2: {
            // SFM content is an ESC payload with the same check byte: header, a length byte one
            // too large, payload.
            const SfmMessage &message = pool.messages[i];
            QByteArray content;
            // The flag takes the top bit and the identifier's upper seven bits the rest.
            // Identifier 0x1234 with RTR set gives 0x92 here and 0x34 in the next byte.
            content.append(static_cast<char>((message.rtr() ? 0x80 : 0) | ((message.id() >> 8) & 0x7F)));
            content.append(static_cast<char>(message.id() & 0xFF));
            // A payload of 8 bytes is announced as 9. For 255 bytes the sum 256 wraps to 0, which
            // disagrees with the payload just as well.
            content.append(static_cast<char>((message.payload().size() + 1) & 0xFF));
            content.append(message.payload());
            // Encoding the altered content anew gives a check byte that fits it, so the length is
            // the one thing left for the decoder to object to.
            telegram = rylbench::baseline::byteStreamFromEscMessage(content);
            break;
        }
        case 3: telegram[telegram.size() - 1] = 0x41; break;
        }
        list.push_back(telegram);
    }
    return list;
}

// Checks and times one encoder. The inputs must run parallel to the pool's telegrams: input i has
// to encode to telegram i.
template<typename Input, typename Encode>
void encode(
    benchmark::State &state, const std::string &name, const Pool &pool, const std::vector<Input> &inputs, Encode fn)
{
    const auto check = [&] {
        for (std::size_t i = 0; i <= pool.mask; ++i) {
            if (fn(inputs[i]) != pool.telegrams[i])
                return false;
        }
        return true;
    };
    if (!rylbench::checkOnce(state, name, check, "wrong telegram"))
        return;
    // Counted on the first input, outside the timed loop, so the counting does not add to the
    // measured time.
    rylbench::reportAllocations(state, [&] { benchmark::DoNotOptimize(fn(inputs[0])); });
    std::size_t i = 0;
    for (auto _ : state) {
        // The telegram is destroyed at the end of the iteration, so freeing it is part of the
        // time, as it is in floorCopy().
        QByteArray telegram = fn(inputs[i]);
        benchmark::DoNotOptimize(telegram.constData());
        i = (i + 1) & pool.mask;
    }
    // The rate counts payload bytes, not the longer telegrams, in the codec and floor benchmarks
    // alike, so their rates can be compared. One size stands for the pool because its payloads are
    // equally long.
    state.SetBytesProcessed(state.iterations() * pool.payloads[0].size());
}

// Checks and times one decoder, which may return either an SfmMessage or the payload as a byte
// array; the check picks what to compare with from that type.
template<typename Decode>
void decode(benchmark::State &state, const std::string &name, const Pool &pool, Decode fn)
{
    const auto check = [&] {
        for (std::size_t i = 0; i <= pool.mask; ++i) {
            const auto result = fn(pool.telegrams[i]);
            bool ok = false;
            // The choice is made at compile time because each result type is to be compared with
            // its own list: messages for SFM, payloads for ESC.
            if constexpr (std::is_same_v<std::decay_t<decltype(result)>, SfmMessage>)
                ok = result == pool.messages[i];
            else
                ok = result == pool.payloads[i];
            if (!ok)
                return false;
        }
        return true;
    };
    if (!rylbench::checkOnce(state, name, check, "wrong message"))
        return;
    rylbench::reportAllocations(state, [&] { benchmark::DoNotOptimize(fn(pool.telegrams[0])); });
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = fn(pool.telegrams[i]);
        benchmark::DoNotOptimize(result);
        i = (i + 1) & pool.mask;
    }
    state.SetBytesProcessed(state.iterations() * pool.payloads[0].size());
}

// Allocate a byte array of the telegram's size and copy the telegram into it.
void floorCopy(benchmark::State &state, const std::string &name, const Pool &pool)
{
    // Runs the same copy as the timed loop, once per telegram.
    const auto check = [&] {
        for (std::size_t i = 0; i <= pool.mask; ++i) {
            QByteArray copy(pool.telegrams[i].size(), Qt::Uninitialized);
            std::memcpy(copy.data(), pool.telegrams[i].constData(), static_cast<std::size_t>(copy.size()));
            if (copy != pool.telegrams[i])
                return false;
        }
        return true;
    };
    if (!rylbench::checkOnce(state, name, check, "wrong copy"))
        return;
    std::size_t i = 0;
    for (auto _ : state) {
        const QByteArray &telegram = pool.telegrams[i];
        // Left uninitialized so that the floor pays for the allocation and one copy, not for
        // filling the buffer first.
        QByteArray copy(telegram.size(), Qt::Uninitialized);
        std::memcpy(copy.data(), telegram.constData(), static_cast<std::size_t>(telegram.size()));
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat memory as read and written here; together with the escaped
        // pointer above, this keeps it from dropping a copy that nobody reads.
        benchmark::ClobberMemory();
        i = (i + 1) & pool.mask;
    }
    state.SetBytesProcessed(state.iterations() * pool.payloads[0].size());
}

// Copy the telegram into a buffer allocated once, outside the timing.
void floorMemcpy(benchmark::State &state, const Pool &pool)
{
    // Telegrams of one pool can differ in length with the number of maskable bytes in their
    // payloads, so the first one's size alone is no bound for the others; doubling it leaves room
    // for longer ones.
    std::vector<char> buffer(static_cast<std::size_t>(pool.telegrams[0].size()) * 2);
    std::size_t i = 0;
    for (auto _ : state) {
        const QByteArray &telegram = pool.telegrams[i];
        std::memcpy(buffer.data(), telegram.constData(), static_cast<std::size_t>(telegram.size()));
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        i = (i + 1) & pool.mask;
    }
    state.SetBytesProcessed(state.iterations() * pool.payloads[0].size());
}

// decodeSfmTelegram over good telegrams (which must give the pool's messages) or damaged ones
// (which must give the throwing decoder's error).
void decodeNoThrow(benchmark::State &state, const std::string &name, const Pool &pool, bool damaged)
{
    // The damaged list is built here, before the timing, on the first call for this pool.
    const std::vector<QByteArray> &telegrams = damaged ? damagedFor(pool) : pool.telegrams;
    const auto check = [&] {
        for (std::size_t i = 0; i <= pool.mask; ++i) {
            const RylUtils::SfmDecodeResult result = RylUtils::decodeSfmTelegram(telegrams[i]);
            // A good telegram must decode and give back the very message it was made from.
            if (!damaged && !(result.ok() && result.message() == pool.messages[i]))
                return false;
            if (damaged) {
                try {
                    (void)RylUtils::byteStreamToSfmMessage(telegrams[i]);
                    // Reached when the throwing decoder accepts a damaged telegram; the check then
                    // fails, so each entry of the list must really be undecodable.
                    return false;
                } catch (const RylUtils::ConversionError &error) {
                    // Both decoders must refuse the telegram with the same text, so a change to an
                    // error message has to be made in both.
                    if (result.ok() || std::strcmp(error.what(), result.errorText()) != 0)
                        return false;
                }
            }
        }
        return true;
    };
    if (!rylbench::checkOnce(state, name, check, damaged ? "wrong error" : "wrong message"))
        return;
    rylbench::reportAllocations(state, [&] { benchmark::DoNotOptimize(RylUtils::decodeSfmTelegram(telegrams[0])); });
    std::size_t i = 0;
    for (auto _ : state) {
        RylUtils::SfmDecodeResult result = RylUtils::decodeSfmTelegram(telegrams[i]);
        benchmark::DoNotOptimize(result);
        i = (i + 1) & pool.mask;
    }
    // Counts telegrams rather than bytes, since a damaged telegram yields no payload.
    state.SetItemsProcessed(state.iterations());
}

// byteStreamToSfmMessage over damaged telegrams: the cost of its exception, for comparison.
void decodeDamagedThrowing(benchmark::State &state, const Pool &pool)
{
    const std::vector<QByteArray> &telegrams = damagedFor(pool);
    std::size_t i = 0;
    for (auto _ : state) {
        // The try block sits inside the loop, so each damaged telegram is charged for its own
        // throw and catch.
        try {
            benchmark::DoNotOptimize(RylUtils::byteStreamToSfmMessage(telegrams[i]));
        } catch (const RylUtils::ConversionError &error) {
            benchmark::DoNotOptimize(error.what());
        }
        i = (i + 1) & pool.mask;
    }
    state.SetItemsProcessed(state.iterations());
}

// Registers "<enc>/library" and "<enc>/baseline", which encode the pool's @p inputs, and
// "<dec>/library" and "<dec>/baseline", which decode its telegrams.
template<typename PoolOf, typename Input, typename LibraryEncode, typename BaselineEncode, typename LibraryDecode,
    typename BaselineDecode>
void registerLibraryAndBaseline(const std::string &enc, const std::string &dec, benchmark::TimeUnit unit,
    PoolOf pool, std::vector<Input> Pool::*inputs, LibraryEncode libraryEncode, BaselineEncode baselineEncode,
    LibraryDecode libraryDecode, BaselineDecode baselineDecode)
{
    // Registration only stores the lambda, which runs after this function has returned; it
    // therefore holds copies of the name, the codec function and the pool getter. The getter is
    // called when the benchmark runs, so a benchmark that is not selected builds no pool.
    const auto registerEncode = [&](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), [pool, inputs, name, fn](benchmark::State &state) {
            encode(state, name, pool(), pool().*inputs, fn);
        })->Unit(unit);
    };
    const auto registerDecode = [&](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), [pool, name, fn](benchmark::State &state) {
            decode(state, name, pool(), fn);
        })->Unit(unit);
    };
    registerEncode(enc + "/library", libraryEncode);
    registerEncode(enc + "/baseline", baselineEncode);
    registerDecode(dec + "/library", libraryDecode);
    registerDecode(dec + "/baseline", baselineDecode);
}

// Registers the benchmarks of one family and the ratios they are held to. Names are put together
// from kind, direction, size and distribution, e.g. "codec/sfm_encode/8/random/library".
void registerFamily(Kind kind, qsizetype size, Distribution distribution)
{
    const std::string size_ = std::to_string(size);
    const std::string tail = "/" + size_ + "/" + nameOf(distribution);
    const std::string enc = std::string("codec/") + nameOf(kind) + "_encode" + tail;
    const std::string dec = std::string("codec/") + nameOf(kind) + "_decode" + tail;
    const std::string floor = std::string("codec/") + nameOf(kind) + "_floor" + tail;
    // Payloads of 8 and 255 bytes are shown in nanoseconds, those of 64 KiB in microseconds.
    const benchmark::TimeUnit unit = size > 4096 ? benchmark::kMicrosecond : benchmark::kNanosecond;
    // The explicit reference return type matters: without it the lambda would copy the whole pool
    // on each call, and damagedFor() would see a different address.
    const auto pool = [kind, size, distribution]() -> const Pool & { return poolFor(kind, size, distribution); };

    benchmark::RegisterBenchmark(floor.c_str(), [pool, floor](benchmark::State &state) {
        floorCopy(state, floor, pool());
    })->Unit(unit);
    // The name is made for every family but registered just for ESC with random bytes, the one
    // case in which a ratio below refers to it.
    const std::string memcpyFloor = std::string("codec/") + nameOf(kind) + "_memcpy" + tail;
    if (kind == Kind::Esc && distribution == Distribution::Random) {
        benchmark::RegisterBenchmark(memcpyFloor.c_str(), [pool](benchmark::State &state) {
            floorMemcpy(state, pool());
        })->Unit(unit);
    }
    if (kind == Kind::Esc && distribution == Distribution::Random) {
        // The same from a pool beyond the last-level cache: every telegram or payload is read from
        // memory, by the floor as by the codec (whose output, like the floor's, stays in cache).
        const auto coldPool = [size]() -> const Pool & { return poolFor(Kind::Esc, size, Distribution::Random, true); };
        const std::string coldTail = "/" + size_ + "/random_cold";
        const std::string coldMemcpy = "codec/esc_memcpy" + coldTail;
        const std::string coldEnc = "codec/esc_encode" + coldTail + "/library";
        const std::string coldDec = "codec/esc_decode" + coldTail + "/library";
        benchmark::RegisterBenchmark(coldMemcpy.c_str(), [coldPool](benchmark::State &state) {
            floorMemcpy(state, coldPool());
        })->Unit(unit);
        // The pool is complete before encode() starts, as its arguments are evaluated first; the
        // second call to the getter returns the pool that already exists.
        benchmark::RegisterBenchmark(coldEnc.c_str(), [coldPool, coldEnc](benchmark::State &state) {
            encode(state, coldEnc, coldPool(), coldPool().payloads,
                [](const QByteArray &p) { return RylUtils::byteStreamFromEscMessage(p); });
        })->Unit(unit);
        benchmark::RegisterBenchmark(coldDec.c_str(), [coldPool, coldDec](benchmark::State &state) {
            decode(state, coldDec, coldPool(), [](const QByteArray &t) { return RylUtils::byteStreamToEscMessage(t); });
        })->Unit(unit);
        // The limits are the same as for the warm pool further down: 3.0 times the memcpy for
        // encoding, 1.5 times for decoding.
        rylbench::addRatio(coldEnc, coldMemcpy, rylbench::Target::AtMostTimes, 3.0, "cold");
        rylbench::addRatio(coldDec, coldMemcpy, rylbench::Target::AtMostTimes, 1.5, "cold");
    }
    const std::string damaged = "codec/sfm_decode_damaged" + tail;
    // Restricted to SFM because both the damaged list and the check of the good telegrams need the
    // pool's messages.
    if (kind == Kind::Sfm && distribution == Distribution::Random) {
        benchmark::RegisterBenchmark((dec + "/nothrow").c_str(),
            [pool, name = dec + "/nothrow"](benchmark::State &state) { decodeNoThrow(state, name, pool(), false); })
            ->Unit(unit);
        benchmark::RegisterBenchmark((damaged + "/nothrow").c_str(),
            [pool, name = damaged + "/nothrow"](benchmark::State &state) { decodeNoThrow(state, name, pool(), true); })
            ->Unit(unit);
        benchmark::RegisterBenchmark((damaged + "/throwing").c_str(), [pool](benchmark::State &state) {
            decodeDamagedThrowing(state, pool());
        })->Unit(unit);
        rylbench::addRatio(damaged + "/nothrow", dec + "/nothrow", rylbench::Target::AtMostTimes, 1.5,
            "a damaged telegram costs about what a good one does");
        rylbench::addRatio(dec + "/nothrow", dec + "/library", rylbench::Target::AtMostTimes, 1.25,
            "the non-throwing decoder costs what the throwing one does");
    }
    // The member pointer selects what the encoders read, messages for SFM and payloads for ESC,
    // and its element type fixes the template's Input. The decoders take the pool's telegrams in
    // both cases.
    if (kind == Kind::Sfm) {
        registerLibraryAndBaseline(enc, dec, unit, pool, &Pool::messages,
            [](const SfmMessage &m) { return RylUtils::byteStreamFromSfmMessage(m); },
            [](const SfmMessage &m) { return rylbench::baseline::byteStreamFromSfmMessage(m); },
            [](const QByteArray &t) { return RylUtils::byteStreamToSfmMessage(t); },
            [](const QByteArray &t) { return rylbench::baseline::byteStreamToSfmMessage(t); });
    } else {
        registerLibraryAndBaseline(enc, dec, unit, pool, &Pool::payloads,
            [](const QByteArray &p) { return RylUtils::byteStreamFromEscMessage(p); },
            [](const QByteArray &p) { return rylbench::baseline::byteStreamFromEscMessage(p); },
            [](const QByteArray &t) { return RylUtils::byteStreamToEscMessage(t); },
            [](const QByteArray &t) { return rylbench::baseline::byteStreamToEscMessage(t); });
    }

    using rylbench::Target;
    if (distribution == Distribution::Random) {
        for (const std::string &direction : {enc, dec})
            rylbench::addPerItem(direction + "/library", static_cast<double>(size), "payload byte");
    }
    for (const std::string &direction : {enc, dec}) {
        // Required for all four distributions, unlike the targets after the check below, which
        // apply to random bytes alone.
        rylbench::addRatio(direction + "/library", direction + "/baseline", Target::AtMostTimes, 1.0,
            "never slower than the baseline");
        if (distribution != Distribution::Random)
            continue;
        if (kind == Kind::Sfm && size == 255) {
            rylbench::addRatio(direction + "/library", floor, Target::AtMostTimes, 2.5);
            rylbench::addRatio(direction + "/library", direction + "/baseline", Target::AtLeastFaster, 8.0);
        } else if (kind == Kind::Sfm && size == 8) {
            rylbench::addRatio(direction + "/library", floor, Target::AtMostTimes, 2.0);
        } else if (kind == Kind::Esc) {
            // The pair of limits depends on the direction: encoding may take 3.0 times the memcpy,
            // decoding 1.5 times.
            rylbench::addRatio(
                direction + "/library", memcpyFloor, Target::AtMostTimes, direction == enc ? 3.0 : 1.5, "warm");
            rylbench::addRatio(direction + "/library", direction + "/baseline", Target::AtLeastFaster, 8.0);
        }
    }
}

// The variable exists for its initializer, which runs during static initialization and thereby
// registers the benchmarks. It covers 12 families: two SFM sizes and one ESC size, with four
// distributions each.
const bool registered = [] {
    for (const qsizetype size : {qsizetype(8), qsizetype(255)}) {
        for (const Distribution distribution : DISTRIBUTIONS)
            registerFamily(Kind::Sfm, size, distribution);
    }
    for (const Distribution distribution : DISTRIBUTIONS)
        registerFamily(Kind::Esc, 64 * 1024, distribution);
    return true;
}();

} // namespace
