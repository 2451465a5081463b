// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/promise.h>

#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>
#include <stdexcept>

using RylUtils::Promise;
using RylUtils::RawResultFunction;

namespace {

using PromiseFunction = std::function<void(const RawResultFunction &, const RawResultFunction &)>;

// What a failing callback throws: a std::exception, or (when @p standard is false) another type.
[[noreturn]] void throwFromCallback(bool standard)
{
    // Two unrelated types, so that tests can tell a handler for std::exception from one for
    // everything else. The text "callback failed" turns up again in the warning expected by
    // callbackExceptionFromEventLoopIsReported().
    if (standard)
        throw std::runtime_error("callback failed");
    throw 1;
}

// What a promise delivered to its callbacks: one entry per call, "resolved:<value>" or
// "rejected:<value>", plus the last value with its type.
struct Recorder
{
    // Kept in call order. Tests compare the whole list, so a repeated or unexpected call fails
    // them as surely as a wrong value.
    QStringList calls;
    // Needed where the type matters: toString() gives the same text for the int 1 and the string
    // "1", so calls alone can't tell them apart.
    QVariant last;

    // Replaces both callbacks of the promise. They capture this recorder's address, so it must
    // outlive the promise or at least the last result; the tests declare it before the promise,
    // which makes it go last.
    void attach(Promise &promise)
    {
        promise.resolved([this](const QVariant &value) { record(QStringLiteral("resolved"), value); })
            .rejected([this](const QVariant &value) { record(QStringLiteral("rejected"), value); });
    }

    // Callbacks that record their call, then fail (see throwFromCallback()).
    void attachThrowing(Promise &promise, bool standard)
    {
        // Builds one closure per kind. The inner lambda copies kind, since the reference parameter
        // is gone by the time the promise calls back.
        const auto thrower = [this, standard](const QString &kind) {
            return [this, standard, kind](const QVariant &value) {
                // Recorded before the throw, so a failed callback still counts as a call.
                record(kind, value);
                throwFromCallback(standard);
            };
        };
        promise.resolved(thrower(QStringLiteral("resolved"))).rejected(thrower(QStringLiteral("rejected")));
    }

    void record(const QString &kind, const QVariant &value)
    {
        // For example, kind "resolved" with the int 42 appends "resolved:42".
        calls.append(kind + QLatin1Char(':') + value.toString());
        last = value;
    }
};

// The work of a promise function that reports later: it keeps copies of both callbacks.
struct Work
{
    // Goes up by one on each run of the function. Both callbacks below are empty until then, so
    // tests wait for 1 before they report through them.
    int starts = 0;
    RawResultFunction resolve;
    RawResultFunction reject;

    // The closure captures this, so a Work must stay in place and alive for as long as its promise
    // can still start. Another run would overwrite the stored callbacks.
    PromiseFunction function()
    {
        return [this](const RawResultFunction &resolveFn, const RawResultFunction &rejectFn) {
            ++starts;
            // Copies, not references: the test reports long after this call has returned, in some
            // cases after the promise itself is gone.
            resolve = resolveFn;
            reject = rejectFn;
        };
    }
};

// An empty name matches any child, so the search goes by type alone, among direct children only.
// It returns null if there is no timer; most callers dereference the result at once and rely on
// the constructor having made one.
QTimer *timerOf(const Promise &promise)
{
    return promise.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
}

// Held as a QVariant so that a test can compare it directly with the delivered value, not just
// with its text.
const QVariant TIMEOUT = QVariant(QStringLiteral("timeout"));

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the test of the same name, which then runs once per row and reads it with QFETCH. The tests
// share no state. A promise's start needs the event loop, which the QTRY_ macros and
// processEvents() turn; checks made before that see the promise not yet started.
class TestPromise : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metaObjectAndTimer();
    void timerConnectedInConstructor_data();
    void timerConnectedInConstructor();

    void startIsQueued();
    void argumentOrder_data();
    void argumentOrder();
    void emptyFunctionStaysIdle();
    void onlyFirstFunctionIsAccepted();

    void firstResultWins_data();
    void firstResultWins();
    void callbackReenters();
    void callbacksReplacedAfterResultAreNeverCalled();
    void callbacksKeptAfterResult();
    void emptyCallbackSettles_data();
    void emptyCallbackSettles();

    void timeoutRejects();
    void resultStopsTimeout();
    void setTimeoutZeroCancels();
    void setTimeoutRestartsFullInterval();
    void negativeIntervalPassesThrough();
    void setTimeoutAfterSettled();

    void settledBeforeStartStillRunsFunction();
    void settledWhileIdleAcceptsFunction();
    void destroyedBeforeStart();
    void destroyedWhileWorkHoldsCallbacks();
    void callbackDeletesItsPromise();

    void functionThrows_data();
    void functionThrows();
    void functionDeletesItsPromiseThenThrows_data();
    void functionDeletesItsPromiseThenThrows();
    void callbackExceptionReachesCaller_data();
    void callbackExceptionReachesCaller();
    void callbackExceptionFromEventLoopIsReported_data();
    void callbackExceptionFromEventLoopIsReported();
};

// Pins what the class shows through Qt's meta-object system, then the set-up of its timer, all on
// promises that have no function and so never start.
void TestPromise::metaObjectAndTimer()
{
    Promise promise(PromiseFunction {});
    const QMetaObject *meta = promise.metaObject();
    QCOMPARE(meta, &Promise::staticMetaObject);
    QCOMPARE(meta->className(), "RylUtils::Promise");
    QCOMPARE(meta->superClass(), &QObject::staticMetaObject);
    // methodCount() includes inherited methods and methodOffset() is the index of the first own
    // one, so the difference is the number the class adds: a single slot and no signals.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
    const QMetaMethod slot = meta->method(meta->methodOffset());
    QCOMPARE(slot.methodSignature(), QByteArray("slotTimeout()"));
    QCOMPARE(slot.methodType(), QMetaMethod::Slot);
    // Private for C++ callers, yet still reachable by name through invokeMethod(), which
    // resultStopsTimeout() uses.
    QCOMPARE(slot.access(), QMetaMethod::Private);
    QCOMPARE(slot.returnType(), int(QMetaType::Void));
    // A count equal to its offset means that the class adds nothing of that kind to QObject.
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
    QCOMPARE(meta->classInfoCount(), meta->classInfoOffset());
    QCOMPARE(meta->constructorCount(), 0);

    // Cast from the base pointer, so that the result depends on the runtime meta-object and not on
    // the static type.
    QObject *object = &promise;
    QCOMPARE(qobject_cast<Promise *>(object), &promise);
    QVERIFY(promise.inherits("RylUtils::Promise"));

    QObject parent;
    // Owned by parent, which deletes it at the end of the test.
    auto *child = new Promise(PromiseFunction {}, &parent);
    QCOMPARE(child->parent(), &parent);

    // This search is recursive, unlike timerOf(), so a size of 1 also rules out timers further
    // down.
    const QList<QTimer *> timers = promise.findChildren<QTimer *>();
    QCOMPARE(timers.size(), 1);
    QTimer *timer = timers.first();
    QCOMPARE(timer->parent(), &promise);
    QVERIFY(timer->isSingleShot());
    // The coarse type allows 5 % deviation; setTimeoutRestartsFullInterval() sets its limits with
    // that in mind.
    QCOMPARE(timer->timerType(), Qt::CoarseTimer);
    QVERIFY(!timer->isActive());
}

void TestPromise::timerConnectedInConstructor_data()
{
    QTest::addColumn<bool>("withFunction");
    QTest::newRow("idle") << false;
    QTest::newRow("started, no time-out set") << true;
}

void TestPromise::timerConnectedInConstructor()
{
    // Code that finds the child timer may rely on its connection to slotTimeout(), made by the
    // constructor whether or not a time-out is ever set.
    QFETCH(bool, withFunction);
    // Declared before the promise and so destroyed after it: the promise holds closures that point
    // to both objects. The other tests keep the same order.
    Work work;
    Recorder recorder;
    Promise promise(withFunction ? work.function() : PromiseFunction {});
    recorder.attach(promise);
    QTimer *timer = timerOf(promise);
    QVERIFY(timer);
    // The idle row has no function, so there is no start to wait for.
    if (withFunction)
        QTRY_COMPARE(work.starts, 1);

    QVERIFY(QMetaObject::invokeMethod(timer, "timeout")); // the timer's signal, as if it expired
    // Checked without turning the event loop: the emission reaches slotTimeout() and the failure
    // callback before invokeMethod() returns.
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("rejected:timeout")});
    // With a null method this removes whatever links the timer's signal to the promise, and it
    // returns true only if there was such a connection.
    QVERIFY(QObject::disconnect(timer, SIGNAL(timeout()), &promise, nullptr));
}

// Construction only queues the function. That gives the code that creates a promise time to set
// its callbacks and time-out before any result can arrive.
void TestPromise::startIsQueued()
{
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    // Registered in the same synchronous code as the construction: in place before the start.
    promise.setTimeout(60000);
    recorder.attach(promise);
    QCOMPARE(work.starts, 0);
    // The timer runs although the function has not started: the time-out counts from setTimeout(),
    // not from the start.
    QVERIFY(timerOf(promise)->isActive());

    // Waiting turns the event loop, and that delivers the queued start.
    QTRY_COMPARE(work.starts, 1);
    QVERIFY(recorder.calls.isEmpty());
    work.resolve(42);
    // Delivery is synchronous: the callback has run by the time work.resolve() returns, and the
    // timer is stopped as well.
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("resolved:42")});
    QVERIFY(!timerOf(promise)->isActive());

    // The start runs once only, however long the loop keeps going.
    QCoreApplication::processEvents();
    QCOMPARE(work.starts, 1);
}

void TestPromise::argumentOrder_data()
{
    QTest::addColumn<bool>("useFirst");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first argument resolves") << true << QStringLiteral("resolved:first");
    QTest::newRow("second argument rejects") << false << QStringLiteral("rejected:second");
}

// Both callbacks have the same type, so the compiler would accept them swapped; only a test like
// this notices. Each row calls one of them and expects its kind along with its own value.
void TestPromise::argumentOrder()
{
    QFETCH(bool, useFirst);
    QFETCH(QString, expected);
    Recorder recorder;
    // Reports during the start itself, unlike Work, which keeps the callbacks for later.
    Promise promise([useFirst](const RawResultFunction &first, const RawResultFunction &second) {
        if (useFirst)
            first(QStringLiteral("first"));
        else
            second(QStringLiteral("second"));
    });
    recorder.attach(promise);
    QTRY_COMPARE(recorder.calls, QStringList {expected});
}

// A promise without a function waits for one. Empty functions leave it in that state, and a
// time-out set meanwhile is kept but does not run.
void TestPromise::emptyFunctionStaysIdle()
{
    Work work;
    Recorder recorder;
    Promise promise(PromiseFunction {});
    recorder.attach(promise);
    promise.setTimeout(60000);
    QVERIFY(!timerOf(promise)->isActive()); // nothing accepted yet: only recorded
    promise.setFunction(PromiseFunction {});
    // Had the empty function been accepted, its queued start would run here.
    QCoreApplication::processEvents();
    QVERIFY(!timerOf(promise)->isActive());

    // The first non-empty function is accepted, even after an empty one was offered. It starts the
    // timer at once, while its own start is queued as in the constructor.
    promise.setFunction(work.function());
    QCOMPARE(work.starts, 0);
    QVERIFY(timerOf(promise)->isActive()); // the earlier time-out counts from the acceptance
    QCOMPARE(timerOf(promise)->interval(), 60000);
    QTRY_COMPARE(work.starts, 1);
    work.reject(7);
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("rejected:7")});
}

// The first non-empty function wins, whether it came through the constructor or the setter. Later
// ones are dropped without a start.
void TestPromise::onlyFirstFunctionIsAccepted()
{
    Work first;
    Work second;
    Work third;
    Promise fromConstructor(first.function());
    fromConstructor.setFunction(second.function());

    Promise fromSetter(PromiseFunction {});
    fromSetter.setFunction(PromiseFunction {}); // an empty function never counts
    fromSetter.setFunction(third.function());
    // Offered to both promises, so its single counter covers both refusals.
    fromSetter.setFunction(second.function());

    QTRY_COMPARE(first.starts, 1);
    QTRY_COMPARE(third.starts, 1);
    // One more turn of the loop, so that a second start queued by mistake would show before the
    // zero is checked.
    QCoreApplication::processEvents();
    QCOMPARE(second.starts, 0);
}

void TestPromise::firstResultWins_data()
{
    // Each character is one report, in order: R/J through the callbacks handed to the function,
    // r/j through Promise::resolve()/reject(). Report i carries the value i.
    QTest::addColumn<QString>("reports");
    // In "rJR", r resolves directly with 0, then J reports 1 and R reports 2 through the
    // callbacks; both are ignored, which leaves "resolved:0".
    QTest::addColumn<QString>("expected");
    QTest::newRow("resolve twice") << QStringLiteral("RR") << QStringLiteral("resolved:0");
    QTest::newRow("resolve then reject") << QStringLiteral("RJ") << QStringLiteral("resolved:0");
    QTest::newRow("reject then resolve") << QStringLiteral("JR") << QStringLiteral("rejected:0");
    QTest::newRow("reject twice") << QStringLiteral("JJ") << QStringLiteral("rejected:0");
    QTest::newRow("direct resolve then callbacks") << QStringLiteral("rJR") << QStringLiteral("resolved:0");
    QTest::newRow("direct reject then everything") << QStringLiteral("jrRJ") << QStringLiteral("rejected:0");
}

// Direct calls and the callbacks handed to the function share one settled state, so the first
// report by either route shuts out the rest.
void TestPromise::firstResultWins()
{
    QFETCH(QString, reports);
    QFETCH(QString, expected);
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    // Long enough not to expire during the test; it is there so that the loop below can see the
    // result stop it.
    promise.setTimeout(60000);
    recorder.attach(promise);
    QTRY_COMPARE(work.starts, 1);

    for (int i = 0; i < reports.size(); ++i) {
        switch (reports.at(i).toLatin1()) {
        case 'R': work.resolve(i); break;
        case 'J': work.reject(i); break;
        case 'r': promise.resolve(i); break;
        case 'j': promise.reject(i); break;
        }
        // Checked after every report, not just at the end: the list must be complete after report
        // 0 and stay unchanged from then on.
        QCOMPARE(recorder.calls, QStringList {expected});
        QVERIFY(!timerOf(promise)->isActive());
    }
}

// The promise must count as settled before it calls the callback. Otherwise the nested resolve(2)
// would call the same callback again, and so on without end.
void TestPromise::callbackReenters()
{
    Work work;
    QStringList calls;
    Promise promise(work.function());
    promise
        .resolved([&](const QVariant &value) {
            calls.append(QStringLiteral("resolved:") + value.toString());
            promise.resolve(2);
            promise.reject(3);
            work.resolve(4);
            work.reject(5);
        })
        .rejected([&](const QVariant &value) { calls.append(QStringLiteral("rejected:") + value.toString()); });
    QTRY_COMPARE(work.starts, 1);
    work.resolve(1);
    // Only the outer value 1 arrives; 2 to 5 are reported from inside the callback and dropped.
    QCOMPARE(calls, QStringList {QStringLiteral("resolved:1")});
}

void TestPromise::callbacksReplacedAfterResultAreNeverCalled()
{
    Work work;
    Recorder first;
    Recorder late;
    Promise promise(work.function());
    first.attach(promise);
    QTRY_COMPARE(work.starts, 1);
    work.reject(1);
    // Registering after the result is allowed and replaces the earlier callbacks, but the result
    // is not replayed to the new ones.
    late.attach(promise);
    work.resolve(2);
    promise.reject(3);
    QCOMPARE(first.calls, QStringList {QStringLiteral("rejected:1")});
    QVERIFY(late.calls.isEmpty());
}

void TestPromise::callbacksKeptAfterResult()
{
    // Both callbacks, and what they capture, stay until replaced or until the promise goes.
    Work work;
    // Each counter is shared by the test and one closure, so a use_count() of 2 means that the
    // promise still holds that closure and 1 means that it has let go.
    auto onSuccess = std::make_shared<int>(0);
    auto onFailure = std::make_shared<int>(0);
    auto *promise = new Promise(work.function());
    promise->resolved([onSuccess](const QVariant &) { ++*onSuccess; }).rejected([onFailure](const QVariant &) {
        ++*onFailure;
    });
    QTRY_COMPARE(work.starts, 1);
    work.resolve(1);
    QCOMPARE(*onSuccess, 1);
    // Neither the callback that ran nor the one that can no longer run is released by the result.
    QCOMPARE(onSuccess.use_count(), 2);
    QCOMPARE(onFailure.use_count(), 2);

    // Registering an empty function is how a caller drops a callback: the success count falls from
    // 2 to 1, while the failure callback is untouched.
    promise->resolved(RawResultFunction {});
    QCOMPARE(onSuccess.use_count(), 1);
    QCOMPARE(onFailure.use_count(), 2);
    delete promise;
    QCOMPARE(onFailure.use_count(), 1);
    QCOMPARE(*onFailure, 0);
}

void TestPromise::emptyCallbackSettles_data()
{
    QTest::addColumn<QString>("settleBy");
    QTest::newRow("resolve without success callback") << QStringLiteral("resolve");
    QTest::newRow("reject without failure callback") << QStringLiteral("reject");
    QTest::newRow("time-out without failure callback") << QStringLiteral("timeout");
}

// A result with no callback to receive it still settles the promise: it stops the timer, and
// nothing is kept for a callback registered later.
void TestPromise::emptyCallbackSettles()
{
    QFETCH(QString, settleBy);
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    // Only the time-out row may expire; the others get an interval that outlasts the test.
    promise.setTimeout(settleBy == QLatin1String("timeout") ? 10 : 60000);
    QTRY_COMPARE(work.starts, 1);
    if (settleBy == QLatin1String("resolve")) {
        // Only the opposite callback is registered, so the report meets an empty one. A report
        // sent to the wrong side would be recorded and fail the final check.
        promise.rejected([&](const QVariant &value) { recorder.record(QStringLiteral("rejected"), value); });
        work.resolve(1);
    } else {
        promise.resolved([&](const QVariant &value) { recorder.record(QStringLiteral("resolved"), value); });
        if (settleBy == QLatin1String("reject"))
            work.reject(1);
        else
            QTRY_VERIFY(!timerOf(promise)->isActive()); // fired, and nothing escaped the event loop
    }
    QVERIFY(!timerOf(promise)->isActive());

    // Settled: a callback registered now is never called.
    recorder.attach(promise);
    // The recorder now has both callbacks in place, so an empty list shows that these reports were
    // ignored and not merely undeliverable.
    work.resolve(2);
    work.reject(3);
    QVERIFY(recorder.calls.isEmpty());
}

void TestPromise::timeoutRejects()
{
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    promise.setTimeout(20);
    recorder.attach(promise);
    // The 10 seconds are an upper limit for a slow machine; the wait ends as soon as the rejection
    // arrives.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.calls, QStringList {QStringLiteral("rejected:timeout")}, 10000);
    QCOMPARE(work.starts, 1);
    // The type is checked on its own because the recorded text would look the same for other
    // types.
    QCOMPARE(recorder.last.metaType(), QMetaType::fromType<QString>());
    QCOMPARE(recorder.last, TIMEOUT);

    work.resolve(1); // late results are ignored
    work.reject(2);
    QCOMPARE(recorder.calls.size(), 1);
}

void TestPromise::resultStopsTimeout()
{
    Recorder recorder;
    // Resolves within the queued start, while the 30 ms timer is already running.
    Promise promise([](const RawResultFunction &resolve, const RawResultFunction &) { resolve(1); });
    promise.setTimeout(30);
    recorder.attach(promise);
    QTRY_COMPARE(recorder.calls, QStringList {QStringLiteral("resolved:1")});
    QVERIFY(!timerOf(promise)->isActive());

    // The slot would reject if the timer fired; a stopped timer never does, and a stray call
    // obeys the first-result rule.
    QVERIFY(QMetaObject::invokeMethod(&promise, "slotTimeout"));
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("resolved:1")});
}

void TestPromise::setTimeoutZeroCancels()
{
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    promise.setTimeout(20);
    recorder.attach(promise);
    QVERIFY(timerOf(promise)->isActive());
    // Zero means no time-out. It must stop the timer instead of being passed on to start it, since
    // a QTimer with interval 0 fires on the next turn of the loop.
    promise.setTimeout(0);
    QVERIFY(!timerOf(promise)->isActive());
    QCOMPARE(timerOf(promise)->interval(), 0);
    QTRY_COMPARE(work.starts, 1);

    // A later result is still the first.
    work.resolve(5);
    // Had the 20 ms time-out survived, "rejected:timeout" could have come first.
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("resolved:5")});
}

void TestPromise::setTimeoutRestartsFullInterval()
{
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    recorder.attach(promise);
    // Far above the checks that follow: if the next call did not replace it, the remaining time
    // would be near 600000 and fail the 2200 limit.
    promise.setTimeout(600000);
    QTimer *timer = timerOf(promise);
    promise.setTimeout(2000); // a new interval replaces the running one
    QCOMPARE(timer->interval(), 2000);
    QVERIFY(timer->isActive());
    // 2000 ms plus 5 % is 2100, so 2200 leaves some room.
    QVERIFY(timer->remainingTime() <= 2200); // a coarse timer may add up to 5 %

    // Lets more than 200 ms pass, so that a restart can be told from a timer that just kept
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(timer->remainingTime() < 1800, 10000);
    promise.setTimeout(2000); // the same interval counts again from this call
    // After a restart about 2000 ms remain; without one the value would still be below 1800.
    QVERIFY(timer->remainingTime() > 1800);

    // Shortened while running, to show that the replaced interval really leads to the rejection.
    promise.setTimeout(30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.calls, QStringList {QStringLiteral("rejected:timeout")}, 10000);
}

void TestPromise::negativeIntervalPassesThrough()
{
    Work work;
    Recorder recorder;
    Promise promise(PromiseFunction {});
    recorder.attach(promise);
    promise.setTimeout(-5);
    // Stored as given, neither clamped nor turned into zero.
    QCOMPARE(timerOf(promise)->interval(), -5);

    // A negative interval is a configured time-out: accepting the function starts the timer,
    // which QTimer refuses (and says so).
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("negative interval")));
    // The expected warning has to be announced before this call, because accepting the function
    // starts the timer here.
    promise.setFunction(work.function());
    QTRY_COMPARE(work.starts, 1);
    // The refused timer affects nothing else: the function has started and its result is
    // delivered.
    work.resolve(1);
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("resolved:1")});
}

// The timer depends on whether a function was accepted, not on whether the promise is settled, so
// it can run again after the result. The settled state is what makes its expiry harmless.
void TestPromise::setTimeoutAfterSettled()
{
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    recorder.attach(promise);
    QTRY_COMPARE(work.starts, 1);
    work.resolve(1);
    promise.setTimeout(10);
    QVERIFY(timerOf(promise)->isActive()); // restarted, since a function was accepted ...
    QTRY_VERIFY_WITH_TIMEOUT(!timerOf(promise)->isActive(), 10000);
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("resolved:1")}); // ... but its expiry does nothing
    promise.setTimeout(0);
    QVERIFY(!timerOf(promise)->isActive());
}

// Settling early does not withdraw the queued start. The function still runs, with any side
// effects it has, but its reports are ignored.
void TestPromise::settledBeforeStartStillRunsFunction()
{
    Work work;
    Recorder recorder;
    Promise promise(work.function());
    recorder.attach(promise);
    promise.reject(QStringLiteral("early"));
    // Delivered at once, before the event loop has turned.
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("rejected:early")});
    QCOMPARE(work.starts, 0);

    QTRY_COMPARE(work.starts, 1);
    work.resolve(1);
    work.reject(2);
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("rejected:early")});
}

// A result does not use up the one function a promise accepts: it is still taken, started and
// timed, though neither its report nor the time-out can change the result.
void TestPromise::settledWhileIdleAcceptsFunction()
{
    Work work;
    Recorder recorder;
    Promise promise(PromiseFunction {});
    recorder.attach(promise);
    promise.resolve(1);
    promise.setTimeout(10);
    // No function yet, so the interval is only stored; setFunction() below starts the timer with
    // it.
    QVERIFY(!timerOf(promise)->isActive());
    promise.setFunction(work.function());
    QVERIFY(timerOf(promise)->isActive());
    QTRY_COMPARE(work.starts, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!timerOf(promise)->isActive(), 10000);
    work.reject(2);
    QCOMPARE(recorder.calls, QStringList {QStringLiteral("resolved:1")});
}

// Covers both ways a promise can go before its start: a plain delete and deletion by its parent.
// No loop turn lies between construction and destruction, so both starts are still queued at that
// point.
void TestPromise::destroyedBeforeStart()
{
    Work direct;
    Work withParent;
    auto *promise = new Promise(direct.function());
    promise->setTimeout(10);
    delete promise;

    auto parent = std::make_unique<QObject>();
    // QPointer turns null when the object is destroyed, so the test can ask about the promise
    // afterwards.
    QPointer<Promise> child = new Promise(withParent.function(), parent.get());
    QSignalSpy destroyed(child.data(), &QObject::destroyed);
    parent.reset();
    QCOMPARE(destroyed.count(), 1);
    QVERIFY(child.isNull());

    // Give the loop every chance to run a start that should have been dropped.
    Work witness;
    // Its start is queued last, so once it has run, the earlier ones would have had their turn
    // too.
    Promise later(witness.function());
    QTRY_COMPARE(witness.starts, 1);
    QCoreApplication::processEvents();
    QCOMPARE(direct.starts, 0);
    QCOMPARE(withParent.starts, 0);
}

// The work may keep its callbacks longer than the promise lives. They must then do nothing when
// called, copied or released.
void TestPromise::destroyedWhileWorkHoldsCallbacks()
{
    Work work;
    Recorder recorder;
    auto parent = std::make_unique<QObject>();
    auto *promise = new Promise(work.function(), parent.get());
    promise->setTimeout(60000);
    recorder.attach(*promise);
    QTRY_COMPARE(work.starts, 1);
    QSignalSpy destroyed(promise, &QObject::destroyed);

    parent.reset(); // the promise goes with its parent while its work is still running
    QCOMPARE(destroyed.count(), 1);

    // The late reports reach no destroyed promise and no callback.
    work.resolve(1);
    work.reject(2);
    // A copy made after the destruction has to be as harmless as the original.
    RawResultFunction copy = work.resolve;
    copy(3);
    work.resolve = nullptr; // the work drops its callbacks after the promise is gone
    work.reject = nullptr;
    // Empty also because destruction itself is no result: it does not call the failure callback.
    QVERIFY(recorder.calls.isEmpty());
}

void TestPromise::callbackDeletesItsPromise()
{
    Work work;
    int calls = 0;
    // Counts the life of the closure: 2 while it exists, 1 once it is released.
    auto holder = std::make_shared<int>(0);
    auto *promise = new Promise(work.function());
    promise->setTimeout(60000);
    QSignalSpy destroyed(promise, &QObject::destroyed);
    // The callback deletes the promise, which owns the callback; its captures must survive the
    // rest of its own call.
    promise->resolved([promise, holder, &calls](const QVariant &) {
        delete promise;
        // Reads a capture after the delete. That works only if the closure is kept alive for the
        // whole call and not destroyed along with the promise.
        ++calls;
        ++*holder;
    });
    QTRY_COMPARE(work.starts, 1);
    work.resolve(1);
    QCOMPARE(destroyed.count(), 1);
    QCOMPARE(calls, 1);
    QCOMPARE(*holder, 1);
    QCOMPARE(holder.use_count(), 1); // the callback went with its promise, after its call
    work.reject(2);

    // A callback that replaces itself while it runs.
    Work second;
    QStringList log;
    Promise replacing(second.function());
    replacing.resolved([&replacing, &log, holder](const QVariant &value) {
        // Replaces the closure that is running; the next line still uses its captures log and
        // holder. The replacement is not called, as the promise is already settled.
        replacing.resolved([&log](const QVariant &) { log.append(QStringLiteral("replacement")); });
        log.append(QStringLiteral("original:") + value.toString() + QString::number(*holder));
    });
    QTRY_COMPARE(second.starts, 1);
    second.resolve(7);
    // "original:" followed by the value 7 and by holder's 1, left from the first half of the test.
    QCOMPARE(log, QStringList {QStringLiteral("original:71")});
    QCOMPARE(holder.use_count(), 1); // the replaced callback was released after its call
}

void TestPromise::functionThrows_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("std::runtime_error") << 0 << QStringLiteral("rejected:connection refused");
    QTest::newRow("not a std::exception") << 1 << QStringLiteral("rejected:unknown exception");
    QTest::newRow("after resolving") << 2 << QStringLiteral("resolved:1");
    QTest::newRow("failure callback throws too") << 3 << QStringLiteral("rejected:connection refused");
}

// An exception from the function rejects the promise with its message, or with a fixed text for
// other types. If a result came first, that result stands and the exception becomes a warning.
void TestPromise::functionThrows()
{
    QFETCH(int, kind);
    QFETCH(QString, expected);
    Recorder recorder;
    Promise promise([kind](const RawResultFunction &resolve, const RawResultFunction &) {
        if (kind == 0 || kind == 3)
            throw std::runtime_error("connection refused");
        if (kind == 1)
            throw 42;
        // Reached only by kind 2: the promise is resolved with 1 before the throw, which therefore
        // comes too late to reject it.
        resolve(1);
        throw std::logic_error("too late");
    });
    promise.setTimeout(60000);
    recorder.attach(promise);
    if (kind == 3) {
        // The failure callback of the rejection throws: reported, since the event loop called.
        promise.rejected([&recorder](const QVariant &value) {
            recorder.record(QStringLiteral("rejected"), value);
            throw std::logic_error("callback failed");
        });
        QTest::ignoreMessage(
            QtWarningMsg, "RylUtils::Promise: an exception after the promise was settled: callback failed");
    } else if (kind == 2) {
        // Too late to reject: reported instead of lost.
        QTest::ignoreMessage(QtWarningMsg, "RylUtils::Promise: an exception after the promise was settled: too late");
    }
    QTRY_COMPARE(recorder.calls, QStringList {expected});
    // Another turn of the loop, to show that the exception brings no second call.
    QCoreApplication::processEvents();
    QCOMPARE(recorder.calls, QStringList {expected});
    // Kind 2 delivers the int 1 as passed to resolve(); the other rows deliver a text made from
    // the exception.
    QCOMPARE(recorder.last.metaType(), kind == 2 ? QMetaType::fromType<int>() : QMetaType::fromType<QString>());
    QVERIFY(!timerOf(promise)->isActive());
}

void TestPromise::functionDeletesItsPromiseThenThrows_data()
{
    // Who deletes the promise before the function throws: the function itself, or the success
    // callback that the function triggers through its resolve callback.
    QTest::addColumn<bool>("byCallback");
    QTest::addColumn<bool>("standard");
    QTest::newRow("function deletes, std::exception") << false << true;
    QTest::newRow("function deletes, not a std::exception") << false << false;
    QTest::newRow("callback deletes, std::exception") << true << true;
}

void TestPromise::functionDeletesItsPromiseThenThrows()
{
    // Nothing is left to reject, so the exception is reported instead of being lost.
    QFETCH(bool, byCallback);
    QFETCH(bool, standard);
    QStringList calls;
    // Created without a function because the closures below capture the pointer, which has no
    // value until the construction is done.
    auto *promise = new Promise(PromiseFunction());
    QSignalSpy destroyed(promise, &QObject::destroyed);
    promise->resolved([promise, &calls](const QVariant &value) {
        calls.append(QStringLiteral("resolved:") + value.toString());
        delete promise;
    });
    promise->rejected(
        [&calls](const QVariant &value) { calls.append(QStringLiteral("rejected:") + value.toString()); });
    // With byCallback, resolve(1) runs the success callback, which logs "resolved:1" and deletes
    // the promise; control then returns here and the function throws.
    promise->setFunction([promise, byCallback, standard](const RawResultFunction &resolve, const RawResultFunction &) {
        if (byCallback)
            resolve(1);
        else
            delete promise;
        // Reads a capture after the promise is gone, so the running function must outlive the
        // promise that accepted it.
        if (standard)
            throw std::runtime_error("gone");
        throw 42;
    });
    QTest::ignoreMessage(QtWarningMsg,
        standard ? "RylUtils::Promise: an exception after the promise was deleted: gone"
                 : "RylUtils::Promise: an exception after the promise was deleted: unknown exception");
    QTRY_COMPARE(destroyed.count(), 1);
    QCoreApplication::processEvents();
    // No "rejected" entry in any row: a deleted promise has no callback left to tell.
    QCOMPARE(calls, byCallback ? QStringList {QStringLiteral("resolved:1")} : QStringList {});
}

void TestPromise::callbackExceptionReachesCaller_data()
{
    // How the result is reported: "resolve"/"reject" directly on the promise, "resolve callback"/
    // "reject callback" through the callbacks that the work kept from its start.
    QTest::addColumn<QString>("reportBy");
    QTest::addColumn<bool>("standard");
    QTest::newRow("resolve(), std::exception") << QStringLiteral("resolve") << true;
    QTest::newRow("reject(), other type") << QStringLiteral("reject") << false;
    QTest::newRow("resolve callback after the start, other type") << QStringLiteral("resolve callback") << false;
    QTest::newRow("reject callback after the start, std::exception") << QStringLiteral("reject callback") << true;
}

// Outside the queued start and the time-out, the code that reports is the caller, so an exception
// from a callback passes through to it unchanged and with its type.
// callbackExceptionFromEventLoopIsReported() covers the other case.
void TestPromise::callbackExceptionReachesCaller()
{
    QFETCH(QString, reportBy);
    QFETCH(bool, standard);
    Recorder recorder;
    Work work;
    Promise promise(work.function());
    promise.setTimeout(60000);
    recorder.attachThrowing(promise, standard);
    QTRY_COMPARE(work.starts, 1);

    // Wrapped in a function because it is called twice: once to get the exception and once more
    // after the promise is settled.
    const std::function<void()> report = [&] {
        if (reportBy == QLatin1String("resolve"))
            promise.resolve(1);
        else if (reportBy == QLatin1String("reject"))
            promise.reject(1);
        else if (reportBy == QLatin1String("resolve callback"))
            work.resolve(1);
        else
            work.reject(1);
    };
    if (standard)
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, report());
    else
        QVERIFY_THROWS_EXCEPTION(int, report());
    QCOMPARE(recorder.calls.size(), 1);

    // Settled all the same: the time-out is stopped and later results are ignored.
    QVERIFY(!timerOf(promise)->isActive());
    // Must neither throw nor record: a second run of the callback would do both.
    report();
    promise.reject(2);
    QCOMPARE(recorder.calls.size(), 1);
}

void TestPromise::callbackExceptionFromEventLoopIsReported_data()
{
    // "timeout": the failure callback of a time-out; "resolve"/"reject": a callback triggered by
    // the promise function calling its resolve or reject callback during the queued start.
    QTest::addColumn<QString>("settleBy");
    QTest::addColumn<bool>("standard");
    QTest::newRow("time-out, std::exception") << QStringLiteral("timeout") << true;
    QTest::newRow("time-out, other type") << QStringLiteral("timeout") << false;
    QTest::newRow("resolve during the start, std::exception") << QStringLiteral("resolve") << true;
    QTest::newRow("reject during the start, other type") << QStringLiteral("reject") << false;
}

// Here the event loop is the caller and has no use for an exception, so it ends as a warning. In
// the resolve and reject rows it passes through the promise function first, yet causes no second
// rejection, since the promise is already settled.
void TestPromise::callbackExceptionFromEventLoopIsReported()
{
    QFETCH(QString, settleBy);
    QFETCH(bool, standard);
    Recorder recorder;
    int starts = 0;
    // In the time-out rows it reports nothing and leaves the result to the timer.
    Promise promise([settleBy, &starts](const RawResultFunction &resolve, const RawResultFunction &reject) {
        ++starts;
        if (settleBy == QLatin1String("resolve"))
            resolve(1);
        else if (settleBy == QLatin1String("reject"))
            reject(1);
    });
    promise.setTimeout(settleBy == QLatin1String("timeout") ? 10 : 60000);
    recorder.attachThrowing(promise, standard);
    QTest::ignoreMessage(QtWarningMsg,
        standard ? "RylUtils::Promise: an exception after the promise was settled: callback failed"
                 : "RylUtils::Promise: an exception after the promise was settled: unknown exception");

    // Builds the past tense from the row: "resolve" + "d:1" gives "resolved:1" and "reject" +
    // "ed:1" gives "rejected:1".
    const QString expected = settleBy == QLatin1String("timeout")
        ? QStringLiteral("rejected:timeout")
        : settleBy + QLatin1String(settleBy == QLatin1String("resolve") ? "d:1" : "ed:1");
    QTRY_COMPARE_WITH_TIMEOUT(recorder.calls, QStringList {expected}, 10000);
    QCOMPARE(starts, 1);
    QVERIFY(!timerOf(promise)->isActive());
    QCoreApplication::processEvents();
    QCOMPARE(recorder.calls, QStringList {expected});
}

// Runs the tests under a QCoreApplication, which provides the event loop without any GUI. The moc
// output is included after it because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestPromise)
#include "tst_promise.moc"
