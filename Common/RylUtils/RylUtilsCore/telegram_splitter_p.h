// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The state of a TelegramSplitter, for the library only.
#ifndef RYLUTILSCORE_TELEGRAM_SPLITTER_P_H
#define RYLUTILSCORE_TELEGRAM_SPLITTER_P_H

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QSharedData>

namespace RylUtils {

class TelegramSplitterPrivate : public QSharedData
{
public:
    using Segment = TelegramSplitter::Segment;

    enum State : quint8 {
        Idle, // between frames; `pending` counts the bytes outside a frame since `start`
        InFrame, // `frame` holds the open frame, which started at `start`
        Skipping, // the frame at `start` went beyond the maximum; `pending` counts its bytes
    };

    // Appends the segments that @p chunk completes to @p out. With @p copyWhole false, a telegram
    // that lies whole in @p chunk comes without its bytes (Segment::telegram empty): the caller
    // takes them from the chunk; one that began in an earlier chunk comes with them.
    void feed(QByteArrayView chunk, QList<Segment> &out, bool copyWhole);
    void finish(QList<Segment> &out);

    qsizetype maximum = TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    qint64 position = 0; // stream offset of the next byte
    qint64 start = 0; // stream offset of the pending segment
    qint64 pending = 0; // bytes of the pending discarded run (Idle, Skipping)
    QByteArray frame; // the open frame, STX first, carried over between chunks (InFrame)
    State state = Idle;
};

} // namespace RylUtils

#endif // RYLUTILSCORE_TELEGRAM_SPLITTER_P_H
