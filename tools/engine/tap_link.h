// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The forwarding of a tap, for tap and top: two sides (a host A and its device B), each a serial
// line, tcp://HOST:PORT or (--pty) a pseudo-terminal made for the host, and every byte read from
// one written at once, unchanged, to the other. What a command does with the bytes (decode,
// print, record, count) it does in a handler called after they went on.
#ifndef RYLUTILS_TOOLS_TAP_LINK_H
#define RYLUTILS_TOOLS_TAP_LINK_H

#include "process/live_support.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <array>
#include <ctime>
#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QCommandLineParser;
QT_END_NAMESPACE

namespace RylUtilsTools {

struct Command;

/**
 * One read from one side, as the tap stamps it when it arrives: the direction (0: from A to B,
 * 1: from B to A), the stream offset of its first byte in that direction, the monotonic time
 * and the wall-clock time (both in nanoseconds), and the bytes. Every byte of both directions
 * passes through exactly one, in the order of the reads: what a recording of the conversation
 * needs.
 */
struct TapRead
{
    int direction = 0;
    qint64 offset = 0;
    qint64 monotonicNs = 0;
    qint64 wallNs = 0;
    QByteArray bytes;
};

/** What a tap connects, as the command line gives it. */
struct TapLinkSettings
{
    std::array<LineSettings, 2> lines; ///< A and B; A unused with ptyLink
    std::array<QByteArray, 2> names {QByteArray("A"), QByteArray("B")}; ///< --names: of A and B, for lines and files
    QString ptyLink; ///< --pty: A is a pseudo-terminal made here, linked at this path
    bool reconnect = false; ///< a side that goes away is waited for
};

/** Adds --a-serial, --b-serial, --names and --pty to @p parser (the serial options are addSerialOptions()'). */
void addTapLinkOptions(QCommandLineParser &parser);

/**
 * The two sides from the positional arguments and the options of @p command: "A B", or
 * "DEVICE" with --pty. False with @p error set (a usage error) when they are not right.
 */
bool tapLinkSettings(const Command &command, TapLinkSettings *settings, QString *error);

/**
 * The forwarding between the two sides. Each read is stamped, written to the other side (what it
 * does not take at once waits, in order, until it is writable), and then handed to
 * Handlers::read. Up to holdLimit() bytes wait for a side; while that much waits, nothing more is
 * read from the other one, so that the kernel and the line's flow control hold it and nothing is
 * dropped. Lives in, and is used from, the thread that makes it.
 */
class TapLink
{
public:
    struct Handlers
    {
        /** Each read, after its bytes went to the other side. */
        std::function<void(const TapRead &read)> read;
        /** After a run of reads from one side: a moment to flush output. */
        std::function<void()> readsDone;
        /**
         * A side's line was lost; every byte it had was read first. With reconnect the link
         * waits for it (and says so after this); otherwise the command ends, with stop().
         */
        std::function<void(int side, const QString &reason)> lost;
        /** A line was opened again after a loss. */
        std::function<void(int side)> restored;
        /** Something for the user: a side that cannot be written to, waiting for a side. */
        std::function<void(const QString &text)> note;
    };

    TapLink(TapLinkSettings settings, Handlers handlers);
    ~TapLink();
    TapLink(const TapLink &) = delete;
    TapLink &operator=(const TapLink &) = delete;

    /** Opens the pseudo-terminal and the lines. False with @p error set when it cannot. */
    bool open(QString *error);
    /** Reads what arrived since open(), and from then on what arrives (queued: on the event loop). */
    void start();
    /** Reads and forwards no more; also from within a handler. */
    void stop();
    /** At the end: what still waits for a side goes out, if it takes it within @p timeoutMs. */
    void drain(int timeoutMs);
    /** Closes both sides (their locks released, the link removed). */
    void close();

    /** The side (0: A, 1: B) for messages: the line's description once open, else its name. */
    [[nodiscard]] QString description(int side) const;
    /** The name of the side's line: the --pty link for the pseudo-terminal. */
    [[nodiscard]] QString lineName(int side) const;
    [[nodiscard]] bool isPty(int side) const;
    /** Whether the side can be read and written now: not while it is awaited (reconnect). */
    [[nodiscard]] bool isOpen(int side) const;
    /** Bytes read from the side so far (the stream offset of its next read). */
    [[nodiscard]] qint64 bytesRead(int side) const;
    /** Bytes that wait for the side, not written to it yet. */
    [[nodiscard]] qsizetype waiting(int side) const;
    /** The most bytes that wait for one side before the other is no longer read. */
    [[nodiscard]] static qsizetype holdLimit();

private:
    struct Side;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TAP_LINK_H
