// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// TelegramSplitter on arbitrary streams, fed with arbitrary chunkings.
//
// Input: a byte choosing the maximum frame size (0: the default; otherwise 1 to 255, which also
// exercises the values below the smallest frame), a byte placing an extra finish() inside the
// stream, a byte seeding the chunk sizes, then the stream.
//
// Oracles:
// - the segments do not depend on the chunking: the whole stream at once, one byte at a time,
//   chunks of pseudo-random sizes with empty chunks among them, and a copy of the splitter made
//   halfway and fed the rest (with the original fed something else meanwhile) all give the same
//   segments;
// - they agree with a straightforward byte-by-byte splitter written from the rules in the
//   header;
// - they cover the stream exactly, in order, and every telegram is the stream's bytes from an
//   STX to the next ETX with no STX between them, at most maximumFrameSize() long.

#include "fuzz_check.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <algorithm>

using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

namespace {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;

class ReferenceSplitter
{
public:
    explicit ReferenceSplitter(qsizetype maximum)
        : m_maximum(std::max<qsizetype>(maximum, 2))
    {
    }

    void feed(const QByteArray &bytes)
    {
        for (const char byte : bytes) {
            push(byte);
            ++m_position;
        }
    }

    void finish()
    {
        switch (m_state) {
        case Outside:
            if (m_position > m_start)
                discard(Segment::OutsideFrame, m_position);
            break;
        case InFrame: discard(Segment::Incomplete, m_position); break;
        case TooLong: discard(Segment::TooLong, m_position); break;
        }
        m_state = Outside;
        m_start = m_position;
    }

    QList<Segment> segments;

private:
    enum State { Outside, InFrame, TooLong };

    void push(char byte)
    {
        if (m_state == InFrame && m_position - m_start == m_maximum)
            m_state = TooLong; // full without an ETX: everything up to the next STX goes
        switch (m_state) {
        case Outside:
            if (byte == STX) {
                if (m_position > m_start)
                    discard(Segment::OutsideFrame, m_position);
                open();
            }
            break;
        case InFrame:
            if (byte == STX) {
                discard(Segment::Interrupted, m_position);
                open();
            } else if (byte == ETX) {
                Segment segment;
                segment.kind = Segment::Telegram;
                segment.offset = m_start;
                segment.size = m_position + 1 - m_start;
                segment.telegram = m_frame + byte;
                segments.append(segment);
                m_state = Outside;
                m_start = m_position + 1;
            } else {
                m_frame.append(byte);
            }
            break;
        case TooLong:
            if (byte == STX) {
                discard(Segment::TooLong, m_position);
                open();
            }
            break;
        }
    }

    void open()
    {
        m_state = InFrame;
        m_start = m_position;
        m_frame = QByteArray(1, STX);
    }

    void discard(Segment::Kind kind, qint64 end)
    {
        Segment segment;
        segment.kind = kind;
        segment.offset = m_start;
        segment.size = end - m_start;
        segments.append(segment);
    }

    qsizetype m_maximum;
    State m_state = Outside;
    qint64 m_position = 0;
    qint64 m_start = 0;
    QByteArray m_frame;
};

// Chunk sizes from a small xorshift generator: mostly short, some empty, some long.
class Chunks
{
public:
    explicit Chunks(unsigned seed)
        : m_state(seed * 2654435761u + 1u)
    {
    }

    qsizetype next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        switch (m_state % 8) {
        case 0: return 0;
        case 1: return 1 + static_cast<qsizetype>((m_state >> 8) % 600);
        default: return 1 + static_cast<qsizetype>((m_state >> 8) % 7);
        }
    }

private:
    unsigned m_state;
};

void feedInChunks(TelegramSplitter &splitter, const QByteArray &part, Chunks &chunks, QList<Segment> &out)
{
    for (qsizetype at = 0; at < part.size();) {
        const qsizetype size = std::min(chunks.next(), part.size() - at);
        out += splitter.feed(QByteArrayView(part).sliced(at, size));
        at += size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const qsizetype maximum = data[0] == 0 ? TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE : qsizetype(data[0] - 1);
    const QByteArray stream(reinterpret_cast<const char *>(data) + 3, static_cast<qsizetype>(size - 3));
    const qsizetype split = stream.size() * data[1] / 256;
    const QByteArray parts[2] = {stream.first(split), stream.sliced(split)};

    // The reference, and the whole stream at once.
    ReferenceSplitter reference(maximum);
    TelegramSplitter whole(maximum);
    QList<Segment> atOnce;
    for (const QByteArray &part : parts) {
        reference.feed(part);
        reference.finish();
        atOnce += whole.feed(part);
        atOnce += whole.finish();
    }
    FUZZ_CHECK(atOnce == reference.segments, "splitter differs from the byte-by-byte splitter");
    FUZZ_CHECK(whole.position() == stream.size(), "position");

    // One byte at a time.
    TelegramSplitter bytewise(maximum);
    QList<Segment> oneByOne;
    for (const QByteArray &part : parts) {
        for (const char byte : part)
            oneByOne += bytewise.feed(QByteArrayView(&byte, 1));
        oneByOne += bytewise.finish();
    }
    FUZZ_CHECK(oneByOne == atOnce, "result depends on the chunking (one byte at a time)");

    // Pseudo-random chunks; halfway through the second part a copy takes over, while the
    // original is fed other bytes, which must not reach the copy.
    Chunks chunks(data[2]);
    TelegramSplitter original(maximum);
    QList<Segment> chunked;
    feedInChunks(original, parts[0], chunks, chunked);
    chunked += original.finish();
    const qsizetype half = parts[1].size() / 2;
    feedInChunks(original, parts[1].first(half), chunks, chunked);
    TelegramSplitter copy = original;
    (void)original.feed(QByteArrayView("\x02"
                                       "noise\x03\x02",
        9));
    (void)original.finish();
    feedInChunks(copy, parts[1].sliced(half), chunks, chunked);
    chunked += copy.finish();
    FUZZ_CHECK(chunked == atOnce, "result depends on the chunking (random chunks and a copy)");

    // The segments cover the stream, and telegrams are well formed.
    qint64 offset = 0;
    for (const Segment &segment : atOnce) {
        FUZZ_CHECK(segment.offset == offset && segment.size >= 1, "segments do not cover the stream in order");
        const QByteArray bytes = stream.sliced(segment.offset, segment.size);
        if (segment.isTelegram()) {
            FUZZ_CHECK(segment.telegram == bytes, "telegram bytes differ from the stream");
            FUZZ_CHECK(bytes.size() >= 2 && bytes.size() <= whole.maximumFrameSize(), "telegram size");
            FUZZ_CHECK(bytes.front() == STX && bytes.back() == ETX, "telegram frame");
            FUZZ_CHECK(!bytes.sliced(1, bytes.size() - 2).contains(STX), "STX inside a telegram");
            FUZZ_CHECK(!bytes.sliced(1, bytes.size() - 2).contains(ETX), "ETX inside a telegram");
        } else {
            FUZZ_CHECK(segment.telegram.isEmpty(), "discarded segment with bytes");
        }
        offset += segment.size;
    }
    FUZZ_CHECK(offset == stream.size(), "segments do not cover the stream");
    return 0;
}
