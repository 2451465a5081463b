// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The sources of rylutils top, read by a thread of their own: a live line, a raw capture, a
// recording replayed at its pace and a tap between two lines, each a pipeline of telegram values
// into the table (TopTable) that the screen shows. No terminal here: the screen is
// present/top_screen.h.
#ifndef RYLUTILS_TOOLS_TOP_SOURCES_H
#define RYLUTILS_TOOLS_TOP_SOURCES_H

#include "engine/tap_link.h"
#include "engine/top_table.h"
#include "process/cli.h"
#include "process/tool_time.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

namespace RylUtilsTools {

/**
 * A copy of @p text that shares nothing with it. Text goes from one thread to the other this way:
 * a string shared across the threads is freed by whichever drops it last, inside Qt, where
 * ThreadSanitizer cannot see the reference count that orders it.
 */
inline QString ownCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

/** What the reading thread and the screen share, under the mutex. */
struct TopShared
{
    std::mutex mutex;
    TopTable table;
    bool timed = true; ///< false for a capture, which has no times
    /** A name per direction, for a source of more than one (a tap: host, device); a column then shows it. */
    QStringList directionNames;
    QString state; ///< the source's state, for the status line: set with setState()
    bool lost = false; ///< the line was lost for good (no --reconnect)
    QString lostReason;
    QString damage; ///< a recording that could not be read to its end: why (reported on exit, status 2)
    /**
     * The table's clock for a recording: the recorded time (ms) that the replay has reached,
     * replayFirstMs at replayStartMs of the steady clock, running --speed times as fast, and
     * standing at replayEndMs once the replay is over. Unset for a line (the steady clock).
     */
    bool replaying = false;
    qint64 replayStartMs = 0;
    qint64 replayFirstMs = 0;
    double replaySpeed = 1.0;
    std::optional<qint64> replayEndMs;

    /** The time on the table's clock; called with the mutex held. */
    [[nodiscard]] qint64 nowMs() const
    {
        if (!replaying)
            return monotonicMs();
        if (replayEndMs)
            return *replayEndMs;
        return saturatingAdd(replayFirstMs, saturatingRound(double(monotonicMs() - replayStartMs) * replaySpeed));
    }

    void setState(const QString &text)
    {
        const std::lock_guard<std::mutex> locker(mutex);
        state = ownCopy(text);
    }
};

struct TopSettings
{
    LineSettings line;
    QString file; ///< a raw capture or a recording instead of a line
    bool recording = false; ///< file is a pcapng recording
    double speed = 1.0; ///< a recording's replay: so many times as fast
    qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    bool reconnect = false;
    bool tap = false; ///< a tap between two lines (tap), not one line
    TapLinkSettings tapLink; ///< the tap's two sides, with their names
};

/**
 * A source of telegrams for the table, living in the reading thread: open() and close() are
 * called there. Another source (a tap's two directions, a recording) only has to feed TopShared.
 */
class TopSource : public QObject
{
public:
    explicit TopSource(TopShared &shared)
        : m_shared(shared)
    {
    }
    virtual bool open(QString *error) = 0;
    virtual void close() = 0;

protected:
    TopShared &m_shared;
};

/**
 * The reading thread: makes its source there, opens it, runs an event loop for it until told to
 * stop, then closes and destroys it. The hand-over goes through std::mutex and std::thread, which
 * ThreadSanitizer sees (Qt's own synchronisation it does not).
 */
class TopReadingThread
{
public:
    using Factory = std::function<std::unique_ptr<TopSource>()>;

    TopReadingThread() = default;
    ~TopReadingThread() { stop(); }
    TopReadingThread(const TopReadingThread &) = delete;
    TopReadingThread &operator=(const TopReadingThread &) = delete;

    /** Starts the thread with the source that @p factory makes; returns once it is open, or false and @p error. */
    bool start(Factory factory, QString *error)
    {
        m_thread = std::thread([this, factory = std::move(factory)] { run(factory); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_state != State::Starting; });
        if (m_state == State::Failed) {
            *error = ownCopy(m_error);
            return false;
        }
        return true;
    }

    /** Ends the thread (the source closed and gone), unless it has ended already. */
    void stop()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            if (m_loop) // QEventLoop::quit(), queued: also when the loop has not started yet
                QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
        }
        m_thread.join();
    }

private:
    enum class State { Starting, Open, Failed };

    void run(const Factory &factory)
    {
        // The signals are the screen thread's: SIGWINCH for ncurses, the stop signals.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT})
            sigaddset(&blocked, signalNumber);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

        QEventLoop loop;
        std::unique_ptr<TopSource> source = factory();
        QString error;
        const bool open = source->open(&error);
        bool stopping = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_state = open ? State::Open : State::Failed;
            m_error = ownCopy(error);
            m_loop = open ? &loop : nullptr;
            stopping = m_stopping;
        }
        m_changed.notify_all();
        if (open && !stopping)
            loop.exec();
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_loop = nullptr;
        }
        source->close();
        source.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // what the source let go of
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Starting;
    QString m_error;
    QEventLoop *m_loop = nullptr;
    bool m_stopping = false;
};

/**
 * The source that @p settings name, for the reading thread: a tap, a recording, a raw capture
 * (@p file) or a line. It feeds @p shared, which must outlive it.
 */
std::unique_ptr<TopSource> makeTopSource(TopShared &shared, const TopSettings &settings, bool file);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TOP_SOURCES_H
