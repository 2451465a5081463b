// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_PROMISE_H
#define RYLUTILSCORE_PROMISE_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QObject>
#include <QtCore/QVariant>

#include <functional>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

namespace RylUtils {

/** A result callback: receives the value of a result. A default-constructed one is empty. */
using RawResultFunction = std::function<void(const QVariant &)>;

/** How result callbacks are passed to Promise::resolved() and Promise::rejected(). */
using ResultFunction = const RawResultFunction &;

/**
 * A one-shot asynchronous result.
 *
 * The promise function starts some work and reports its outcome through one of the two callbacks
 * it is handed: first the resolve callback, then the reject callback. The promise runs the
 * function from the event loop, never inside the call that supplied it, so callbacks and a
 * time-out registered in the same synchronous code are in place when it runs:
 *
 * @code
 * auto *promise = new RylUtils::Promise([](const auto &resolve, const auto &reject) { ... }, parent);
 * promise->setTimeout(500);
 * promise->resolved([](const QVariant &value) { ... }).rejected([](const QVariant &error) { ... });
 * @endcode
 *
 * The first of resolve, reject and the time-out settles the promise and calls exactly one
 * callback, once; every later result is ignored. A time-out rejects with a QVariant holding the
 * QString "timeout".
 *
 * Ownership: the promise never deletes itself, not even after its result; its QObject parent or
 * its creator deletes it. It may be deleted at any time, also from inside one of its callbacks
 * or while its work still holds the resolve and reject callbacks: those hold a guarded pointer
 * and do nothing once the promise is gone, and a start that has not run yet is dropped.
 *
 * Exceptions: the promise catches them only where the event loop would receive them otherwise,
 * on exactly two paths, and there an exception never leaves the promise:
 *  - the queued start of the promise function: an exception that leaves the function rejects the
 *    promise with its what() text as a QString (or "unknown exception" for a type not derived from
 *    std::exception) while the promise is unsettled. Once the promise is settled (a result callback
 *    that the function triggered through its resolve or reject callback threw, or the function
 *    threw after reporting its result), or deleted by the function or by a callback it triggered,
 *    the exception is reported with qWarning() instead, and so is one thrown by the failure
 *    callback of that rejection;
 *  - slotTimeout(), the time-out: an exception thrown by the failure callback is reported with
 *    qWarning().
 * Everywhere else nothing is caught: an exception thrown by a result callback reaches the code that
 * called resolve() or reject(), or the resolve or reject callback after the start, directly. The
 * promise is settled all the same.
 *
 * Callbacks: the promise keeps both callbacks after its result, until they are replaced or the
 * promise is destroyed, and with them whatever they captured. A callback may delete its own promise
 * or replace itself while it runs.
 *
 * Threads: a promise belongs to the thread it lives in, which must run a Qt event loop. Every
 * member function and both callbacks handed to the promise function must be called in that
 * thread; work running elsewhere hands its result back to it first (for example with
 * QMetaObject::invokeMethod on the promise).
 */
class RYLUTILSCORE_EXPORT Promise : public QObject
{
    Q_OBJECT

public:
    /**
     * Creates an idle promise and offers @p function to setFunction(): a non-empty function is
     * accepted and its start queued. The time-out timer is created here, as a child of the
     * promise.
     */
    Promise(const std::function<void(const RawResultFunction &, const RawResultFunction &)> &function,
        QObject *parent = nullptr);

    /**
     * Accepts the first non-empty function ever offered (through the constructor or here) and
     * queues its start on the event loop; an empty function or any later one is ignored. If a
     * time-out is configured it starts counting now. The function runs even if the promise was
     * settled meanwhile (what it reports is then ignored), and never if the promise is deleted
     * before the event loop gets to it. The callbacks it receives are valid only during its call:
     * work that reports later keeps copies of them.
     */
    void setFunction(const std::function<void(const RawResultFunction &, const RawResultFunction &)> &function);

    /**
     * Delivers a success result: the first result settles the promise, stops the time-out and
     * calls the success callback with @p value, synchronously; any later result does nothing.
     * An empty callback is skipped. An exception from the callback reaches the caller, with the
     * promise settled.
     */
    void resolve(const QVariant &value);

    /** Delivers a failure result; as resolve(), but calls the failure callback. */
    void reject(const QVariant &value);

    /**
     * Sets the time-out in milliseconds; 0 means none. Once a function has been accepted, a
     * non-zero @p interval (re)starts the full interval from this call, and 0 cancels a running
     * time-out. Before that the interval is only recorded. The value is handed to QTimer
     * unchanged; QTimer refuses to start a negative interval, so it never expires.
     */
    void setTimeout(int interval);

    /**
     * Replaces the success callback (an empty one clears it) and returns this promise so that
     * calls chain. Only the callback in place at the first result is ever called.
     */
    Promise &resolved(ResultFunction resolveFn);

    /** Replaces the failure callback; as resolved(). */
    Promise &rejected(ResultFunction rejectFn);

private Q_SLOTS:
    void slotTimeout();

private:
    RawResultFunction m_resolveFn;
    RawResultFunction m_rejectFn;
    bool m_functionAlreadySet = false;
    QTimer *m_timeout = nullptr;
    bool m_resultSet = false;
    bool m_timeoutSet = false;
};

} // namespace RylUtils

#endif // RYLUTILSCORE_PROMISE_H
