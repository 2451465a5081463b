// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/promise.h>

#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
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

// What the queued start shares with the callbacks it hands to the promise function: a guarded
// pointer, so that work which reports after the promise was deleted does nothing, and the
// exception of a result callback that was called during the start.
struct StartState
{
    QPointer<Promise> promise;
    bool starting = true;
    std::exception_ptr callbackError;
};

// Calls resolve() or reject() for a callback handed to the promise function. While the start
// runs, an exception of the result callback is noted on its way out, so that the start reports
// it instead of taking it for the promise function's own.
template<void (Promise::*deliver)(const QVariant &)>
void report(StartState &state, const QVariant &value)
{
    Promise *promise = state.promise.data();
    if (!promise)
        return;
    if (!state.starting) {
        (promise->*deliver)(value);
        return;
    }
    try {
        (promise->*deliver)(value);
    } catch (...) {
        state.callbackError = std::current_exception();
        throw;
    }
}

// The queued start. Exceptions stop here, since the event loop called it: one from the promise
// function rejects the promise with its what() text, one from a result callback that the
// function triggered is reported with qWarning().
void start(Promise *promise, const PromiseFunction &function)
{
    const auto state = QSharedPointer<StartState>::create();
    state->promise = promise;
    const RawResultFunction resolve = [state](const QVariant &value) { report<&Promise::resolve>(*state, value); };
    const RawResultFunction reject = [state](const QVariant &value) { report<&Promise::reject>(*state, value); };
    try {
        function(resolve, reject);
        state->starting = false;
    } catch (const std::exception &error) {
        state->starting = false;
        if (state->callbackError && state->callbackError == std::current_exception())
            reportCallbackException(error.what());
        else if (Promise *p = state->promise.data())
            p->reject(QString::fromUtf8(error.what()));
    } catch (...) {
        state->starting = false;
        if (state->callbackError && state->callbackError == std::current_exception())
            reportCallbackException("unknown exception");
        else if (Promise *p = state->promise.data())
            p->reject(QStringLiteral("unknown exception"));
    }
}

} // namespace

Promise::Promise(const PromiseFunction &function, QObject *parent)
    : QObject(parent)
    , m_timeout(new QTimer(this))
{
    m_timeout->setSingleShot(true);
    QObject::connect(m_timeout, &QTimer::timeout, this, &Promise::slotTimeout, Qt::AutoConnection);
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
    QTimer::singleShot(0, this, [this, function] { start(this, function); });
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
    } catch (const std::exception &error) {
        reportCallbackException(error.what());
    } catch (...) {
        reportCallbackException("unknown exception");
    }
}

} // namespace RylUtils
