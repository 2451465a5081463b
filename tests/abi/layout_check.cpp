// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The layout of the value types that a program built against 1.0 holds by value and reaches
// through inline members: their size, their alignment and the offsets of their public fields.
// A program built against 1.0 compiled these numbers into itself, so a change to one of them
// breaks it without a symbol changing; tests/abi/*.txt cannot see that, this file fails the
// build instead. Types added since 1.0 are not fixed here until they are released.
//
// The numbers are those of Linux x86-64 (LP64, Qt 6), the one platform the library ships for.

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/qplane3d.h>
#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/ryl_translatable_identifier.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <cstddef>

namespace {

using namespace RylUtils;

#define RYLUTILS_LAYOUT(Type, size, align)                                                                            \
    static_assert(sizeof(Type) == (size), "the 1.0 layout of " #Type " changed: its size is no longer " #size);     \
    static_assert(alignof(Type) == (align), "the 1.0 layout of " #Type " changed: its alignment is no longer " #align)
#define RYLUTILS_OFFSET(Type, field, offset)                                                                          \
    static_assert(offsetof(Type, field) == (offset),                                                                \
        "the 1.0 layout of " #Type " changed: " #field " is no longer at offset " #offset)

RYLUTILS_LAYOUT(Telegram, 136, 8);
RYLUTILS_LAYOUT(SfmMessage, 32, 8);
RYLUTILS_LAYOUT(QPoint3D, 24, 8);
RYLUTILS_LAYOUT(QPlane3D, 104, 8);
RYLUTILS_LAYOUT(QPolygon3D, 128, 8);
RYLUTILS_LAYOUT(RylTranslatableIdentifier, 40, 8);

using Segment = TelegramSplitter::Segment;
RYLUTILS_LAYOUT(Segment, 48, 8);
RYLUTILS_OFFSET(Segment, kind, 0);
RYLUTILS_OFFSET(Segment, offset, 8);
RYLUTILS_OFFSET(Segment, size, 16);
RYLUTILS_OFFSET(Segment, telegram, 24);
RYLUTILS_LAYOUT(Segment::Kind, 1, 1);

using Counters = TelegramChannel::Counters;
RYLUTILS_LAYOUT(Counters, 48, 8);
RYLUTILS_OFFSET(Counters, bytesRead, 0);
RYLUTILS_OFFSET(Counters, telegrams, 8);
RYLUTILS_OFFSET(Counters, decoded, 16);
RYLUTILS_OFFSET(Counters, failed, 24);
RYLUTILS_OFFSET(Counters, discardedBytes, 32);
RYLUTILS_OFFSET(Counters, discardedRanges, 40);

RYLUTILS_LAYOUT(PcapngPacket, 48, 8);
RYLUTILS_OFFSET(PcapngPacket, section, 0);
RYLUTILS_OFFSET(PcapngPacket, interfaceId, 4);
RYLUTILS_OFFSET(PcapngPacket, time, 8);
RYLUTILS_OFFSET(PcapngPacket, timeKnown, 16);
RYLUTILS_OFFSET(PcapngPacket, direction, 17);
RYLUTILS_OFFSET(PcapngPacket, protocol, 18);
RYLUTILS_OFFSET(PcapngPacket, kind, 19);
RYLUTILS_OFFSET(PcapngPacket, data, 24);

RYLUTILS_LAYOUT(PcapngInterface, 56, 8);
RYLUTILS_OFFSET(PcapngInterface, name, 0);
RYLUTILS_OFFSET(PcapngInterface, description, 24);
RYLUTILS_OFFSET(PcapngInterface, linkType, 48);

// The enumerations stored in these values keep their one-byte underlying type.
RYLUTILS_LAYOUT(Telegram::Kind, 1, 1);
RYLUTILS_LAYOUT(Telegram::Protocol, 1, 1);
RYLUTILS_LAYOUT(PcapngPacket::Direction, 1, 1);
RYLUTILS_LAYOUT(PcapngPacket::Protocol, 1, 1);

} // namespace
