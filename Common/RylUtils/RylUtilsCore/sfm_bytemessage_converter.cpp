// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/sfm_bytemessage_converter_p.h>
#include <RylUtilsCore/telegram_decode.h>

#include <QtCore/QByteArrayView>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// SSSE3 kernels (pshufb) chosen at run time; every x86-64 has SSE2.
#define RYLUTILS_CODEC_SSSE3 1
#endif

namespace RylUtils {

namespace {

// Protocol bytes.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char XON = 0x11;
constexpr unsigned char XOFF = 0x13;
constexpr unsigned char SUBST = 0x80;
constexpr unsigned char SUB_STX = 0x82;
constexpr unsigned char SUB_ETX = 0x83;
constexpr unsigned char SUB_XON = 0x91;
constexpr unsigned char SUB_XOFF = 0x93;
constexpr unsigned char SUB_SUBST = 0x00;

// Sizes.
constexpr int HEADER_SIZE = 3; // two header bytes and the length byte
constexpr int CHECKSUM_SIZE = 1;
constexpr int MINIMUM_BYTE_SIZE = 6; // STX, header, length, check byte, ETX

constexpr char ERROR_RESULT[] = "ERROR";

constexpr bool mustBeMasked(unsigned char byte) noexcept
{
    return byte == STX || byte == ETX || byte == XON || byte == XOFF || byte == SUBST;
}

// Second byte of the masking pair of each maskable byte.
constexpr unsigned char pairOf(unsigned char byte) noexcept
{
    return byte == SUBST ? SUB_SUBST : static_cast<unsigned char>(byte | 0x80);
}

// What each second byte of a pair stands for, or -1 for a pair that is dropped.
constexpr std::array<short, 256> UNMASK_TABLE = [] {
    std::array<short, 256> table {};
    for (auto &entry : table)
        entry = -1;
    table[SUB_STX] = STX;
    table[SUB_ETX] = ETX;
    table[SUB_XON] = XON;
    table[SUB_XOFF] = XOFF;
    table[SUB_SUBST] = SUBST;
    return table;
}();

// Second byte of the pair of each maskable byte, 0 for bytes that pass unchanged (0x80 pairs
// with 0x00 too, but is told apart by mustBeMasked).
constexpr std::array<unsigned char, 256> PAIR_TABLE = [] {
    std::array<unsigned char, 256> table {};
    for (int byte = 0; byte < 256; ++byte) {
        if (mustBeMasked(static_cast<unsigned char>(byte)))
            table[static_cast<std::size_t>(byte)] = pairOf(static_cast<unsigned char>(byte));
    }
    return table;
}();

inline const unsigned char *bytes(const char *data) noexcept
{
    return reinterpret_cast<const unsigned char *>(data);
}

inline const unsigned char *bytes(const QByteArray &data) noexcept
{
    return bytes(data.constData());
}

#if defined(__SSE2__)
// The maskable bytes of a 16-byte block as 0xFF lanes: (b | 1) == 0x03 finds 02 and 03,
// (b | 2) == 0x13 finds 11 and 13.
inline __m128i maskableLanes(__m128i block) noexcept
{
    const __m128i stxEtx = _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x01)), _mm_set1_epi8(0x03));
    const __m128i xonXoff = _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x13));
    const __m128i subst = _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(SUBST)));
    return _mm_or_si128(_mm_or_si128(stxEtx, xonXoff), subst);
}

inline int lowestBit(unsigned int bits) noexcept
{
    return __builtin_ctz(bits);
}
#endif

#if defined(RYLUTILS_CODEC_KERNELS_SELECTABLE)
// The widest kernels a test allows (see selectCodecKernels).
CodecKernels selectedKernels = CodecKernels::Avx2;
#endif

// The kernels to use: those of the processor (up to the ones a test selected). One definition for
// both builds, so that their coverage data name it at the same line.
inline CodecKernels codecKernels() noexcept
{
#if defined(RYLUTILS_CODEC_KERNELS_SELECTABLE)
    return std::min(selectedKernels, processorCodecKernels());
#else
    return processorCodecKernels();
#endif
}

#if defined(RYLUTILS_CODEC_SSSE3)
// For each 8-bit mask of bytes to keep, the pshufb indices that move the kept bytes of an 8-byte
// half to its front, in order (the lanes behind them are don't-care).
constexpr std::array<quint64, 256> COMPACT_TABLE = [] {
    std::array<quint64, 256> table {};
    for (unsigned mask = 0; mask < 256; ++mask) {
        quint64 indices = 0;
        int lane = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((mask >> bit) & 1U)
                indices |= quint64(bit) << (8 * lane++);
        }
        table[mask] = indices;
    }
    return table;
}();

// For each 8-bit mask of bytes to mask, the pshufb indices that expand an 8-byte half: source lanes
// 0 to 7 hold the bytes (SUBST for those to mask), lanes 8 to 15 the second bytes of their pairs;
// each byte is followed by its second byte where it is masked.
struct ExpandIndices
{
    unsigned char lane[16];
};
constexpr std::array<ExpandIndices, 256> EXPAND_TABLE = [] {
    std::array<ExpandIndices, 256> table {};
    for (unsigned mask = 0; mask < 256; ++mask) {
        int lane = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            table[mask].lane[lane++] = static_cast<unsigned char>(bit);
            if ((mask >> bit) & 1U)
                table[mask].lane[lane++] = static_cast<unsigned char>(8 + bit);
        }
        while (lane < 16)
            table[mask].lane[lane++] = 0x80; // zero
    }
    return table;
}();
#endif

// Number of maskable bytes in the range.
qsizetype countMaskable(const unsigned char *data, qsizetype size) noexcept
{
    qsizetype count = 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i counts = zero; // two 64-bit lane counts
    while (size - i >= 16) {
        // Up to 255 blocks before the 8-bit per-lane counters must be folded.
        const qsizetype blocks = std::min<qsizetype>((size - i) / 16, 255);
        __m128i laneCounts = zero;
        for (qsizetype b = 0; b < blocks; ++b, i += 16)
            laneCounts
                = _mm_sub_epi8(laneCounts, maskableLanes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i))));
        counts = _mm_add_epi64(counts, _mm_sad_epu8(laneCounts, zero));
    }
    count = static_cast<qsizetype>(_mm_cvtsi128_si64(counts) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(counts, counts)));
#endif
    for (; i < size; ++i)
        count += mustBeMasked(data[i]) ? 1 : 0;
    return count;
}

// 8-bit sum of the bytes, wrapping.
unsigned char byteSum(const unsigned char *data, qsizetype size) noexcept
{
    unsigned char sum = 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; size - i >= 16; i += 16)
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i)), zero));
    sum = static_cast<unsigned char>(static_cast<quint64>(_mm_cvtsi128_si64(sums))
        + static_cast<quint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums))));
#endif
    for (; i < size; ++i)
        sum = static_cast<unsigned char>(sum + data[i]);
    return sum;
}

// The number of maskable bytes in the range and their 8-bit sum, in one pass.
struct CountAndSum
{
    qsizetype maskable;
    unsigned char sum;
};

#if defined(RYLUTILS_CODEC_SSSE3)
// The code between the AVX2 (and the SSSE3) exclusion markers runs only on a processor with
// those instructions: on one without, scripts/coverage.sh leaves it out of the count.
// RYLUTILS_AVX2_EXCL_START
// countAndSum for processors with AVX2: 32 bytes per step, as the SSE2 one below.
__attribute__((target("avx2"))) CountAndSum countAndSumAvx2(const unsigned char *data, qsizetype size) noexcept
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(0x01);
    const __m256i twos = _mm256_set1_epi8(0x02);
    const __m256i etxs = _mm256_set1_epi8(0x03);
    const __m256i xoffs = _mm256_set1_epi8(0x13);
    const __m256i substs = _mm256_set1_epi8(static_cast<char>(SUBST));
    __m256i counts = zero;
    __m256i sums = zero;
    qsizetype i = 0;
    while (size - i >= 32) {
        const qsizetype blocks = std::min<qsizetype>((size - i) / 32, 255);
        __m256i laneCounts = zero;
        for (qsizetype b = 0; b < blocks; ++b, i += 32) {
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
            const __m256i lanes = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(block, ones), etxs),
                                                      _mm256_cmpeq_epi8(_mm256_or_si256(block, twos), xoffs)),
                _mm256_cmpeq_epi8(block, substs));
            laneCounts = _mm256_sub_epi8(laneCounts, lanes);
            sums = _mm256_add_epi64(sums, _mm256_sad_epu8(block, zero));
        }
        counts = _mm256_add_epi64(counts, _mm256_sad_epu8(laneCounts, zero));
    }
    alignas(32) quint64 countLanes[4];
    alignas(32) quint64 sumLanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(countLanes), counts);
    _mm256_store_si256(reinterpret_cast<__m256i *>(sumLanes), sums);
    auto count = static_cast<qsizetype>(countLanes[0] + countLanes[1] + countLanes[2] + countLanes[3]);
    auto sum = static_cast<unsigned char>(sumLanes[0] + sumLanes[1] + sumLanes[2] + sumLanes[3]);
    for (; i < size; ++i) {
        count += mustBeMasked(data[i]) ? 1 : 0;
        sum = static_cast<unsigned char>(sum + data[i]);
    }
    return {count, sum};
}
// RYLUTILS_AVX2_EXCL_STOP
#endif

CountAndSum countAndSum(const unsigned char *data, qsizetype size) noexcept
{
#if defined(RYLUTILS_CODEC_SSSE3)
    if (codecKernels() == CodecKernels::Avx2)
        return countAndSumAvx2(data, size); // RYLUTILS_AVX2_EXCL_LINE
#endif
    qsizetype count = 0;
    unsigned char sum = 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i counts = zero; // two 64-bit lane counts
    __m128i sums = zero;
    while (size - i >= 16) {
        // Up to 255 blocks before the 8-bit per-lane counters must be folded.
        const qsizetype blocks = std::min<qsizetype>((size - i) / 16, 255);
        __m128i laneCounts = zero;
        for (qsizetype b = 0; b < blocks; ++b, i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
            laneCounts = _mm_sub_epi8(laneCounts, maskableLanes(block));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(block, zero));
        }
        counts = _mm_add_epi64(counts, _mm_sad_epu8(laneCounts, zero));
    }
    count = static_cast<qsizetype>(_mm_cvtsi128_si64(counts) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(counts, counts)));
    sum = static_cast<unsigned char>(static_cast<quint64>(_mm_cvtsi128_si64(sums))
        + static_cast<quint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums))));
#endif
    for (; i < size; ++i) {
        count += mustBeMasked(data[i]) ? 1 : 0;
        sum = static_cast<unsigned char>(sum + data[i]);
    }
    return {count, sum};
}

// Complement of the 8-bit sum: bytes plus check byte add up to 0xFF.
constexpr unsigned char complement(unsigned char sum) noexcept
{
    return static_cast<unsigned char>(~sum);
}

// Writes the masked form of one byte at out (two bytes are always written; the second one only
// counts for a maskable byte) and returns the end of the masked form.
inline char *maskByte(char *out, unsigned char byte) noexcept
{
    const bool masked = mustBeMasked(byte);
    out[0] = static_cast<char>(masked ? SUBST : byte);
    out[1] = static_cast<char>(PAIR_TABLE[byte]);
    return out + (masked ? 2 : 1);
}

#if defined(RYLUTILS_CODEC_SSSE3)
// The masked form of the range for processors with SSSE3, 16 bytes per step while at least 24
// are left (and with AVX2, 32 bytes per step while at least 40 are left); both advance out and data
// to where they stopped. A block without a byte to mask is copied whole; any other is expanded
// without a branch per byte: each maskable byte becomes SUBST, and a shuffle per 8-byte half puts
// the second byte of its pair (the byte XOR 0x80, for all five) right behind it. Each half's
// 16-byte store stays inside the masked form of the bytes from that half on, which is at least 16
// bytes long.

// RYLUTILS_SSSE3_EXCL_START
// Expands the two 8-byte halves of a 16-byte block: firsts holds the bytes with SUBST for those to
// mask, seconds the bytes XOR 0x80, bits the mask of the bytes to mask.
__attribute__((target("ssse3,popcnt"))) inline char *expandBlock(
    char *out, __m128i firsts, __m128i seconds, unsigned int bits) noexcept
{
    const unsigned int low = bits & 0xFFU;
    const unsigned int high = (bits >> 8) & 0xFFU;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
        _mm_shuffle_epi8(_mm_unpacklo_epi64(firsts, seconds),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(EXPAND_TABLE[low].lane))));
    out += 8 + __builtin_popcount(low);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
        _mm_shuffle_epi8(_mm_unpackhi_epi64(firsts, seconds),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(EXPAND_TABLE[high].lane))));
    return out + 8 + __builtin_popcount(high);
}

__attribute__((target("ssse3,popcnt"))) void maskIntoSsse3(
    char *&outRef, const unsigned char *&dataRef, const unsigned char *end) noexcept
{
    // Local copies: stores through out could otherwise alias the references.
    char *out = outRef;
    const unsigned char *data = dataRef;
    const __m128i substs = _mm_set1_epi8(static_cast<char>(SUBST));
    for (; end - data >= 24; data += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        const __m128i lanes = maskableLanes(block);
        const auto bits = static_cast<unsigned int>(_mm_movemask_epi8(lanes));
        if (bits == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            out += 16;
            continue;
        }
        out = expandBlock(out, _mm_or_si128(_mm_andnot_si128(lanes, block), _mm_and_si128(lanes, substs)),
            _mm_xor_si128(block, substs), bits);
    }
    outRef = out;
    dataRef = data;
}

// RYLUTILS_SSSE3_EXCL_STOP

// RYLUTILS_AVX2_EXCL_START
// The maskable bytes of a 32-byte block as 0xFF lanes, as maskableLanes.
__attribute__((target("avx2"))) inline __m256i maskableLanes256(__m256i block) noexcept
{
    const __m256i stxEtx = _mm256_cmpeq_epi8(_mm256_or_si256(block, _mm256_set1_epi8(0x01)), _mm256_set1_epi8(0x03));
    const __m256i xonXoff = _mm256_cmpeq_epi8(_mm256_or_si256(block, _mm256_set1_epi8(0x02)), _mm256_set1_epi8(0x13));
    const __m256i subst = _mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(SUBST)));
    return _mm256_or_si256(_mm256_or_si256(stxEtx, xonXoff), subst);
}

__attribute__((target("avx2,popcnt"))) void maskIntoAvx2(
    char *&outRef, const unsigned char *&dataRef, const unsigned char *end) noexcept
{
    char *out = outRef;
    const unsigned char *data = dataRef;
    const __m256i substs = _mm256_set1_epi8(static_cast<char>(SUBST));
    for (; end - data >= 40; data += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
        const __m256i lanes = maskableLanes256(block);
        const auto bits = static_cast<unsigned int>(_mm256_movemask_epi8(lanes));
        if (bits == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), block);
            out += 32;
            continue;
        }
        const __m256i firsts = _mm256_blendv_epi8(block, substs, lanes);
        const __m256i seconds = _mm256_xor_si256(block, substs);
        out = expandBlock(out, _mm256_castsi256_si128(firsts), _mm256_castsi256_si128(seconds), bits);
        out = expandBlock(out, _mm256_extracti128_si256(firsts, 1), _mm256_extracti128_si256(seconds, 1), bits >> 16);
    }
    outRef = out;
    dataRef = data;
}
// RYLUTILS_AVX2_EXCL_STOP
#endif

// Writes the masked form of the range to out and returns the end of what was written. The
// caller guarantees room for the whole masked form and one byte more, which the last byte may
// overwrite (the frame's ETX follows every content).
char *maskInto(char *out, const unsigned char *data, qsizetype size) noexcept
{
    const unsigned char *const end = data + size;
#if defined(RYLUTILS_CODEC_SSSE3)
    if (size >= 24) {
        const CodecKernels kernels = codecKernels();
        if (kernels == CodecKernels::Avx2)
            maskIntoAvx2(out, data, end); // RYLUTILS_AVX2_EXCL_LINE
        if (kernels != CodecKernels::Sse2)
            maskIntoSsse3(out, data, end); // RYLUTILS_SSSE3_EXCL_LINE
    }
#endif
#if defined(__SSE2__)
    // Copies 16 bytes at a time while no byte of them is maskable; the 16-byte store never passes
    // the end of the masked form of these 16 input bytes, which is at least as long.
    while (end - data >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        const auto bits = static_cast<unsigned int>(_mm_movemask_epi8(maskableLanes(block)));
        if (bits == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            data += 16;
            out += 16;
        } else if ((bits & (bits - 1)) == 0) {
            // One maskable byte: copy up to it, mask it, and go on right after it.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            const int first = lowestBit(bits);
            out = maskByte(out + first, data[first]);
            data += first + 1;
        } else {
            for (int i = 0; i < 16; ++i)
                out = maskByte(out, data[i]);
            data += 16;
        }
    }
#endif
    for (; data != end; ++data)
        out = maskByte(out, *data);
    return out;
}

// Unmasks from data up to at least stop (a pair may straddle it), never reading at or beyond end;
// false after a lone SUBST at the end, which is dropped.
inline bool unmaskUpTo(char *&out, const char *&data, const char *stop, const char *end) noexcept
{
    while (data < stop) {
        if (*bytes(data) != SUBST) {
            *out++ = *data++;
            continue;
        }
        if (data + 1 == end)
            return false;
        const short value = UNMASK_TABLE[*bytes(data + 1)];
        *out = static_cast<char>(value);
        out += value >= 0 ? 1 : 0;
        data += 2;
    }
    return true;
}

#if defined(RYLUTILS_CODEC_SSSE3)
// unmaskInto for processors with SSSE3: 16 bytes per step (and with AVX2, 32 bytes per step first).
// A block without SUBST is copied whole. A block whose SUBSTs stand apart is unmasked without a
// branch per pair: the second byte of each pair, read one lane further on, gives the pair's byte
// (second byte XOR 0x80, for the five known ones); that byte takes the place of the SUBST, and a
// shuffle per 8-byte half packs the bytes to keep (all but the second bytes, and but both bytes of
// an unknown pair). Blocks with adjacent SUBSTs (never written by the encoder) go byte by byte, as
// does the tail. The output never runs ahead of the input, so the stores stay inside the room for
// size bytes. Blocks follow at a fixed step, so that no load waits for the one before: carry is 1
// when the first byte of a block is the second byte of a pair that began in the block before.

// RYLUTILS_SSSE3_EXCL_START
// Second bytes of the five known pairs, as 0xFF lanes: 82 and 83, 91 and 93, 00.
__attribute__((target("ssse3,popcnt"))) inline __m128i knownSeconds(__m128i next) noexcept
{
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(0x01)), _mm_set1_epi8(static_cast<char>(SUB_ETX))),
            _mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(0x02)), _mm_set1_epi8(static_cast<char>(SUB_XOFF)))),
        _mm_cmpeq_epi8(next, _mm_setzero_si128()));
}

// The bytes to keep of a block whose pairs start at the bits of starts (none adjacent).
inline unsigned int keptBytes(unsigned int starts, unsigned int known, unsigned int carry) noexcept
{
    return ~carry & ~(starts << 1) & ~(starts & ~known);
}

// Unmasks the 16-byte block at data, whose pair starts are known to stand apart (or which has none
// but the carried one); returns the new end of out and sets carry for the next block.
__attribute__((target("ssse3,popcnt"))) inline char *unmaskBlock16(
    char *out, const char *data, unsigned int starts, __m128i block, __m128i isSubst, unsigned int &carry) noexcept
{
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 1));
    const auto known = static_cast<unsigned int>(_mm_movemask_epi8(knownSeconds(next)));
    const __m128i merged = _mm_or_si128(_mm_andnot_si128(isSubst, block),
        _mm_and_si128(isSubst, _mm_xor_si128(next, _mm_set1_epi8(static_cast<char>(SUBST)))));
    const unsigned int keep = keptBytes(starts, known, carry) & 0xFFFFU;
    const unsigned int low = keep & 0xFFU;
    const unsigned int high = keep >> 8;
    const __m128i shuffle = _mm_add_epi8(
        _mm_set_epi64x(static_cast<long long>(COMPACT_TABLE[high]), static_cast<long long>(COMPACT_TABLE[low])),
        _mm_set_epi64x(0x0808080808080808LL, 0));
    const __m128i packed = _mm_shuffle_epi8(merged, shuffle);
    const int lowCount = __builtin_popcount(low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + lowCount), _mm_unpackhi_epi64(packed, packed));
    carry = (starts >> 15) & 1U;
    return out + lowCount + __builtin_popcount(high);
}

// The 16-byte loop, from data with carry, while at least 17 bytes are left; then the tail.
__attribute__((target("ssse3,popcnt"))) char *unmaskTailSsse3(
    char *out, const char *data, const char *end, unsigned int carry) noexcept
{
    const __m128i substs = _mm_set1_epi8(static_cast<char>(SUBST));
    for (; end - data >= 17; data += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        const __m128i isSubst = _mm_cmpeq_epi8(block, substs);
        const unsigned int starts = static_cast<unsigned int>(_mm_movemask_epi8(isSubst)) & ~carry;
        if ((starts | carry) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            out += 16;
        } else if ((starts & (starts >> 1)) != 0) {
            const char *at = data + carry;
            unmaskUpTo(out, at, data + 16, end);
            carry = static_cast<unsigned int>(at - (data + 16));
        } else {
            out = unmaskBlock16(out, data, starts, block, isSubst, carry);
        }
    }
    data += carry;
    unmaskUpTo(out, data, end, end);
    return out;
}

__attribute__((target("ssse3,popcnt"))) char *unmaskIntoSsse3(char *out, const char *data, qsizetype size) noexcept
{
    return unmaskTailSsse3(out, data, data + size, 0);
}
// RYLUTILS_SSSE3_EXCL_STOP

// RYLUTILS_AVX2_EXCL_START
__attribute__((target("avx2,popcnt"))) char *unmaskIntoAvx2(char *out, const char *data, qsizetype size) noexcept
{
    const char *const end = data + size;
    const __m256i substs = _mm256_set1_epi8(static_cast<char>(SUBST));
    const __m256i oddHalves = _mm256_set_epi64x(0x0808080808080808LL, 0, 0x0808080808080808LL, 0);
    unsigned int carry = 0;
    for (; end - data >= 33; data += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
        const __m256i isSubst = _mm256_cmpeq_epi8(block, substs);
        const unsigned int starts = static_cast<unsigned int>(_mm256_movemask_epi8(isSubst)) & ~carry;
        if ((starts | carry) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), block);
            out += 32;
            continue;
        }
        if ((starts & (starts >> 1)) != 0) {
            const char *at = data + carry;
            unmaskUpTo(out, at, data + 32, end);
            carry = static_cast<unsigned int>(at - (data + 32));
            continue;
        }
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + 1));
        const __m256i known256
            = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(0x01)),
                                                  _mm256_set1_epi8(static_cast<char>(SUB_ETX))),
                                  _mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(0x02)),
                                      _mm256_set1_epi8(static_cast<char>(SUB_XOFF)))),
                _mm256_cmpeq_epi8(next, _mm256_setzero_si256()));
        const auto known = static_cast<unsigned int>(_mm256_movemask_epi8(known256));
        const __m256i merged = _mm256_blendv_epi8(block, _mm256_xor_si256(next, substs), isSubst);
        const unsigned int keep = keptBytes(starts, known, carry);
        const unsigned int k0 = keep & 0xFFU;
        const unsigned int k1 = (keep >> 8) & 0xFFU;
        const unsigned int k2 = (keep >> 16) & 0xFFU;
        const unsigned int k3 = keep >> 24;
        const __m256i shuffle = _mm256_add_epi8(
            _mm256_set_epi64x(static_cast<long long>(COMPACT_TABLE[k3]), static_cast<long long>(COMPACT_TABLE[k2]),
                static_cast<long long>(COMPACT_TABLE[k1]), static_cast<long long>(COMPACT_TABLE[k0])),
            oddHalves);
        const __m256i packed = _mm256_shuffle_epi8(merged, shuffle);
        const __m128i front = _mm256_castsi256_si128(packed);
        const __m128i back = _mm256_extracti128_si256(packed, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), front);
        out += __builtin_popcount(k0);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_unpackhi_epi64(front, front));
        out += __builtin_popcount(k1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), back);
        out += __builtin_popcount(k2);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_unpackhi_epi64(back, back));
        out += __builtin_popcount(k3);
        carry = starts >> 31;
    }
    return unmaskTailSsse3(out, data, end, carry);
}
// RYLUTILS_AVX2_EXCL_STOP
#endif

// Frame bodies from this size on are unmasked by the SSSE3 or AVX2 kernel. Shorter ones, SFM
// bodies among them, keep the SSE2 loop: the SFM decoder sums the content right after unmasking it,
// and on a 255-byte payload that took twice as long behind the kernels' 8-byte stores.
constexpr qsizetype SIMD_UNMASK_SIZE = 1024;

// Writes the unmasked form of the range to out (which has room for size bytes) and returns the
// end of what was written. Pairs with an unknown second byte and a trailing lone SUBST are
// dropped; nothing beyond the range is read.
char *unmaskInto(char *out, const char *data, qsizetype size) noexcept
{
#if defined(RYLUTILS_CODEC_SSSE3)
    if (size >= SIMD_UNMASK_SIZE) {
        const CodecKernels kernels = codecKernels();
        if (kernels == CodecKernels::Avx2)
            return unmaskIntoAvx2(out, data, size); // RYLUTILS_AVX2_EXCL_LINE
        if (kernels == CodecKernels::Ssse3)
            return unmaskIntoSsse3(out, data, size); // RYLUTILS_SSSE3_EXCL_LINE
    }
#endif
    const char *const end = data + size;
#if defined(__SSE2__)
    // Copies 16 bytes at a time while none of them is SUBST. The output never runs ahead of the
    // input, so the 16-byte store stays inside the room for size bytes.
    const __m128i substs = _mm_set1_epi8(static_cast<char>(SUBST));
    while (end - data >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        const auto bits = static_cast<unsigned int>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, substs)));
        if (bits == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            data += 16;
            out += 16;
        } else if ((bits & (bits - 1)) == 0) {
            // One SUBST: copy up to it, unmask its pair, and go on right after the pair.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            const int first = lowestBit(bits);
            data += first;
            out += first;
            if (data + 1 == end)
                return out; // a lone SUBST at the end
            const short value = UNMASK_TABLE[*bytes(data + 1)];
            *out = static_cast<char>(value);
            out += value >= 0 ? 1 : 0;
            data += 2;
        } else if (!unmaskUpTo(out, data, data + 16, end)) {
            return out;
        }
    }
#endif
    unmaskUpTo(out, data, end, end);
    return out;
}

// A part of a telegram's content.
struct Part
{
    const unsigned char *data;
    qsizetype size;
};

// Content up to this size is masked in one pass into a buffer on the stack and then copied into
// a telegram of its final size; longer content is counted first and masked in place.
constexpr qsizetype STACK_CONTENT_SIZE = 512;

// A telegram made of STX, the masked form of the parts, ETX, allocated once at its final size.
// maskable is the number of maskable bytes in the parts when the caller knows it, or -1.
QByteArray frameMasked(std::initializer_list<Part> parts, qsizetype maskable = -1)
{
    qsizetype contentSize = 0;
    for (const Part &part : parts)
        contentSize += part.size;
    if (contentSize <= STACK_CONTENT_SIZE) {
        // STX, at most two bytes per content byte, ETX, and the byte maskInto may write ahead.
        char buffer[1 + 2 * STACK_CONTENT_SIZE + 1 + 1];
        char *out = buffer;
        *out++ = static_cast<char>(STX);
        for (const Part &part : parts)
            out = maskInto(out, part.data, part.size);
        *out++ = static_cast<char>(ETX);
        return QByteArray(buffer, out - buffer);
    }
    qsizetype size = 2 + contentSize;
    if (maskable >= 0) {
        size += maskable;
    } else {
        for (const Part &part : parts)
            size += countMaskable(part.data, part.size);
    }
    QByteArray telegram(size, Qt::Uninitialized);
    char *out = telegram.data();
    *out++ = static_cast<char>(STX);
    for (const Part &part : parts)
        out = maskInto(out, part.data, part.size);
    *out = static_cast<char>(ETX);
    return telegram;
}

// Reads a message's payload in place, without the reference counting of SfmMessage::payload(),
// and moves a new payload in, without that of SfmMessage::setPayload().
struct PayloadAccess : SfmMessage
{
    static const QByteArray &of(const SfmMessage &message) noexcept { return message.*(&PayloadAccess::m_payload); }
    static QByteArray &of(SfmMessage &message) noexcept { return message.*(&PayloadAccess::m_payload); }
};

// Frame bodies up to this size are unmasked into a buffer on the stack. A decodable SFM body
// holds at most 2 * 259 bytes, unless it also holds unknown pairs.
constexpr qsizetype STACK_BODY_SIZE = 1024;

// The identifier named by the first two bytes of the unmasked body (the content's header), or
// nullopt when the body unmasks to fewer than two bytes. Unmasks only as far as it needs to.
std::optional<unsigned int> headerIdOf(const unsigned char *body, qsizetype size) noexcept
{
    unsigned int header[2] = {};
    int got = 0;
    for (qsizetype i = 0; i < size && got < 2; ++i) {
        unsigned int value = body[i];
        if (value == SUBST) {
            if (++i == size)
                break; // a lone SUBST at the end
            const short pair = UNMASK_TABLE[body[i]];
            if (pair < 0)
                continue; // an unknown pair is dropped
            value = static_cast<unsigned int>(pair);
        }
        header[got++] = value;
    }
    if (got < 2)
        return std::nullopt;
    return ((header[0] & 0x7FU) << 8) | header[1];
}

// The header identifier of a telegram whose frame was not checked: its body is whatever lies
// between its first and its last byte.
std::optional<unsigned int> headerIdOfTelegram(const unsigned char *telegram, qsizetype size) noexcept
{
    return size >= 4 ? headerIdOf(telegram + 1, size - 2) : std::nullopt;
}

// The message of checked SFM content (no check byte, at least HEADER_SIZE bytes).
SfmMessage getSfmMessage(const char *content, qsizetype size)
{
    const unsigned char *data = bytes(content);
    SfmMessage message;
    message.setId((static_cast<unsigned int>(data[0] & 0x7FU) << 8) | data[1]);
    message.setRtr((data[0] & 0x80U) != 0);
    PayloadAccess::of(message) = QByteArray(content + HEADER_SIZE, size - HEADER_SIZE);
    return message;
}

std::array<char, 2> getHeader(const SfmMessage &message) noexcept
{
    const unsigned int id = message.id();
    return {static_cast<char>((message.rtr() ? 0x80U : 0x00U) | ((id >> 8) & 0x7FU)), static_cast<char>(id & 0xFFU)};
}

} // namespace

CodecKernels processorCodecKernels() noexcept
{
#if defined(RYLUTILS_CODEC_SSSE3)
    // One processor takes one way through these branches: they are left out of the branch count.
    const bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"); // GCOVR_EXCL_BR_LINE
    const bool avx2 = ssse3 && __builtin_cpu_supports("avx2"); // GCOVR_EXCL_BR_LINE
    return avx2 ? CodecKernels::Avx2 : ssse3 ? CodecKernels::Ssse3 : CodecKernels::Sse2; // GCOVR_EXCL_BR_LINE
#else
    return CodecKernels::Sse2;
#endif
}

#if defined(RYLUTILS_CODEC_KERNELS_SELECTABLE)
CodecKernels selectCodecKernels(CodecKernels kernels) noexcept
{
    selectedKernels = kernels;
    return codecKernels();
}
#endif

int lenMaskedData(const QByteArray &data)
{
    const qsizetype size = data.size();
    if (size >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max(); // the count is at least the size: saturated unread
    qsizetype result = size + countMaskable(bytes(data), size);
    result += mustBeMasked(static_cast<unsigned char>((size >> 8) & 0xFF)) ? 1 : 0;
    result += mustBeMasked(static_cast<unsigned char>(size & 0xFF)) ? 1 : 0;
    result += mustBeMasked(complement(byteSum(bytes(data), size))) ? 1 : 0;
    // A count beyond the range of int (an argument of 2 GiB or more, or of 1 GiB or more with
    // many maskable bytes) saturates instead of wrapping to a negative value.
    return static_cast<int>(std::min<qsizetype>(result, std::numeric_limits<int>::max()));
}

QByteArray byteStreamFromSfmMessage(const SfmMessage &message)
{
    const QByteArray &payload = PayloadAccess::of(message);
    const std::array<char, 2> header = getHeader(message);
    const std::array<unsigned char, 3> head = {static_cast<unsigned char>(header[0]),
        static_cast<unsigned char>(header[1]), static_cast<unsigned char>(payload.size() & 0xFF)};
    const unsigned char checksum
        = complement(static_cast<unsigned char>(byteSum(bytes(payload), payload.size()) + head[0] + head[1] + head[2]));
    return frameMasked({{head.data(), HEADER_SIZE}, {bytes(payload), payload.size()}, {&checksum, CHECKSUM_SIZE}});
}

SfmDecodeResult decodeSfmTelegram(QByteArrayView telegram)
{
    // The checks in their order: size, frame, check byte, content size, length byte.
    const qsizetype size = telegram.size();
    const unsigned char *data = bytes(telegram.data());
    if (size < MINIMUM_BYTE_SIZE)
        return {TelegramError::MinimumSize, headerIdOfTelegram(data, size)};
    if (data[0] != STX || data[size - 1] != ETX)
        return {TelegramError::Framing, headerIdOfTelegram(data, size)};

    const qsizetype bodySize = size - 2;
    char stackContent[STACK_BODY_SIZE];
    std::unique_ptr<char[]> heapContent;
    char *content = stackContent;
    if (bodySize > STACK_BODY_SIZE) {
        heapContent.reset(new char[static_cast<std::size_t>(bodySize)]);
        content = heapContent.get();
    }
    const qsizetype contentSize = unmaskInto(content, telegram.data() + 1, bodySize) - content;
    const unsigned char *unmasked = bytes(content);
    const std::optional<unsigned int> headerId = contentSize >= 2
        ? std::optional<unsigned int>((static_cast<unsigned int>(unmasked[0] & 0x7FU) << 8) | unmasked[1])
        : std::nullopt;

    if (contentSize == 0)
        return {TelegramError::Checksum, headerId};
    const qsizetype messageSize = contentSize - CHECKSUM_SIZE;
    if (complement(byteSum(unmasked, messageSize)) != unmasked[messageSize])
        return {TelegramError::Checksum, headerId};
    if (messageSize < HEADER_SIZE)
        return {TelegramError::TooShort, headerId};
    if (unmasked[2] != messageSize - HEADER_SIZE)
        return {TelegramError::LengthMismatch, headerId};
    return SfmDecodeResult(getSfmMessage(content, messageSize));
}

SfmMessage byteStreamToSfmMessage(const QByteArray &telegram)
{
    SfmDecodeResult result = decodeSfmTelegram(telegram);
    if (!result.ok())
        throw ConversionError(result.errorText());
    return result.takeMessage();
}

QByteArray byteStreamFromEscMessage(const QByteArray &payload)
{
    // A one-byte payload travels with a copy of itself in place of the checksum.
    if (payload.size() > STACK_CONTENT_SIZE) {
        // Long content is counted before it is masked: the count and the checksum in one pass.
        const CountAndSum counted = countAndSum(bytes(payload), payload.size());
        const unsigned char check = complement(counted.sum);
        return frameMasked({{bytes(payload), payload.size()}, {&check, CHECKSUM_SIZE}},
            counted.maskable + (mustBeMasked(check) ? 1 : 0));
    }
    const unsigned char check
        = payload.size() == 1 ? bytes(payload)[0] : complement(byteSum(bytes(payload), payload.size()));
    return frameMasked({{bytes(payload), payload.size()}, {&check, CHECKSUM_SIZE}});
}

EscDecodeResult decodeEscTelegram(QByteArrayView telegram)
{
    const qsizetype size = telegram.size();
    if (size < 2)
        return EscDecodeResult(TelegramError::EscTooShort);
    const unsigned char *data = bytes(telegram.data());
    if (data[0] != STX || data[size - 1] != ETX)
        return EscDecodeResult(TelegramError::Framing);
    const qsizetype bodySize = size - 2;
    QByteArray payload(bodySize, Qt::Uninitialized);
    const char *end = unmaskInto(payload.data(), telegram.data() + 1, bodySize);
    // The check byte is dropped unverified; an empty content gives an empty payload.
    payload.truncate(std::max<qsizetype>(end - payload.constData() - CHECKSUM_SIZE, 0));
    return EscDecodeResult(std::move(payload));
}

QByteArray byteStreamToEscMessage(const QByteArray &telegram)
{
    EscDecodeResult result = decodeEscTelegram(telegram);
    if (result.error() == TelegramError::EscTooShort)
        return QByteArray(ERROR_RESULT, sizeof(ERROR_RESULT) - 1);
    if (!result.ok())
        throw ConversionError(result.errorText());
    return result.takePayload();
}

} // namespace RylUtils
