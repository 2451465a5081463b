// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Promise: the whole life of N = 100,000 promises (created with a parent, started from the event
// loop, resolved there, deleted), with and without a time-out, against Qt's QPromise<int> with
// QFuture::then(context) started and resolved the same way.
#include "alloc_counter.h"
#include "bench_support.h"

#include <RylUtilsCore/promise.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <QtCore/QTimer>

#include <memory>
#include <string>

namespace {

constexpr int PROMISES = 100000;

// Runs the event loop until done() holds; false if it does not within many rounds.
template<typename Done>
bool runUntil(Done done)
{
    for (int round = 0; round < 1000000 && !done(); ++round)
        QCoreApplication::processEvents();
    return done();
}

// Creates PROMISES promises under one parent, each resolving with its index when started; runs
// the event loop until all have reported; deletes them. Returns the sum of the results.
long long libraryRound(bool withTimeout)
{
    long long sum = 0;
    int settled = 0;
    auto *parent = new QObject;
    for (int i = 0; i < PROMISES; ++i) {
        auto *promise = new RylUtils::Promise(
            [i](const RylUtils::RawResultFunction &resolve, const RylUtils::RawResultFunction &) { resolve(i); },
            parent);
        if (withTimeout)
            promise->setTimeout(60000);
        promise->resolved([&sum, &settled](const QVariant &value) {
            sum += value.toInt();
            ++settled;
        });
    }
    runUntil([&settled] { return settled == PROMISES; });
    delete parent;
    return settled == PROMISES ? sum : -1;
}

// The same with QPromise<int>: a queued start adds the result, and the continuation runs in the
// context object's thread through the event loop. With a time-out, each promise also gets a
// single-shot QTimer, started at creation and stopped by the result, that would cancel the
// future when it expired: what an application gives a QFuture for a time-out.
long long peerRound(bool withTimeout)
{
    struct TimedPromise
    {
        QPromise<int> promise;
        std::unique_ptr<QTimer> timer;
    };
    long long sum = 0;
    int settled = 0;
    auto *context = new QObject;
    for (int i = 0; i < PROMISES; ++i) {
        auto entry = std::make_shared<TimedPromise>();
        entry->promise.future().then(context, [&sum, &settled](int value) {
            sum += value;
            ++settled;
        });
        if (withTimeout) {
            entry->timer = std::make_unique<QTimer>();
            entry->timer->setSingleShot(true);
            QObject::connect(entry->timer.get(), &QTimer::timeout, context, [promise = &entry->promise] {
                promise->future().cancel();
                promise->finish();
            });
            entry->timer->start(60000);
        }
        QTimer::singleShot(0, context, [entry, i] {
            entry->promise.start();
            entry->promise.addResult(i);
            entry->promise.finish();
            if (entry->timer)
                entry->timer->stop();
        });
    }
    runUntil([&settled] { return settled == PROMISES; });
    delete context;
    return settled == PROMISES ? sum : -1;
}

constexpr long long EXPECTED = static_cast<long long>(PROMISES) * (PROMISES - 1) / 2;

// Times @p round (libraryRound or peerRound), after one checked round; @p name is the label of
// a wrong result.
void rounds(benchmark::State &state, const char *name, long long (*round)(bool), bool withTimeout)
{
    if (!rylbench::checkOnce(
            state, name, [round, withTimeout] { return round(withTimeout) == EXPECTED; }, "wrong results"))
        return;
    rylbench::reportAllocations(state, [round, withTimeout] { benchmark::DoNotOptimize(round(withTimeout)); });
    for (auto _ : state)
        benchmark::DoNotOptimize(round(withTimeout));
    state.SetItemsProcessed(state.iterations() * PROMISES);
}

// The four benchmarks: their names after the base, the labels of a wrong result, and what they run.
struct Variant
{
    const char *suffix;
    const char *label;
    long long (*round)(bool);
    bool withTimeout;
};

constexpr Variant VARIANTS[] = {
    {"/library", "promise/library", libraryRound, false},
    {"/library_timeout", "promise/library_timeout", libraryRound, true},
    {"/QPromise_then_context", "promise/peer", peerRound, false},
    {"/QPromise_then_context_timer", "promise/peer_timeout", peerRound, true},
};

const bool registered = [] {
    const std::string base = "promise/life/" + std::to_string(PROMISES);
    for (const Variant &variant : VARIANTS) {
        benchmark::RegisterBenchmark((base + variant.suffix).c_str(), [variant](benchmark::State &state) {
            rounds(state, variant.label, variant.round, variant.withTimeout);
        })->Unit(benchmark::kMillisecond);
    }
    using rylbench::Target;
    rylbench::addRatio(base + "/library", base + "/QPromise_then_context", Target::AtMostTimes, 0.5);
    rylbench::addRatio(base + "/library_timeout", base + "/QPromise_then_context_timer", Target::AtMostTimes, 0.75,
        "peer with a time-out timer of its own");
    rylbench::addRatio(base + "/library_timeout", base + "/QPromise_then_context", Target::AtMostTimes, 0.75,
        "peer without a time-out");
    for (const Variant &variant : VARIANTS)
        rylbench::addPerItem(base + variant.suffix, PROMISES, "promise");
    return true;
}();

} // namespace
