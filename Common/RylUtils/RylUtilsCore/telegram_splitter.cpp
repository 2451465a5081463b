// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "telegram_splitter_p.h"

#include <algorithm>
#include <cstring>

namespace RylUtils {

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr qsizetype MINIMUM_FRAME_SIZE = 2; // STX ETX

using Segment = TelegramSplitter::Segment;

// First STX in [from, end), or end.
const char *findStx(const char *from, const char *end) noexcept
{
    const auto *hit = static_cast<const char *>(std::memchr(from, STX, static_cast<size_t>(end - from)));
    return hit ? hit : end;
}

// First STX or ETX in [from, end), or end.
const char *findDelimiter(const char *from, const char *end) noexcept
{
    return std::find_if(from, end, [](char byte) { return byte == STX || byte == ETX; });
}

Segment discarded(Segment::Kind kind, qint64 offset, qint64 size)
{
    Segment segment;
    segment.kind = kind;
    segment.offset = offset;
    segment.size = size;
    return segment;
}

Segment uncopiedTelegram(qint64 offset, qint64 size)
{
    Segment segment;
    segment.kind = Segment::Telegram;
    segment.offset = offset;
    segment.size = size;
    return segment;
}

Segment telegram(qint64 offset, QByteArray &&bytes)
{
    Segment segment;
    segment.kind = Segment::Telegram;
    segment.offset = offset;
    segment.size = bytes.size();
    segment.telegram = std::move(bytes);
    return segment;
}

} // namespace

void TelegramSplitterPrivate::feed(QByteArrayView chunk, QList<Segment> &out, bool copyWhole)
{
    const char *const base = chunk.data();
    const char *const end = base + chunk.size();
    const char *p = base;
    const auto offsetOf = [&](const char *at) { return position + (at - base); };

    // A frame that starts inside this chunk is not copied until it ends or the chunk does; one
    // carried over from earlier chunks is in `frame`, followed by the chunk's bytes from p on.
    const char *frameBegin = nullptr;
    const auto frameSize = [&](const char *at) { return frameBegin ? at - frameBegin : frame.size() + (at - p); };
    const auto openFrame = [&](const char *stx) {
        state = InFrame;
        start = offsetOf(stx);
        frameBegin = stx;
        frame.clear();
    };

    while (p != end) {
        switch (state) {
        case Idle: {
            const char *stx = findStx(p, end);
            if (stx != p) {
                if (pending == 0)
                    start = offsetOf(p);
                pending += stx - p;
            }
            if (stx == end) {
                p = end;
                break;
            }
            if (pending > 0)
                out.append(discarded(Segment::OutsideFrame, start, pending));
            pending = 0;
            openFrame(stx);
            p = stx + 1;
            break;
        }
        case InFrame: {
            // Room left for bytes of this frame, its ETX included.
            const qsizetype room = maximum - frameSize(p);
            const char *limit = end - p > room ? p + room : end;
            const char *hit = findDelimiter(p, limit);
            if (hit != limit && *hit == ETX) {
                if (frameBegin) {
                    if (copyWhole)
                        out.append(telegram(start, QByteArray(frameBegin, hit + 1 - frameBegin)));
                    else
                        out.append(uncopiedTelegram(start, hit + 1 - frameBegin));
                } else {
                    frame.append(p, hit + 1 - p);
                    out.append(telegram(start, std::move(frame)));
                    frame = QByteArray();
                }
                frameBegin = nullptr;
                state = Idle;
                p = hit + 1;
            } else if (hit != limit) { // STX: the open frame was cut off
                out.append(discarded(Segment::Interrupted, start, frameSize(hit)));
                openFrame(hit);
                p = hit + 1;
            } else if (limit == end) { // the frame goes on in the next chunk
                if (frameBegin)
                    frame = QByteArray(frameBegin, end - frameBegin);
                else
                    frame.append(p, end - p);
                frameBegin = nullptr;
                p = end;
            } else { // the frame fills its maximum without an ETX: skip to the next STX
                pending = frameSize(limit);
                frameBegin = nullptr;
                frame.clear();
                state = Skipping;
                p = limit;
            }
            break;
        }
        case Skipping: {
            const char *stx = findStx(p, end);
            pending += stx - p;
            if (stx == end) {
                p = end;
                break;
            }
            out.append(discarded(Segment::TooLong, start, pending));
            pending = 0;
            openFrame(stx);
            p = stx + 1;
            break;
        }
        }
    }
    // A frame opened by the chunk's last byte (its STX) is still only in the chunk.
    if (frameBegin)
        frame = QByteArray(frameBegin, end - frameBegin);
    position += chunk.size();
}

void TelegramSplitterPrivate::finish(QList<Segment> &out)
{
    switch (state) {
    case Idle:
        if (pending > 0)
            out.append(discarded(Segment::OutsideFrame, start, pending));
        break;
    case InFrame: out.append(discarded(Segment::Incomplete, start, frame.size())); break;
    case Skipping: out.append(discarded(Segment::TooLong, start, pending)); break;
    }
    state = Idle;
    pending = 0;
    frame = QByteArray();
}

TelegramSplitter::TelegramSplitter(qsizetype maximumFrameSize)
    : d(new TelegramSplitterPrivate)
{
    d->maximum = std::max(maximumFrameSize, MINIMUM_FRAME_SIZE);
}

TelegramSplitter::TelegramSplitter(const TelegramSplitter &other) = default;
TelegramSplitter::TelegramSplitter(TelegramSplitter &&other) noexcept = default;
TelegramSplitter &TelegramSplitter::operator=(const TelegramSplitter &other) = default;
TelegramSplitter &TelegramSplitter::operator=(TelegramSplitter &&other) noexcept = default;
TelegramSplitter::~TelegramSplitter() = default;

QList<Segment> TelegramSplitter::feed(QByteArrayView chunk)
{
    QList<Segment> segments;
    if (!chunk.isEmpty())
        d->feed(chunk, segments, true);
    return segments;
}

QList<Segment> TelegramSplitter::finish()
{
    QList<Segment> segments;
    d->finish(segments);
    return segments;
}

qsizetype TelegramSplitter::maximumFrameSize() const noexcept
{
    return d->maximum;
}

qint64 TelegramSplitter::position() const noexcept
{
    return d->position;
}

} // namespace RylUtils
