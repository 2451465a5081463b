// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_TELEGRAM_ENUMS_H
#define RYLUTILSCORE_TELEGRAM_ENUMS_H

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <optional>

/**
 * @file telegram_enums.h
 * @brief The one place that maps the library's protocol and kind enumerations onto each other.
 *
 * The same protocol is TelegramChannel::Protocol, Telegram::Protocol and PcapngPacket::Protocol
 * (numbered from 1 there, with UnknownProtocol 0); the same segment is a
 * TelegramSplitter::Segment::Kind in the splitter, the channel's bytesDiscarded() and a
 * PcapngPacket, and a Telegram::Kind in a value, which also tells Decoded from Rejected and
 * CutByLoss from Incomplete. Use these functions instead of casts or switches of your own. All
 * are constexpr, noexcept and total: a value outside its enumeration maps as said below.
 */

namespace RylUtils {

/** The Telegram protocol of a channel's @p protocol; Sfm for a value outside the enumeration. */
[[nodiscard]] constexpr Telegram::Protocol toTelegramProtocol(TelegramChannel::Protocol protocol) noexcept
{
    return protocol == TelegramChannel::Esc ? Telegram::Esc : Telegram::Sfm;
}

/** The Telegram protocol of a recorded packet's @p protocol; nullopt for UnknownProtocol (and any other). */
[[nodiscard]] constexpr std::optional<Telegram::Protocol> toTelegramProtocol(PcapngPacket::Protocol protocol) noexcept
{
    switch (protocol) {
    case PcapngPacket::Sfm: return Telegram::Sfm;
    case PcapngPacket::Esc: return Telegram::Esc;
    case PcapngPacket::UnknownProtocol: break;
    }
    return std::nullopt;
}

/** The channel protocol of a value's @p protocol; Sfm for a value outside the enumeration. */
[[nodiscard]] constexpr TelegramChannel::Protocol toChannelProtocol(Telegram::Protocol protocol) noexcept
{
    return protocol == Telegram::Esc ? TelegramChannel::Esc : TelegramChannel::Sfm;
}

/** The recorded packet's protocol of a value's @p protocol; UnknownProtocol outside the enumeration. */
[[nodiscard]] constexpr PcapngPacket::Protocol toPcapngProtocol(Telegram::Protocol protocol) noexcept
{
    switch (protocol) {
    case Telegram::Sfm: return PcapngPacket::Sfm;
    case Telegram::Esc: return PcapngPacket::Esc;
    }
    return PcapngPacket::UnknownProtocol;
}

/**
 * The recorded packet's protocol of a channel's @p protocol: Sfm or Esc (the channel's enumeration,
 * with no fixed type, can hold no other value).
 */
[[nodiscard]] constexpr PcapngPacket::Protocol toPcapngProtocol(TelegramChannel::Protocol protocol) noexcept
{
    return toPcapngProtocol(toTelegramProtocol(protocol));
}

/**
 * The splitter's kind of a value of @p kind: Segment::Telegram for Decoded and Rejected,
 * Segment::Incomplete for Incomplete and CutByLoss (the splitter does not know why a frame stayed
 * open), the kind of the same name otherwise; Segment::OutsideFrame outside the enumeration.
 */
[[nodiscard]] constexpr TelegramSplitter::Segment::Kind toSegmentKind(Telegram::Kind kind) noexcept
{
    using Segment = TelegramSplitter::Segment;
    switch (kind) {
    case Telegram::Decoded:
    case Telegram::Rejected: return Segment::Telegram;
    case Telegram::OutsideFrame: return Segment::OutsideFrame;
    case Telegram::Interrupted: return Segment::Interrupted;
    case Telegram::TooLong: return Segment::TooLong;
    case Telegram::Incomplete:
    case Telegram::CutByLoss: return Segment::Incomplete;
    }
    return Segment::OutsideFrame;
}

/**
 * The value's kind of a splitter segment of @p kind: for Segment::Telegram, Decoded when
 * @p error is TelegramError::None and Rejected otherwise; for Segment::Incomplete, CutByLoss when
 * @p cutByLoss (the frame was open when the line was lost, TelegramChannel::lineLost(),
 * TelegramStream::cutByLoss()) and Incomplete otherwise; the kind of the same name for the
 * others, OutsideFrame outside the enumeration.
 */
[[nodiscard]] constexpr Telegram::Kind toTelegramKind(TelegramSplitter::Segment::Kind kind,
                                                      TelegramError error = TelegramError::None,
                                                      bool cutByLoss = false) noexcept
{
    using Segment = TelegramSplitter::Segment;
    switch (kind) {
    case Segment::Telegram: return error == TelegramError::None ? Telegram::Decoded : Telegram::Rejected;
    case Segment::OutsideFrame: return Telegram::OutsideFrame;
    case Segment::Interrupted: return Telegram::Interrupted;
    case Segment::TooLong: return Telegram::TooLong;
    case Segment::Incomplete: return cutByLoss ? Telegram::CutByLoss : Telegram::Incomplete;
    }
    return Telegram::OutsideFrame;
}

} // namespace RylUtils

#endif // RYLUTILSCORE_TELEGRAM_ENUMS_H
