// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "engine/tap_link.h"

#include "process/cli.h"
#include "process/tool_time.h"

#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QIODevice>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr int RECONNECT_INTERVAL_MS = 250;
// Bytes that wait for one side at most (it is slow, held back by flow control, or away while the
// tap reconnects). While that much waits, the tap reads nothing more from the other side: the
// kernel's buffer and the line's flow control hold it, and nothing is dropped.
constexpr qsizetype HOLD_LIMIT = 1 << 20;
constexpr qint64 READ_PIECE = 64 * 1024; // the most bytes handled as one read
constexpr int MAXIMUM_NAME = 32;

// A side's name: 1 to 32 letters, digits, '_', '-' or '.', since it names a capture file too.
bool validName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > MAXIMUM_NAME)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == '.';
    });
}

} // namespace

void addTapLinkOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(QStringLiteral("a-serial"),
        QStringLiteral("Speed and framing of A alone, as \"9600 8N1\" (the serial options above apply to both "
                       "sides)."),
        QStringLiteral("SETTINGS")));
    parser.addOption(QCommandLineOption(QStringLiteral("b-serial"),
        QStringLiteral("Speed and framing of B alone, as --a-serial."), QStringLiteral("SETTINGS")));
    parser.addOption(QCommandLineOption(QStringLiteral("names"),
        QStringLiteral("Names of A and B in the lines and the capture files (default A,B): 1 to 32 letters, "
                       "digits, '_', '-' or '.' each."),
        QStringLiteral("A,B")));
    parser.addOption(QCommandLineOption(QStringLiteral("pty"),
        QStringLiteral("Make A a pseudo-terminal linked at LINK, for the host application to open in place of "
                       "DEVICE."),
        QStringLiteral("LINK")));
}

bool tapLinkSettings(const Command &command, TapLinkSettings *settings, QString *error)
{
    const QCommandLineParser &parser = command.parser;
    const QStringList positional = parser.positionalArguments();
    const bool pty = parser.isSet(QStringLiteral("pty"));
    if (pty) {
        settings->ptyLink = parser.value(QStringLiteral("pty"));
        if (settings->ptyLink.isEmpty()) {
            *error = QStringLiteral("--pty needs the LINK to make");
            return false;
        }
        if (positional.size() != 1) {
            *error = QStringLiteral("--pty LINK taps between LINK and one DEVICE");
            return false;
        }
        if (parser.isSet(QStringLiteral("a-serial"))) {
            *error = QStringLiteral("--a-serial does not apply to --pty: the host sets up its pseudo-terminal");
            return false;
        }
    } else if (positional.size() != 2) {
        *error = positional.size() < 2
            ? QStringLiteral("%1 needs two lines, A and B").arg(command.name)
            : QStringLiteral("%1 taps between two lines, not %2").arg(command.name).arg(positional.size());
        return false;
    }
    const QStringList names = pty ? QStringList {QString(), positional[0]} : positional;
    for (int i = 0; i < 2; ++i) {
        if (pty && i == 0)
            continue;
        const auto line = lineSettings(names[i], parser, error);
        if (!line)
            return false;
        settings->lines[static_cast<size_t>(i)] = *line;
        const QString option = i == 0 ? QStringLiteral("a-serial") : QStringLiteral("b-serial");
        if (!parser.isSet(option))
            continue;
        if (RylUtils::SerialLineName(line->name).isTcp()) {
            *error = QStringLiteral("--%1 is a serial option; it does not apply to %2").arg(option, line->name);
            return false;
        }
        const auto serial = RylUtils::SerialSettings::fromString(parser.value(option), error);
        if (!serial) {
            *error = QStringLiteral("--%1: %2").arg(option, *error);
            return false;
        }
        RylUtils::SerialSettings &target = settings->lines[static_cast<size_t>(i)].serial;
        target.setBaudRate(serial->baudRate());
        target.setDataBits(serial->dataBits());
        target.setParity(serial->parity());
        target.setStopBits(serial->stopBits());
    }
    if (parser.isSet(QStringLiteral("names"))) {
        const QList<QByteArray> given = parser.value(QStringLiteral("names")).toUtf8().split(',');
        if (given.size() != 2 || !validName(given[0]) || !validName(given[1]) || given[0] == given[1]) {
            *error = QStringLiteral("--names %1 is not two different names A,B of 1 to 32 letters, digits, '_', "
                                    "'-' or '.'")
                         .arg(parser.value(QStringLiteral("names")));
            return false;
        }
        settings->names = {given[0], given[1]};
    }
    settings->reconnect = parser.isSet(QStringLiteral("reconnect"));
    return true;
}

/** One side of the tap: where its bytes come from, and what waits to be written to it. */
struct TapLink::Side
{
    int index = 0;
    QString description; // for messages: the device as given, or the pseudo-terminal
    RylUtils::SerialLine *line = nullptr; // a serial line or tcp://; null for the tap's pseudo-terminal
    int ptyMaster = -1; // the tap's pseudo-terminal (--pty), else -1
    int ptySlave = -1; // kept open, so that the host may close and reopen its end

    // Writing to the side: straight to the descriptor (a serial port, the pseudo-terminal), or
    // through the socket (tcp://). What the descriptor does not take at once waits in pending.
    int writeFd = -1;
    QIODevice *socket = nullptr;
    QPointer<QIODevice> attached; // the line's device that the tap reads and writes
    std::unique_ptr<QSocketNotifier> writable;
    std::unique_ptr<QSocketNotifier> ptyReadable;
    QByteArray pending;
    qsizetype pendingHead = 0;
    bool writeFailed = false;
    qint64 position = 0; // bytes read from the side
    bool held = false; // not read while the other side has HOLD_LIMIT bytes waiting

    [[nodiscard]] qsizetype waiting() const
    {
        return pending.size() - pendingHead + (socket ? static_cast<qsizetype>(socket->bytesToWrite()) : 0);
    }
};

struct TapLink::Private
{
    Private(TapLinkSettings s, Handlers h)
        : settings(std::move(s))
        , handlers(std::move(h))
    {
        for (int i = 0; i < 2; ++i)
            sides[static_cast<size_t>(i)].index = i;
    }

    Side &other(const Side &side) { return sides[side.index == 0 ? 1 : 0]; }

    void note(const QString &text) const
    {
        if (handlers.note)
            handlers.note(text);
    }

    // --pty: a pseudo-terminal for the host, and the link to its device end.
    bool openPty(Side &side, QString *error)
    {
        char name[256] = {};
        struct termios raw
        {
        };
        cfmakeraw(&raw);
        if (::openpty(&side.ptyMaster, &side.ptySlave, name, &raw, nullptr) != 0) {
            *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(systemError(errno));
            return false;
        }
        ::fcntl(side.ptyMaster, F_SETFD, FD_CLOEXEC);
        ::fcntl(side.ptySlave, F_SETFD, FD_CLOEXEC);
        ::fcntl(side.ptyMaster, F_SETFL, ::fcntl(side.ptyMaster, F_GETFL) | O_NONBLOCK);
        link = std::make_unique<PtyLink>(QStringLiteral("--pty"), QStringLiteral("rylutils"));
        if (!link->create(settings.ptyLink, QString::fromLocal8Bit(name), error))
            return false;
        side.description = QStringLiteral("%1 (%2)").arg(settings.ptyLink, QString::fromLocal8Bit(name));
        side.writeFd = side.ptyMaster;
        side.ptyReadable = std::make_unique<QSocketNotifier>(side.ptyMaster, QSocketNotifier::Read);
        Side *const s = &side;
        QObject::connect(side.ptyReadable.get(), &QSocketNotifier::activated, &context, [this, s] { readFrom(*s); });
        makeWritable(side);
        return true;
    }

    void makeWritable(Side &side)
    {
        side.writable.reset();
        if (side.writeFd < 0)
            return;
        side.writable = std::make_unique<QSocketNotifier>(side.writeFd, QSocketNotifier::Write);
        side.writable->setEnabled(false);
        Side *const s = &side;
        QObject::connect(side.writable.get(), &QSocketNotifier::activated, &context, [this, s] { writePending(*s); });
    }

    // The line's device is open (at the start, or again after a loss).
    void attachLine(Side &side)
    {
        if (stopped || !side.line || !side.line->device())
            return;
        QIODevice *device = side.line->device();
        if (device == side.attached)
            return;
        side.attached = device;
        side.writeFd = -1;
        side.socket = nullptr;
        if (auto *port = qobject_cast<QSerialPort *>(device))
            side.writeFd = port->handle();
        else
            side.socket = device;
        makeWritable(side);
        Side *const s = &side;
        QObject::connect(device, &QIODevice::readyRead, &context, [this, s] { readFrom(*s); });
        if (side.socket)
            QObject::connect(device, &QIODevice::bytesWritten, &context, [this, s] { sideDrained(*s); });
        writePending(side); // what waited while the side was away
        readFrom(side);
    }

    // Reads what the side has: each piece goes to the other side first, then to the handler.
    void readFrom(Side &side)
    {
        if (stopped)
            return;
        Side &to = other(side);
        QIODevice *const device = side.line ? side.line->device() : nullptr;
        for (;;) {
            if (to.waiting() >= HOLD_LIMIT) {
                hold(side, true);
                break;
            }
            QByteArray bytes;
            if (side.ptyMaster >= 0) {
                bytes.resize(READ_PIECE);
                const ssize_t got = ::read(side.ptyMaster, bytes.data(), static_cast<size_t>(READ_PIECE));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) // EAGAIN; EIO while no one has the device end open is not seen: the tap holds it
                    break;
                bytes.resize(got);
            } else {
                if (!device || !device->isOpen() || device->bytesAvailable() <= 0)
                    break;
                bytes = device->read(std::min<qint64>(device->bytesAvailable(), READ_PIECE));
                if (bytes.isEmpty())
                    break;
            }
            TapRead read;
            read.monotonicNs = monotonicNs();
            read.wallNs = wallClockNs();
            read.direction = side.index;
            read.offset = side.position;
            read.bytes = std::move(bytes);
            send(to, read.bytes);
            side.position += read.bytes.size();
            if (handlers.read)
                handlers.read(read);
            if (stopped)
                return;
        }
        if (handlers.readsDone)
            handlers.readsDone();
    }

    // Writes to @p to's descriptor what it takes at once of the @p size bytes at @p data; returns
    // how many it took. An error other than EAGAIN is reported (writeError()).
    qsizetype writeNow(Side &to, const char *data, qsizetype size)
    {
        qsizetype done = 0;
        while (done < size) {
            const ssize_t n = ::write(to.writeFd, data + done, static_cast<size_t>(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (errno != EAGAIN)
                    writeError(to, systemError(errno));
                break;
            }
            done += n;
        }
        return done;
    }

    // Writes @p bytes to @p to, or keeps them, in order, for when it is writable.
    void send(Side &to, const QByteArray &bytes)
    {
        if (to.socket) {
            if (to.socket->write(bytes) != bytes.size())
                writeError(to, to.socket->errorString());
            return;
        }
        qsizetype done = 0;
        if (to.pending.size() == to.pendingHead && to.writeFd >= 0 && !to.writeFailed) {
            done = writeNow(to, bytes.constData(), bytes.size());
            if (done == bytes.size())
                return;
        }
        if (to.pendingHead == to.pending.size()) {
            to.pending.clear();
            to.pendingHead = 0;
        }
        to.pending.append(bytes.constData() + done, bytes.size() - done);
        if (to.writable && !to.writeFailed)
            to.writable->setEnabled(true);
    }

    void writePending(Side &to)
    {
        if (to.socket) {
            if (to.pending.size() > to.pendingHead) {
                const QByteArray rest = to.pending.mid(to.pendingHead);
                to.pending.clear();
                to.pendingHead = 0;
                send(to, rest);
            }
            return;
        }
        if (to.writeFd >= 0 && to.pending.size() > to.pendingHead)
            to.pendingHead += writeNow(to, to.pending.constData() + to.pendingHead, to.pending.size() - to.pendingHead);
        if (to.pendingHead == to.pending.size()) {
            to.pending.clear();
            to.pendingHead = 0;
        } else if (to.pendingHead >= to.pending.size() / 2) { // what was written goes, now and then
            to.pending.remove(0, to.pendingHead);
            to.pendingHead = 0;
        }
        if (to.writable)
            to.writable->setEnabled(!to.writeFailed && to.pending.size() > to.pendingHead);
        sideDrained(to);
    }

    // Room again for the bytes of the other side, which may be read on.
    void sideDrained(Side &to)
    {
        Side &from = other(to);
        if (from.held && to.waiting() < HOLD_LIMIT / 2) {
            hold(from, false);
            readFrom(from);
        }
    }

    static void hold(Side &side, bool held)
    {
        side.held = held;
        if (side.ptyReadable)
            side.ptyReadable->setEnabled(!held);
    }

    void writeError(Side &to, const QString &error)
    {
        if (to.writeFailed)
            return;
        to.writeFailed = true; // the bytes wait; a loss of the line follows, or the end
        if (to.writable)
            to.writable->setEnabled(false);
        note(QStringLiteral("cannot write to %1: %2").arg(to.description, error));
    }

    // A side's line was lost: what its device still holds goes on first, then the handler hears
    // of it; then the link waits (reconnect) or the command ends.
    void lost(Side &side, const QString &reason)
    {
        if (stopped)
            return;
        readFrom(side);
        if (stopped)
            return;
        note(QStringLiteral("lost %1: %2").arg(side.description, reason));
        side.writable.reset();
        side.writeFd = -1;
        side.socket = nullptr;
        side.attached = nullptr;
        side.writeFailed = false;
        if (handlers.lost)
            handlers.lost(side.index, reason);
        if (!stopped && settings.reconnect)
            note(QStringLiteral("waiting for %1 to come back; up to %2 bytes for it wait meanwhile")
                     .arg(side.description)
                     .arg(HOLD_LIMIT));
    }

    void closeSide(Side &side)
    {
        side.writable.reset();
        side.ptyReadable.reset();
        if (side.line) {
            QObject::disconnect(side.line, nullptr, &context, nullptr);
            if (QIODevice *device = side.line->device())
                QObject::disconnect(device, nullptr, &context, nullptr);
            side.line->close(); // its lock released
            side.line->deleteLater();
            side.line = nullptr;
        }
        side.socket = nullptr;
        side.writeFd = -1;
        if (side.ptyMaster >= 0) {
            if (link)
                link->remove();
            ::close(side.ptySlave);
            ::close(side.ptyMaster);
            side.ptyMaster = side.ptySlave = -1;
        }
    }

    TapLinkSettings settings;
    Handlers handlers;
    QObject context; // of every connection the link makes
    std::array<Side, 2> sides;
    std::unique_ptr<PtyLink> link;
    bool stopped = false;
};

TapLink::TapLink(TapLinkSettings settings, Handlers handlers)
    : d(std::make_unique<Private>(std::move(settings), std::move(handlers)))
{
}

TapLink::~TapLink()
{
    close();
}

bool TapLink::open(QString *error)
{
    if (!d->settings.ptyLink.isEmpty() && !d->openPty(d->sides[0], error))
        return false;
    for (Side &side : d->sides) {
        if (side.ptyMaster >= 0)
            continue;
        const LineSettings &line = d->settings.lines[static_cast<size_t>(side.index)];
        side.description = line.name;
        RylUtils::SerialSettings serial = line.serial;
        if (d->settings.reconnect)
            serial.setReconnectIntervalMs(RECONNECT_INTERVAL_MS);
        side.line = new RylUtils::SerialLine(serial);
        Side *const s = &side;
        Private *const p = d.get();
        QObject::connect(side.line, &RylUtils::SerialLine::lost, &d->context,
            [p, s](const QString &reason) { p->lost(*s, reason); });
        QObject::connect(side.line, &RylUtils::SerialLine::opened, &d->context, [p, s] { p->attachLine(*s); });
        QObject::connect(side.line, &RylUtils::SerialLine::restored, &d->context, [p, s] {
            if (p->handlers.restored)
                p->handlers.restored(s->index);
        });
        if (!side.line->open(line.name) || !side.line->waitForOpened()) {
            *error = side.line->errorString();
            return false;
        }
        if (!side.line->isOpen()) // opened() attaches it otherwise
            d->note(QStringLiteral("waiting for %1 (%2)").arg(line.name, side.line->errorString()));
    }
    return true;
}

void TapLink::start()
{
    Private *const p = d.get();
    for (Side &side : d->sides)
        QTimer::singleShot(0, &d->context, [p, &side] { p->readFrom(side); });
}

void TapLink::stop()
{
    d->stopped = true;
}

void TapLink::drain(int timeoutMs)
{
    const qint64 deadline = monotonicNs() + qint64(timeoutMs) * 1000000;
    for (Side &side : d->sides) {
        if (side.socket && side.line && side.line->isOpen()) {
            d->writePending(side);
            side.socket->waitForBytesWritten(timeoutMs);
        }
        while (side.writeFd >= 0 && !side.writeFailed && side.pending.size() > side.pendingHead) {
            const qint64 left = (deadline - monotonicNs()) / 1000000;
            if (left <= 0)
                break;
            struct pollfd writable
            {
                side.writeFd, POLLOUT, 0
            };
            if (::poll(&writable, 1, static_cast<int>(left)) > 0)
                d->writePending(side);
        }
    }
}

void TapLink::close()
{
    for (Side &side : d->sides)
        d->closeSide(side);
}

QString TapLink::description(int side) const
{
    const Side &s = d->sides[static_cast<size_t>(side)];
    return s.line && s.line->isOpen() ? s.line->description() : s.description;
}

QString TapLink::lineName(int side) const
{
    return isPty(side) ? d->settings.ptyLink : d->settings.lines[static_cast<size_t>(side)].name;
}

bool TapLink::isPty(int side) const
{
    return d->sides[static_cast<size_t>(side)].ptyMaster >= 0;
}

bool TapLink::isOpen(int side) const
{
    const Side &s = d->sides[static_cast<size_t>(side)];
    return s.ptyMaster >= 0 || (s.line && s.line->isOpen());
}

qint64 TapLink::bytesRead(int side) const
{
    return d->sides[static_cast<size_t>(side)].position;
}

qsizetype TapLink::waiting(int side) const
{
    return d->sides[static_cast<size_t>(side)].waiting();
}

qsizetype TapLink::holdLimit()
{
    return HOLD_LIMIT;
}

} // namespace RylUtilsTools
