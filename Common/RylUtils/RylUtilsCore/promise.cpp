// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/promise.h>

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QtDebug>

#include <exception>

namespace RylUtils {

namespace {

using PromiseFunction = std::function<void(const RawResultFunction &, const RawResultFunction &)>;

void reportCallbackException(const char *what)
{
    qWarning("RylUtils::Promise: a result callback threw an exception: %s", what);
}

// Delivers the first result of a promise. Both callbacks are taken off the promise before the
// call: neither is ever called again, and the one that runs may delete the promise or replace
// its callbacks without destroying itself mid-call. Nothing touches the promise after the call.
void settle(
    bool &resultSet, QTimer *timer, RawResultFunction &callback, RawResultFunction &other, const QVariant &value)
{
    if (resultSet)
        return;
    resultSet = true;
    timer->stop();

    RawResultFunction call;
    call.swap(callback);
    RawResultFunction dropped;
    dropped.swap(other);
    if (!call)
        return;
    try {
        call(value);
    } catch (const std::exception &error) {
        reportCallbackException(error.what());
    } catch (...) {
        reportCallbackException("unknown exception");
    }
}

// The queued start: runs the promise function with callbacks that hold a guarded pointer, so
// that work which reports after the promise was deleted does nothing.
void start(Promise *promise, const PromiseFunction &function)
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
    try {
        function(resolve, reject);
    } catch (const std::exception &error) {
        if (Promise *p = guard.data())
            p->reject(QString::fromUtf8(error.what()));
    } catch (...) {
        if (Promise *p = guard.data())
            p->reject(QStringLiteral("unknown exception"));
    }
}

} // namespace

Promise::Promise(const PromiseFunction &function, QObject *parent)
    : QObject(parent)
    , m_timeout(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    // The timer's timeout is connected to slotTimeout() only when a time-out is first armed: a
    // promise without one then allocates no connection.
    setFunction(function);
}

void Promise::setFunction(const PromiseFunction &function)
{
    if (!function || m_functionAlreadySet)
        return;
    m_functionAlreadySet = true;
    if (m_timeoutSet)
        setTimeout(m_timeout->interval()); // starts the time-out recorded before
    // Qt drops the queued call if the promise is destroyed before the event loop gets to it.
    QTimer::singleShot(0, this, [this, function] { start(this, function); });
}

void Promise::resolve(const QVariant &value)
{
    settle(m_resultSet, m_timeout, m_resolveFn, m_rejectFn, value);
}

void Promise::reject(const QVariant &value)
{
    settle(m_resultSet, m_timeout, m_rejectFn, m_resolveFn, value);
}

void Promise::setTimeout(int interval)
{
    m_timeout->stop();
    m_timeout->setInterval(interval);
    m_timeoutSet = interval != 0;
    if (m_timeoutSet && m_functionAlreadySet) {
        QObject::connect(m_timeout, &QTimer::timeout, this, &Promise::slotTimeout, Qt::UniqueConnection);
        m_timeout->start();
    }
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
    reject(QVariant(QStringLiteral("timeout")));
}

} // namespace RylUtils
