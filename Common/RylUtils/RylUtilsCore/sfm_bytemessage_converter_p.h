// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_SFM_BYTEMESSAGE_CONVERTER_P_H
#define RYLUTILSCORE_SFM_BYTEMESSAGE_CONVERTER_P_H

// Library-internal: which SIMD kernels the telegram codec masks and unmasks with. Not installed,
// not exported. The library takes the widest kernels the processor runs, asked each time (cpuid,
// through __builtin_cpu_supports); nothing else chooses them. A test that compiles
// sfm_bytemessage_converter.cpp with RYLUTILS_CODEC_KERNELS_SELECTABLE defined can narrow the
// choice, so that every level runs on one machine.

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

namespace RylUtils {

// Reads a message's payload in place, without the reference counting of SfmMessage::payload(),
// and moves a new payload in, without that of SfmMessage::setPayload().
struct SfmPayloadAccess : SfmMessage
{
    static const QByteArray &of(const SfmMessage &message) noexcept { return message.*(&SfmPayloadAccess::m_payload); }
    static QByteArray &of(SfmMessage &message) noexcept { return message.*(&SfmPayloadAccess::m_payload); }
};

// What decodeSfmTelegramInto() and decodeEscTelegramInto() may write to their room beyond the
// telegram's size.
constexpr qsizetype DECODE_ROOM_SLACK = 16;

// decodeSfmTelegram() and decodeEscTelegram(), unmasking into @p room, which has room for
// telegram.size() + DECODE_ROOM_SLACK bytes, instead of a buffer of their own: the payload of a
// telegram that decodes is left there, @p payloadSize bytes at @p payload (with at least one byte
// of the room behind it), and the result's message or payload is empty. The same checks, texts
// and header identifier; nothing is allocated.
[[nodiscard]] SfmDecodeResult decodeSfmTelegramInto(
    QByteArrayView telegram, char *room, char *&payload, qsizetype &payloadSize);
[[nodiscard]] EscDecodeResult decodeEscTelegramInto(
    QByteArrayView telegram, char *room, char *&payload, qsizetype &payloadSize);

/** The kernel levels of the telegram codec, from the narrowest to the widest. */
enum class CodecKernels {
    Sse2, ///< the SSE2 loops only (every x86-64 has them; plain byte loops on other processors)
    Ssse3, ///< the SSSE3 shuffle kernels (with popcnt) for blocks of 16 bytes, and the SSE2 loops
    Avx2, ///< the AVX2 kernels for blocks of 32 bytes, and the SSSE3 ones for what is left
};

/** The widest kernels this processor runs. */
[[nodiscard]] CodecKernels processorCodecKernels() noexcept;

#if defined(RYLUTILS_CODEC_KERNELS_SELECTABLE)
/**
 * From now on the codec uses at most @p kernels, and never more than processorCodecKernels().
 * Returns the kernels it now uses, narrower than @p kernels on a processor that does not run
 * them. Not synchronised with codec calls in other threads: call it while none runs.
 */
CodecKernels selectCodecKernels(CodecKernels kernels) noexcept;
#endif

} // namespace RylUtils

#endif // RYLUTILSCORE_SFM_BYTEMESSAGE_CONVERTER_P_H
