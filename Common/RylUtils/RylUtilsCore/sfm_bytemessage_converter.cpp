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
// half to its front, in order, and zero the lanes behind them.
constexpr std::array<quint64, 256> COMPACT_TABLE = [] {
    std::array<quint64, 256> table {};
    for (unsigned mask = 0; mask < 256; ++mask) {
        quint64 indices = 0x8080808080808080ULL; // zero
        int lane = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((mask >> bit) & 1U) {
                indices &= ~(quint64(0xFF) << (8 * lane));
                indices |= quint64(bit) << (8 * lane++);
            }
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

// What masking makes of each byte, read from tables so that masking one byte takes no branch: its
// first byte (SUBST for a maskable byte, else the byte), and 1 for a maskable byte, else 0.
constexpr std::array<unsigned char, 256> FIRST_TABLE = [] {
    std::array<unsigned char, 256> table {};
    for (int byte = 0; byte < 256; ++byte)
        table[static_cast<std::size_t>(byte)]
            = mustBeMasked(static_cast<unsigned char>(byte)) ? SUBST : static_cast<unsigned char>(byte);
    return table;
}();
constexpr std::array<unsigned char, 256> MASKABLE_TABLE = [] {
    std::array<unsigned char, 256> table {};
    for (int byte = 0; byte < 256; ++byte)
        table[static_cast<std::size_t>(byte)] = mustBeMasked(static_cast<unsigned char>(byte)) ? 1 : 0;
    return table;
}();

// Writes the masked form of one byte at out (two bytes are always written; the second one only
// counts for a maskable byte) and returns the end of the masked form.
inline char *maskByte(char *out, unsigned char byte) noexcept
{
    out[0] = static_cast<char>(FIRST_TABLE[byte]);
    out[1] = static_cast<char>(PAIR_TABLE[byte]);
    return out + 1 + MASKABLE_TABLE[byte];
}

#if defined(RYLUTILS_CODEC_SSSE3)
// The SSSE3 and AVX2 kernels mask and unmask without a branch per byte to mask or per pair: each
// 8-byte group costs the same few instructions whatever it holds. What branches remain are taken per
// block (the SSSE3 unmasking copies a block without a SUBST whole) or per chunk of long content.
//
// Masking: each maskable byte of a block becomes SUBST, the block XOR 0x80 holds the second byte
// of every pair (02 -> 82, 03 -> 83, 11 -> 91, 13 -> 93, 80 -> 00), and one pshufb per 8-byte group,
// with indices from EXPAND_TABLE chosen by the group's 8 bits of maskable bytes, interleaves the
// two; the output advances by 8 plus the group's count of maskable bytes. Each group's 16-byte
// store ends at most 8 bytes behind the masked form of its block.
//
// Unmasking: each SUBST is replaced by its second byte XOR 0x80, read from the block one byte
// further on, and one pshufb per 8-byte group, with indices from COMPACT_TABLE, keeps all but the
// second bytes of pairs (and but both bytes of an unknown pair). Blocks follow at a fixed step: carry
// is 1 when the first byte of a block is the second byte of a pair that began in the block before.
// A block with two adjacent SUBSTs (which no encoder writes) goes byte by byte.

// RYLUTILS_SSSE3_EXCL_START
// Shuffle indices that move lanes s to 15 of a block to its front and zero the rest: the 16
// bytes from SHIFT_WINDOW + s.
alignas(32) constexpr unsigned char SHIFT_WINDOW[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x80,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// For n from 8 to 16, the shuffle that turns two 8-byte loads, of the n bytes' first 8 and last 8,
// into those n bytes in order, the lanes behind them zero.
constexpr std::array<ExpandIndices, 9> PARTIAL_TABLE = [] {
    std::array<ExpandIndices, 9> table {};
    for (int n = 8; n <= 16; ++n) {
        for (int lane = 0; lane < 16; ++lane) {
            table[static_cast<std::size_t>(n - 8)].lane[lane] = static_cast<unsigned char>(lane < 8 ? lane
                    : lane < n                                                                      ? lane + 16 - n
                                                                                                    : 0x80);
        }
    }
    return table;
}();

__attribute__((target("ssse3"))) inline __m128i loadIndices(const ExpandIndices &indices) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(indices.lane));
}

// The n bytes at data (8 <= n <= 16) in the front lanes of a block whose other lanes are zero;
// reads only those bytes.
__attribute__((target("ssse3"))) inline __m128i loadPartial(const unsigned char *data, qsizetype n) noexcept
{
    const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(data)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data + n - 8)));
    return _mm_shuffle_epi8(both, loadIndices(PARTIAL_TABLE[static_cast<std::size_t>(n - 8)]));
}

// The last rest bytes (1 to 16) before end, of a range at least 16 bytes long, in the front lanes
// of a block whose other lanes are zero.
__attribute__((target("ssse3"))) inline __m128i loadLast(const unsigned char *end, qsizetype rest) noexcept
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16)),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(SHIFT_WINDOW + 16 - rest)));
}

// The 8-bit sum of the bytes of the 64-bit lanes of sums.
__attribute__((target("ssse3"))) inline unsigned char foldSums(__m128i sums) noexcept
{
    return static_cast<unsigned char>(static_cast<quint64>(_mm_cvtsi128_si64(sums))
        + static_cast<quint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums))));
}

// Masks the first count bytes of block (the lanes behind them zero) to out and adds them to sums.
// Writes up to 32 bytes from out; returns the end of the masked form.
__attribute__((target("ssse3,popcnt"))) inline char *maskBlock16(
    char *out, __m128i block, qsizetype count, __m128i &sums) noexcept
{
    const __m128i lanes = maskableLanes(block);
    const auto bits = static_cast<unsigned int>(_mm_movemask_epi8(lanes));
    const __m128i seconds = _mm_xor_si128(block, _mm_set1_epi8(static_cast<char>(SUBST)));
    const __m128i firsts = _mm_xor_si128(block, _mm_and_si128(lanes, seconds));
    const unsigned int low = bits & 0xFFU;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
        _mm_shuffle_epi8(_mm_unpacklo_epi64(firsts, seconds), loadIndices(EXPAND_TABLE[low])));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8 + __builtin_popcount(low)),
        _mm_shuffle_epi8(_mm_unpackhi_epi64(firsts, seconds), loadIndices(EXPAND_TABLE[bits >> 8])));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(block, _mm_setzero_si128()));
    return out + count + __builtin_popcount(bits);
}

// Masks the range (at least 8 bytes) to out, which has room for twice its size and 32 bytes more,
// adds its bytes to sum and returns the end of the masked form.
__attribute__((target("ssse3,popcnt"))) char *maskRoomySsse3(
    char *out, const unsigned char *data, qsizetype size, unsigned char &sum) noexcept
{
    __m128i sums = _mm_setzero_si128();
    if (size < 16) {
        out = maskBlock16(out, loadPartial(data, size), size, sums);
    } else {
        const unsigned char *const end = data + size;
        for (; end - data >= 16; data += 16)
            out = maskBlock16(out, _mm_loadu_si128(reinterpret_cast<const __m128i *>(data)), 16, sums);
        if (data != end)
            out = maskBlock16(out, loadLast(end, end - data), end - data, sums);
    }
    sum = static_cast<unsigned char>(sum + foldSums(sums));
    return out;
}

// Masks 16 bytes per step while at least 24 are left, into room for exactly the masked form (the
// store of each block stays inside the masked form of the bytes from that block on); advances out
// and data to where it stopped.
__attribute__((target("ssse3,popcnt"))) void maskIntoSsse3(
    char *&outRef, const unsigned char *&dataRef, const unsigned char *end) noexcept
{
    // Local copies: stores through out could otherwise alias the references.
    char *out = outRef;
    const unsigned char *data = dataRef;
    __m128i sums = _mm_setzero_si128(); // unused
    for (; end - data >= 24; data += 16)
        out = maskBlock16(out, _mm_loadu_si128(reinterpret_cast<const __m128i *>(data)), 16, sums);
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

// Two 16-byte shuffles as one: first in the low lane, second in the high one.
__attribute__((target("avx2"))) inline __m256i indicesPair(
    const ExpandIndices &first, const ExpandIndices &second) noexcept
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(first.lane))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(second.lane)), 1);
}

// Masks a 32-byte block to out and adds its bytes to sums: its four 8-byte groups expanded by two
// 32-byte shuffles. Writes up to 8 bytes behind its masked form; returns the end of that form.
__attribute__((target("avx2,popcnt"))) inline char *maskBlock32(char *out, __m256i block, __m256i &sums) noexcept
{
    const __m256i lanes = maskableLanes256(block);
    const auto bits = static_cast<unsigned int>(_mm256_movemask_epi8(lanes));
    const __m256i seconds = _mm256_xor_si256(block, _mm256_set1_epi8(static_cast<char>(SUBST)));
    const __m256i firsts = _mm256_xor_si256(block, _mm256_and_si256(lanes, seconds));
    // Groups 0 and 2 in the lanes of one register, groups 1 and 3 in those of the other.
    const __m256i even = _mm256_shuffle_epi8(_mm256_unpacklo_epi64(firsts, seconds),
        indicesPair(EXPAND_TABLE[bits & 0xFFU], EXPAND_TABLE[(bits >> 16) & 0xFFU]));
    const __m256i odd = _mm256_shuffle_epi8(_mm256_unpackhi_epi64(firsts, seconds),
        indicesPair(EXPAND_TABLE[(bits >> 8) & 0xFFU], EXPAND_TABLE[bits >> 24]));
    // Where each group starts, each from its own count, so that the four stores do not wait on each
    // other.
    char *const group1 = out + 8 + __builtin_popcount(bits & 0xFFU);
    char *const group2 = out + 16 + __builtin_popcount(bits & 0xFFFFU);
    char *const group3 = out + 24 + __builtin_popcount(bits & 0xFFFFFFU);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(even));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(group1), _mm256_castsi256_si128(odd));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(group2), _mm256_extracti128_si256(even, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(group3), _mm256_extracti128_si256(odd, 1));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(block, _mm256_setzero_si256()));
    return out + 32 + __builtin_popcount(bits);
}

// maskRoomySsse3 for processors with AVX2, for ranges of at least 32 bytes.
__attribute__((target("avx2,popcnt"))) char *maskRoomyAvx2(
    char *out, const unsigned char *data, qsizetype size, unsigned char &sum) noexcept
{
    const unsigned char *const end = data + size;
    __m256i sums = _mm256_setzero_si256();
    for (; end - data >= 32; data += 32)
        out = maskBlock32(out, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data)), sums);
    __m128i sums128 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    if (end - data >= 16) {
        out = maskBlock16(out, _mm_loadu_si128(reinterpret_cast<const __m128i *>(data)), 16, sums128);
        data += 16;
    }
    if (data != end)
        out = maskBlock16(out, loadLast(end, end - data), end - data, sums128);
    sum = static_cast<unsigned char>(sum + foldSums(sums128));
    return out;
}

// Long content is looked at in chunks of this size first: a chunk without a byte to mask (or without
// a SUBST, when unmasking) is copied whole, any other goes through the kernel block by block without
// a branch. The branch is taken once per chunk, well predicted on content that is mostly clean and
// on content that is mostly not. Of 64, 128 and 256 bytes, 128 measured best over escape-free,
// sparse (1 in 256), random and cold content (smaller chunks are faster warm and slower cold).
constexpr qsizetype CLEAN_CHUNK = 128;

// The lanes of a block that make it not clean: SUBSTs for unmasking, bytes to mask for masking.
template<bool Unmasking>
__attribute__((target("avx2"))) inline __m256i uncleanLanes(__m256i block) noexcept
{
    if constexpr (Unmasking)
        return _mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(SUBST)));
    else
        return maskableLanes256(block);
}

// True when no 32-byte block of the chunk at data has an unclean lane.
template<bool Unmasking>
__attribute__((target("avx2"))) inline bool isClean(const void *data) noexcept
{
    const auto *blocks = static_cast<const __m256i *>(data);
    __m256i any = uncleanLanes<Unmasking>(_mm256_loadu_si256(blocks));
    for (int k = 1; k < CLEAN_CHUNK / 32; ++k)
        any = _mm256_or_si256(any, uncleanLanes<Unmasking>(_mm256_loadu_si256(blocks + k)));
    return _mm256_testz_si256(any, any) != 0;
}

// Copies the chunk at data to out and returns the sum of its bytes in four 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i copyChunk(void *out, const void *data) noexcept
{
    const auto *blocks = static_cast<const __m256i *>(data);
    auto *outBlocks = static_cast<__m256i *>(out);
    __m256i sums = _mm256_setzero_si256();
    for (int k = 0; k < CLEAN_CHUNK / 32; ++k) {
        const __m256i block = _mm256_loadu_si256(blocks + k);
        _mm256_storeu_si256(outBlocks + k, block);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(block, _mm256_setzero_si256()));
    }
    return sums;
}

// maskIntoSsse3 for processors with AVX2: 32 bytes per step while at least 40 are left.
__attribute__((target("avx2,popcnt"))) void maskIntoAvx2(
    char *&outRef, const unsigned char *&dataRef, const unsigned char *end) noexcept
{
    char *out = outRef;
    const unsigned char *data = dataRef;
    __m256i sums = _mm256_setzero_si256(); // unused
    while (end - data >= 40) {
        const unsigned char *stop = data + 32;
        if (end - data >= CLEAN_CHUNK + 8) {
            if (isClean<false>(data)) {
                copyChunk(out, data);
                out += CLEAN_CHUNK;
                data += CLEAN_CHUNK;
                continue;
            }
            stop = data + CLEAN_CHUNK;
        }
        for (; data < stop; data += 32)
            out = maskBlock32(out, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data)), sums);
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

// Room that maskWithSum needs beyond twice the size of its range.
constexpr qsizetype MASK_SLACK = 32;

// Writes the masked form of the range to out, which has room for twice its size and MASK_SLACK
// bytes more, adds its bytes to sum (wrapping) and returns the end of the masked form. One pass
// with the SSSE3 and AVX2 kernels.
char *maskWithSum(char *out, const unsigned char *data, qsizetype size, unsigned char &sum) noexcept
{
#if defined(RYLUTILS_CODEC_SSSE3)
    if (size >= 8) {
        const CodecKernels kernels = codecKernels();
        if (kernels == CodecKernels::Avx2 && size >= 32)
            return maskRoomyAvx2(out, data, size, sum); // RYLUTILS_AVX2_EXCL_LINE
        if (kernels != CodecKernels::Sse2)
            return maskRoomySsse3(out, data, size, sum); // RYLUTILS_SSSE3_EXCL_LINE
    }
#endif
    sum = static_cast<unsigned char>(sum + byteSum(data, size));
    return maskInto(out, data, size);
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

// The 8-bit sum of the bytes from begin to end.
inline unsigned char sumOf(const char *begin, const char *end) noexcept
{
    return byteSum(bytes(begin), end - begin);
}

#if defined(RYLUTILS_CODEC_SSSE3)
// RYLUTILS_SSSE3_EXCL_START
// Second bytes of the five known pairs, as 0xFF lanes: 82 and 83, 91 and 93, 00.
__attribute__((target("ssse3,popcnt"))) inline __m128i knownSeconds(__m128i next) noexcept
{
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(0x01)), _mm_set1_epi8(static_cast<char>(SUB_ETX))),
            _mm_cmpeq_epi8(_mm_or_si128(next, _mm_set1_epi8(0x02)), _mm_set1_epi8(static_cast<char>(SUB_XOFF)))),
        _mm_cmpeq_epi8(next, _mm_setzero_si128()));
}

// The bytes to keep of a block whose pairs start at the bits of starts (none adjacent), whose
// second bytes are known at the bits of known, whose first byte is the second byte of a pair at
// the bit of carry (or 0).
inline unsigned int keptBytes(unsigned int starts, unsigned int known, unsigned int carry) noexcept
{
    return ~carry & ~(starts << 1) & ~(starts & ~known);
}

// Unmasks the lanes of block at the bits of valid, whose pairs start at the bits of starts (none
// adjacent, all of them valid); next is the block one byte further on, known the valid lanes
// whose next byte is a known second byte. Adds the bytes written to sums; writes up to 16 bytes
// from out and returns the end of the unmasked form.
template<bool Sum>
__attribute__((target("ssse3,popcnt"))) inline char *unmaskBlock16(char *out, __m128i block, __m128i next,
    __m128i isSubst, unsigned int starts, unsigned int known, unsigned int keep, __m128i &sums) noexcept
{
    const __m128i merged = _mm_or_si128(_mm_andnot_si128(isSubst, block),
        _mm_and_si128(isSubst, _mm_xor_si128(next, _mm_set1_epi8(static_cast<char>(SUBST)))));
    keep &= keptBytes(starts, known, 0);
    const unsigned int low = keep & 0xFFU;
    const unsigned int high = (keep >> 8) & 0xFFU;
    // COMPACT_TABLE zeroes the lanes behind the kept bytes, so that the sum adds only those.
    const __m128i shuffle = _mm_add_epi8(
        _mm_set_epi64x(static_cast<long long>(COMPACT_TABLE[high]), static_cast<long long>(COMPACT_TABLE[low])),
        _mm_set_epi64x(0x0808080808080808LL, 0));
    const __m128i packed = _mm_shuffle_epi8(merged, shuffle);
    const int lowCount = __builtin_popcount(low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + lowCount), _mm_unpackhi_epi64(packed, packed));
    if constexpr (Sum)
        sums = _mm_add_epi64(sums, _mm_sad_epu8(packed, _mm_setzero_si128()));
    return out + lowCount + __builtin_popcount(high);
}

// Unmasks the lanes of block at the bits of valid, the last ones of the range (which ends at end):
// carry is the bit of the lane that is the second byte of a pair begun before, rest the first
// byte to unmask. A SUBST in the last lane pairs with nothing and is dropped. A block with
// adjacent SUBSTs goes byte by byte from rest. Adds the bytes written to sum.
template<bool Sum>
__attribute__((target("ssse3,popcnt"))) inline char *unmaskLastBlock(char *out, __m128i block, unsigned int valid,
    unsigned int carry, const char *rest, const char *end, unsigned char &sum) noexcept
{
    const __m128i isSubst = _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(SUBST)));
    const unsigned int starts = static_cast<unsigned int>(_mm_movemask_epi8(isSubst)) & valid & ~carry;
    if ((starts & (starts >> 1)) != 0) {
        char *const from = out;
        unmaskUpTo(out, rest, end, end);
        if constexpr (Sum)
            sum = static_cast<unsigned char>(sum + sumOf(from, out));
        return out;
    }
    const __m128i next = _mm_srli_si128(block, 1);
    const auto known = static_cast<unsigned int>(_mm_movemask_epi8(knownSeconds(next))) & (valid >> 1);
    __m128i sums = _mm_setzero_si128();
    out = unmaskBlock16<Sum>(out, block, next, isSubst, starts, known, valid & ~carry, sums);
    if constexpr (Sum)
        sum = static_cast<unsigned char>(sum + foldSums(sums));
    return out;
}

// Unmasks from data (with carry) to end, 16 bytes per step, then the last 1 to 16 bytes in a block
// that ends at end, all at a fixed step. The whole range starts at least 16 bytes before end, and
// end[0] is readable. Adds the bytes written to sum.
template<bool Sum>
__attribute__((target("ssse3,popcnt"))) char *unmaskTailSsse3(
    char *out, const char *data, const char *end, unsigned int carry, unsigned char &sum) noexcept
{
    const __m128i substs = _mm_set1_epi8(static_cast<char>(SUBST));
    __m128i sums = _mm_setzero_si128();
    for (; end - data > 16; data += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        const __m128i isSubst = _mm_cmpeq_epi8(block, substs);
        const unsigned int starts = static_cast<unsigned int>(_mm_movemask_epi8(isSubst)) & ~carry;
        if ((starts | carry) == 0) {
            // A block without a pair: copied whole. With SSSE3 only this measured faster than the
            // compaction of every block, which the AVX2 loop does.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), block);
            out += 16;
            if constexpr (Sum)
                sums = _mm_add_epi64(sums, _mm_sad_epu8(block, _mm_setzero_si128()));
            continue;
        }
        if ((starts & (starts >> 1)) != 0) {
            char *const from = out;
            const char *at = data + carry;
            unmaskUpTo(out, at, data + 16, end);
            if constexpr (Sum)
                sum = static_cast<unsigned char>(sum + sumOf(from, out));
            carry = static_cast<unsigned int>(at - (data + 16));
            continue;
        }
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 1));
        const auto known = static_cast<unsigned int>(_mm_movemask_epi8(knownSeconds(next)));
        out = unmaskBlock16<Sum>(out, block, next, isSubst, starts, known, ~carry & 0xFFFFU, sums);
        carry = (starts >> 15) & 1U;
    }
    if constexpr (Sum)
        sum = static_cast<unsigned char>(sum + foldSums(sums));
    // The last block (1 to 16 bytes) ends at end: its lanes before 16 - rest were unmasked already.
    const auto shift = static_cast<unsigned int>(16 - (end - data));
    return unmaskLastBlock<Sum>(out, _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16)),
        (0xFFFFU << shift) & 0xFFFFU, carry << shift, data + carry, end, sum);
}

// Unmasks a range of 8 to 15 bytes in one block, adding the bytes written to sum.
template<bool Sum>
__attribute__((target("ssse3,popcnt"))) char *unmaskShortSsse3(
    char *out, const char *data, qsizetype size, unsigned char &sum) noexcept
{
    return unmaskLastBlock<Sum>(out, loadPartial(bytes(data), size), (1U << size) - 1U, 0, data, data + size, sum);
}
// RYLUTILS_SSSE3_EXCL_STOP

// RYLUTILS_AVX2_EXCL_START
// Unmasks 32 bytes per step while more than 32 are left, then hands over to the 16-byte loop.
template<bool Sum>
__attribute__((target("avx2,popcnt"))) char *unmaskIntoAvx2(
    char *out, const char *data, qsizetype size, unsigned char &sum) noexcept
{
    const char *const end = data + size;
    const __m256i substs = _mm256_set1_epi8(static_cast<char>(SUBST));
    const __m256i oddHalves = _mm256_set_epi64x(0x0808080808080808LL, 0, 0x0808080808080808LL, 0);
    __m256i sums = _mm256_setzero_si256();
    unsigned int carry = 0;
    while (end - data > 32) {
        const char *stop = data + 32;
        if (carry == 0 && end - data > CLEAN_CHUNK) {
            if (isClean<true>(data)) {
                const __m256i chunkSums = copyChunk(out, data);
                if constexpr (Sum)
                    sums = _mm256_add_epi64(sums, chunkSums);
                out += CLEAN_CHUNK;
                data += CLEAN_CHUNK;
                continue;
            }
            stop = data + CLEAN_CHUNK;
        }
        for (; data < stop; data += 32) {
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
            const __m256i isSubst = _mm256_cmpeq_epi8(block, substs);
            const unsigned int starts = static_cast<unsigned int>(_mm256_movemask_epi8(isSubst)) & ~carry;
            if ((starts & (starts >> 1)) != 0) {
                char *const from = out;
                const char *at = data + carry;
                unmaskUpTo(out, at, data + 32, end);
                if constexpr (Sum)
                    sum = static_cast<unsigned char>(sum + sumOf(from, out));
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
            if constexpr (Sum)
                sums = _mm256_add_epi64(sums, _mm256_sad_epu8(packed, _mm256_setzero_si256()));
            const __m128i front = _mm256_castsi256_si128(packed);
            const __m128i back = _mm256_extracti128_si256(packed, 1);
            char *const group1 = out + __builtin_popcount(k0);
            char *const group2 = out + __builtin_popcount(keep & 0xFFFFU);
            char *const group3 = out + __builtin_popcount(keep & 0xFFFFFFU);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), front);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(group1), _mm_unpackhi_epi64(front, front));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(group2), back);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(group3), _mm_unpackhi_epi64(back, back));
            out += __builtin_popcount(keep);
            carry = starts >> 31;
        }
    }
    const __m128i sums128 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    if constexpr (Sum)
        sum = static_cast<unsigned char>(sum + foldSums(sums128));
    return unmaskTailSsse3<Sum>(out, data, end, carry, sum);
}
// RYLUTILS_AVX2_EXCL_STOP
#endif

// Where the kernels take over from the SSE2 loop. With the sum (SFM) every body of 8 bytes or more
// is unmasked by a kernel. The AVX2 kernel, which compacts every block, takes bodies from 1 KiB on:
// on SFM bodies (up to 518 bytes) the SSSE3 kernel, which copies a block without a pair whole,
// measured faster and ran fewer instructions. Without the sum (ESC) the SSSE3 kernel is not used:
// on random bodies it measured from 0.6 to 1.5 times the time of the SSE2 loop from run to run,
// which is as fast on short bodies; the AVX2 kernel was faster from 1 KiB on in every run.
constexpr qsizetype AVX2_UNMASK_SIZE = 1024;

// The room unmaskInto needs for a range of size bytes: the kernels may write up to 16 bytes behind
// the unmasked form, the SSE2 loop nothing. (A payload allocated 16 bytes larger than it must be
// would cross glibc's per-thread cache of small blocks at about 1 KiB, and cost 12 % more there.)
constexpr qsizetype unmaskRoom(qsizetype size, bool sum) noexcept
{
    return size + (sum || size >= AVX2_UNMASK_SIZE ? 16 : 0);
}

// Writes the unmasked form of the range to out, which has room for size + 16 bytes, adds the bytes
// written to sum (wrapping) when Sum is true, and returns the end of what was written. Pairs with an unknown second
// byte and a trailing lone SUBST are dropped. The byte at data[size] must be readable (in a frame,
// the ETX); its value does not matter.
template<bool Sum>
char *unmaskInto(char *out, const char *data, qsizetype size, unsigned char &sum) noexcept
{
#if defined(RYLUTILS_CODEC_SSSE3)
    if (size >= 8) {
        const CodecKernels kernels = codecKernels();
        if (kernels == CodecKernels::Avx2 && size >= AVX2_UNMASK_SIZE)
            return unmaskIntoAvx2<Sum>(out, data, size, sum); // RYLUTILS_AVX2_EXCL_LINE
        if constexpr (Sum) {
            if (kernels != CodecKernels::Sse2) {
                if (size < 16) // RYLUTILS_SSSE3_EXCL_LINE
                    return unmaskShortSsse3<Sum>(out, data, size, sum); // RYLUTILS_SSSE3_EXCL_LINE
                return unmaskTailSsse3<Sum>(out, data, data + size, 0, sum); // RYLUTILS_SSSE3_EXCL_LINE
            }
        }
    }
#endif
    char *const begin = out;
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
                break; // a lone SUBST at the end
            const short value = UNMASK_TABLE[*bytes(data + 1)];
            *out = static_cast<char>(value);
            out += value >= 0 ? 1 : 0;
            data += 2;
        } else if (!unmaskUpTo(out, data, data + 16, end)) {
            break;
        }
    }
#endif
    if (data < end)
        unmaskUpTo(out, data, end, end);
    if constexpr (Sum)
        sum = static_cast<unsigned char>(sum + sumOf(begin, out));
    return out;
}

// A part of a telegram's content.
struct Part
{
    const unsigned char *data;
    qsizetype size;
};

// Content up to this size is masked into a telegram allocated at the largest size it can take and
// then cut to its size, in one pass that also sums it; longer content is counted first, into a
// telegram of its exact size.
constexpr qsizetype ROOMY_CONTENT_SIZE = 512;

// A telegram made of STX, the masked form of the parts, ETX, allocated once at its final size.
// maskable is the number of maskable bytes in the parts.
QByteArray frameMasked(std::initializer_list<Part> parts, qsizetype maskable)
{
    qsizetype size = 2 + maskable;
    for (const Part &part : parts)
        size += part.size;
    QByteArray telegram(size, Qt::Uninitialized);
    char *out = telegram.data();
    *out++ = static_cast<char>(STX);
    for (const Part &part : parts)
        out = maskInto(out, part.data, part.size);
    *out = static_cast<char>(ETX);
    return telegram;
}

using PayloadAccess = SfmPayloadAccess;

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
    const CountAndSum counted = countAndSum(bytes(data), size);
    qsizetype result = size + counted.maskable;
    result += mustBeMasked(static_cast<unsigned char>((size >> 8) & 0xFF)) ? 1 : 0;
    result += mustBeMasked(static_cast<unsigned char>(size & 0xFF)) ? 1 : 0;
    result += mustBeMasked(complement(counted.sum)) ? 1 : 0;
    // A count beyond the range of int (an argument of 2 GiB or more, or of 1 GiB or more with
    // many maskable bytes) saturates instead of wrapping to a negative value.
    return static_cast<int>(std::min<qsizetype>(result, std::numeric_limits<int>::max()));
}

QByteArray byteStreamFromSfmMessage(const SfmMessage &message)
{
    const QByteArray &payload = PayloadAccess::of(message);
    const qsizetype size = payload.size();
    const std::array<char, 2> header = getHeader(message);
    const std::array<unsigned char, 3> head = {static_cast<unsigned char>(header[0]),
        static_cast<unsigned char>(header[1]), static_cast<unsigned char>(size & 0xFF)};
    if (size > ROOMY_CONTENT_SIZE) {
        // A payload no telegram can carry: written whole, counted first.
        const CountAndSum counted = countAndSum(bytes(payload), size);
        const unsigned char checksum
            = complement(static_cast<unsigned char>(counted.sum + head[0] + head[1] + head[2]));
        const qsizetype maskable = counted.maskable + MASKABLE_TABLE[head[0]] + MASKABLE_TABLE[head[1]]
            + MASKABLE_TABLE[head[2]] + MASKABLE_TABLE[checksum];
        return frameMasked({{head.data(), HEADER_SIZE}, {bytes(payload), size}, {&checksum, CHECKSUM_SIZE}}, maskable);
    }
    // One allocation at the largest size the telegram can take, one pass that masks and sums the
    // payload, and the size cut to what was written.
    QByteArray telegram(2 + 2 * (HEADER_SIZE + size + CHECKSUM_SIZE) + MASK_SLACK, Qt::Uninitialized);
    char *out = telegram.data();
    *out++ = static_cast<char>(STX);
    out = maskByte(out, head[0]);
    out = maskByte(out, head[1]);
    out = maskByte(out, head[2]);
    auto sum = static_cast<unsigned char>(head[0] + head[1] + head[2]);
    out = maskWithSum(out, bytes(payload), size, sum);
    out = maskByte(out, complement(sum));
    *out++ = static_cast<char>(ETX);
    telegram.resize(out - telegram.constData()); // shrinks in place
    return telegram;
}

namespace {

// decodeSfmTelegram(), unmasking into @p room when it is given (see decodeSfmTelegramInto(): the
// payload of a telegram that decodes is then left there, at *payloadAt, the message's payload
// empty), or else on the stack, into the message.
SfmDecodeResult decodeSfm(QByteArrayView telegram, char *room, char **payloadAt, qsizetype *payloadSize)
{
    // The checks in their order: size, frame, check byte, content size, length byte.
    const qsizetype size = telegram.size();
    const unsigned char *data = bytes(telegram.data());
    if (size < MINIMUM_BYTE_SIZE)
        return {TelegramError::MinimumSize, headerIdOfTelegram(data, size)};
    if (data[0] != STX || data[size - 1] != ETX)
        return {TelegramError::Framing, headerIdOfTelegram(data, size)};

    const qsizetype bodySize = size - 2;
    char stackContent[unmaskRoom(STACK_BODY_SIZE, true)];
    std::unique_ptr<char[]> heapContent;
    char *content = room ? room : stackContent;
    if (!room && bodySize > STACK_BODY_SIZE) {
        heapContent.reset(new char[static_cast<std::size_t>(unmaskRoom(bodySize, true))]);
        content = heapContent.get();
    }
    // The content's sum comes from the same pass; the ETX behind the body may be read.
    unsigned char sum = 0;
    const qsizetype contentSize = unmaskInto<true>(content, telegram.data() + 1, bodySize, sum) - content;
    const unsigned char *unmasked = bytes(content);
    const std::optional<unsigned int> headerId = contentSize >= 2
        ? std::optional<unsigned int>((static_cast<unsigned int>(unmasked[0] & 0x7FU) << 8) | unmasked[1])
        : std::nullopt;

    if (contentSize == 0)
        return {TelegramError::Checksum, headerId};
    const qsizetype messageSize = contentSize - CHECKSUM_SIZE;
    if (complement(static_cast<unsigned char>(sum - unmasked[messageSize])) != unmasked[messageSize])
        return {TelegramError::Checksum, headerId};
    if (messageSize < HEADER_SIZE)
        return {TelegramError::TooShort, headerId};
    if (unmasked[2] != messageSize - HEADER_SIZE)
        return {TelegramError::LengthMismatch, headerId};
    if (!room)
        return SfmDecodeResult(getSfmMessage(content, messageSize));
    SfmMessage message;
    message.setId((static_cast<unsigned int>(unmasked[0] & 0x7FU) << 8) | unmasked[1]);
    message.setRtr((unmasked[0] & 0x80U) != 0);
    *payloadAt = content + HEADER_SIZE;
    *payloadSize = messageSize - HEADER_SIZE;
    return SfmDecodeResult(std::move(message));
}

// decodeEscTelegram(), unmasking into @p room in the same way when it is given.
EscDecodeResult decodeEsc(QByteArrayView telegram, char *room, char **payloadAt, qsizetype *payloadSize)
{
    const qsizetype size = telegram.size();
    if (size < 2)
        return EscDecodeResult(TelegramError::EscTooShort);
    const unsigned char *data = bytes(telegram.data());
    if (data[0] != STX || data[size - 1] != ETX)
        return EscDecodeResult(TelegramError::Framing);
    const qsizetype bodySize = size - 2;
    unsigned char sum = 0; // unused: the check byte is not verified
    // The ETX behind the body may be read. The check byte is dropped unverified; an empty
    // content gives an empty payload.
    if (!room) {
        QByteArray payload(unmaskRoom(bodySize, false), Qt::Uninitialized);
        const char *end = unmaskInto<false>(payload.data(), telegram.data() + 1, bodySize, sum);
        payload.truncate(std::max<qsizetype>(end - payload.constData() - CHECKSUM_SIZE, 0));
        return EscDecodeResult(std::move(payload));
    }
    const char *end = unmaskInto<false>(room, telegram.data() + 1, bodySize, sum);
    *payloadAt = room;
    *payloadSize = std::max<qsizetype>(end - room - CHECKSUM_SIZE, 0);
    return EscDecodeResult(QByteArray());
}

} // namespace

SfmDecodeResult decodeSfmTelegram(QByteArrayView telegram)
{
    return decodeSfm(telegram, nullptr, nullptr, nullptr);
}

SfmDecodeResult decodeSfmTelegramInto(QByteArrayView telegram, char *room, char *&payload, qsizetype &payloadSize)
{
    payload = room;
    payloadSize = 0;
    return decodeSfm(telegram, room, &payload, &payloadSize);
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
    const qsizetype size = payload.size();
    if (size > ROOMY_CONTENT_SIZE) {
        // Long content is counted before it is masked: the count and the checksum in one pass.
        const CountAndSum counted = countAndSum(bytes(payload), size);
        const unsigned char check = complement(counted.sum);
        return frameMasked({{bytes(payload), size}, {&check, CHECKSUM_SIZE}}, counted.maskable + MASKABLE_TABLE[check]);
    }
    // As the SFM encoder: one allocation, one pass, the size cut to what was written.
    QByteArray telegram(2 + 2 * (size + CHECKSUM_SIZE) + MASK_SLACK, Qt::Uninitialized);
    char *out = telegram.data();
    *out++ = static_cast<char>(STX);
    unsigned char sum = 0;
    out = maskWithSum(out, bytes(payload), size, sum);
    // A one-byte payload travels with a copy of itself in place of the checksum.
    out = maskByte(out, size == 1 ? bytes(payload)[0] : complement(sum));
    *out++ = static_cast<char>(ETX);
    telegram.resize(out - telegram.constData()); // shrinks in place
    return telegram;
}

EscDecodeResult decodeEscTelegram(QByteArrayView telegram)
{
    return decodeEsc(telegram, nullptr, nullptr, nullptr);
}

EscDecodeResult decodeEscTelegramInto(QByteArrayView telegram, char *room, char *&payload, qsizetype &payloadSize)
{
    payload = room;
    payloadSize = 0;
    return decodeEsc(telegram, room, &payload, &payloadSize);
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
