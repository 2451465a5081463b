// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/promise.h>

#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QtDebug>

#include <exception>
#include <utility>

namespace RylUtils {

namespace {

using PromiseFunction = std::function<void(const RawResultFunction &, const RawResultFunction &)>;

// An exception that the event loop would otherwise receive, thrown when the promise was settled
// already, so that it can no longer reject it.
void reportLateException(const QString &what)
{
    qWarning("RylUtils::Promise: an exception after the promise was settled: %s", qUtf8Printable(what));
}

// The same for an exception thrown by a promise function after it (or a callback it triggered)
// deleted the promise: there is nothing left to reject.
void reportExceptionAfterDeletion(const QString &what)
{
    qWarning("RylUtils::Promise: an exception after the promise was deleted: %s", qUtf8Printable(what));
}

QString textOf(std::exception_ptr exception)
{
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

// Delivers the first result of a promise. The callback stays in the promise (until it is replaced
// or the promise is destroyed); the call goes through a local copy, so the callback may delete
// its promise or replace itself without destroying the function object that runs. Nothing
// touches the promise after the call. An exception from the callback reaches the caller.
void settle(bool &resultSet, QTimer *timer, const RawResultFunction &callback, const QVariant &value)
{
    if (resultSet)
        return;
    resultSet = true;
    timer->stop();
    if (!callback)
        return;
    const RawResultFunction call = callback;
    call(value);
}

// The queued start: runs the promise function with callbacks that hold a guarded pointer, so
// that work which reports after the promise was deleted does nothing. The event loop called it,
// so no exception leaves it: one that leaves the function rejects the promise with its what()
// text while the promise is unsettled; once it is settled (a result callback that the function
// triggered threw, or the function threw after reporting) or deleted, it is reported with
// qWarning(), as is one thrown by the failure callback of that rejection.
void start(Promise *promise, const PromiseFunction &function, bool (*isSettled)(const Promise *))
{
    const QPointer<Promise> guard(promise);
    const RawResultFunction resolve = [guard](const QVariant &value) {
        if (Promise *p = guard.data())
            p->resolve(value);
    };
    const RawResultFunction reject = [guard](const QVariant &value) {
        if (Promise *p = guard.data())
            p->reject(value);
    };
    QString failure;
    try {
        function(resolve, reject);
        return;
    } catch (...) {
        failure = textOf(std::current_exception());
    }
    Promise *p = guard.data();
    if (!p) {
        reportExceptionAfterDeletion(failure);
        return;
    }
    if (isSettled(p)) {
        reportLateException(failure);
        return;
    }
    try {
        p->reject(failure);
    } catch (...) {
        reportLateException(textOf(std::current_exception()));
    }
}

} // namespace

Promise::Promise(const PromiseFunction &function, QObject *parent)
    : QObject(parent)
    , m_timeout(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    // By index rather than by member pointers, which would add a slot object per promise; the
    // connection is the same for anyone who looks at it or disconnects it.
    static const int timeoutSignal = QMetaMethod::fromSignal(&QTimer::timeout).methodIndex();
    static const int timeoutSlot = staticMetaObject.indexOfSlot("slotTimeout()");
    QMetaObject::connect(m_timeout, timeoutSignal, this, timeoutSlot, Qt::AutoConnection);
    setFunction(function);
}

void Promise::setFunction(const PromiseFunction &function)
{
    if (!function || m_functionAlreadySet)
        return;
    m_functionAlreadySet = true;
    if (m_timeoutSet)
        m_timeout->start(); // the time-out recorded before counts from now
    // Qt drops the queued call if the promise is destroyed before the event loop gets to it.
    QTimer::singleShot(0, this,
        [this, function] { start(this, function, [](const Promise *promise) { return promise->m_resultSet; }); });
}

void Promise::resolve(const QVariant &value)
{
    settle(m_resultSet, m_timeout, m_resolveFn, value);
}

void Promise::reject(const QVariant &value)
{
    settle(m_resultSet, m_timeout, m_rejectFn, value);
}

void Promise::setTimeout(int interval)
{
    m_timeout->stop();
    m_timeout->setInterval(interval);
    m_timeoutSet = interval != 0;
    if (m_timeoutSet && m_functionAlreadySet)
        m_timeout->start();
}

Promise &Promise::resolved(ResultFunction resolveFn)
{
    m_resolveFn = resolveFn;
    return *this;
}

Promise &Promise::rejected(ResultFunction rejectFn)
{
    m_rejectFn = rejectFn;
    return *this;
}

void Promise::slotTimeout()
{
    // Called by the event loop through the timer: an exception of the failure callback stops here.
    try {
        reject(QVariant(QStringLiteral("timeout")));
    } catch (...) {
        reportLateException(textOf(std::current_exception()));
    }
}

} // namespace RylUtils
