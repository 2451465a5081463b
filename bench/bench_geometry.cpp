// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// QPolygon3D::containsPoint: nanoseconds per vertex for regular polygons of 3, 8, 64 and 1024
// vertices, against a floor of as many acos calls over the cosines the test takes.
#include "bench_support.h"

#include <RylUtilsCore/qplane3d.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using RylUtils::QPoint3D;
using RylUtils::QPolygon3D;

// Regular polygons in planes z = c, each with a point well inside it, and the cosines of the
// angles its edges subtend at that point.
struct Pool
{
    std::vector<QPolygon3D> polygons;
    std::vector<QPoint3D> points;
    std::vector<std::vector<double>> cosines;
    std::vector<bool> inside; // as the angle sum written out directly decides
    std::size_t mask = 0;
};

const Pool &poolFor(int vertices)
{
    static std::vector<std::pair<int, Pool>> pools;
    for (const auto &entry : pools) {
        if (entry.first == vertices)
            return entry.second;
    }
    std::mt19937_64 random(rylbench::SEED + static_cast<unsigned>(vertices));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Polygon and point of each entry together, at least 128 KiB over the pool.
    const std::size_t count = rylbench::poolSize(static_cast<std::size_t>(vertices + 1) * sizeof(QPoint3D), 64);
    Pool pool;
    for (std::size_t i = 0; i < count; ++i) {
        const double radius = 1.0 + 9.0 * (unit(random) + 1.0);
        const double cx = 100 * unit(random);
        const double cy = 100 * unit(random);
        const double z = 100 * unit(random);
        const double phase = unit(random);
        QList<QPoint3D> list;
        for (int k = 0; k < vertices; ++k) {
            const double angle = phase + 2 * M_PI * k / vertices;
            list.append(QPoint3D(cx + radius * std::cos(angle), cy + radius * std::sin(angle), z));
        }
        // Inside the inscribed circle, scaled down so that no edge is near.
        const double r = 0.4 * radius * std::cos(M_PI / vertices) * (unit(random) + 1.0) / 2;
        const double a = M_PI * unit(random);
        const QPoint3D point(cx + r * std::cos(a), cy + r * std::sin(a), z);
        std::vector<double> cosines;
        double angleSum = 0.0;
        for (int k = 0; k < vertices; ++k) {
            const QPoint3D first = list[k] - point;
            const QPoint3D second = list[(k + 1) % vertices] - point;
            cosines.push_back(QPoint3D::dotProduct(first, second) / (first.length() * second.length()));
            angleSum = angleSum + std::acos(cosines.back());
        }
        // With many vertices the rounding of the sum may exceed the 1e-12 tolerance; the
        // benchmark expects whatever the sum written out gives.
        pool.inside.push_back(qFuzzyIsNull(6.283185307179586 - angleSum));
        pool.polygons.emplace_back(list);
        pool.points.push_back(point);
        pool.cosines.push_back(std::move(cosines));
    }
    pool.mask = count - 1;
    pools.emplace_back(vertices, std::move(pool));
    return pools.back().second;
}

// Checks @p entryOk for every entry of the pool before the timing (see rylbench::checkOnce()),
// then times @p measure over the entries in turn, a vertex as an item. False when the check
// failed.
template<typename EntryOk, typename Measure>
bool timeOverPool(benchmark::State &state, const std::string &name, const Pool &pool, int vertices, EntryOk entryOk,
    const char *what, Measure measure)
{
    const auto check = [&pool, &entryOk] {
        for (std::size_t i = 0; i <= pool.mask; ++i) {
            if (!entryOk(i))
                return false;
        }
        return true;
    };
    if (!rylbench::checkOnce(state, name, check, what))
        return false;
    std::size_t i = 0;
    for (auto _ : state) {
        measure(i);
        i = (i + 1) & pool.mask;
    }
    state.SetItemsProcessed(state.iterations() * vertices);
    return true;
}

void library(benchmark::State &state, const std::string &name, int vertices)
{
    const Pool &pool = poolFor(vertices);
    const auto containsPoint = [&pool](std::size_t i) { return pool.polygons[i].containsPoint(pool.points[i]); };
    if (!timeOverPool(
            state, name, pool, vertices, [&](std::size_t i) { return containsPoint(i) == pool.inside[i]; },
            "wrong answer", [&](std::size_t i) { benchmark::DoNotOptimize(containsPoint(i)); }))
        return;
    state.counters["inside"] = static_cast<double>(std::count(pool.inside.begin(), pool.inside.end(), true))
        / static_cast<double>(pool.inside.size());
}

void floorAcos(benchmark::State &state, const std::string &name, int vertices)
{
    const Pool &pool = poolFor(vertices);
    const auto angleSum = [&pool](std::size_t i) {
        double sum = 0;
        for (const double c : pool.cosines[i])
            sum += std::acos(c);
        return sum;
    };
    timeOverPool(
        state, name, pool, vertices, [&](std::size_t i) { return std::abs(angleSum(i) - 2 * M_PI) <= 1e-9; },
        "angles do not add up to a full turn", [&](std::size_t i) { benchmark::DoNotOptimize(angleSum(i)); });
}

const bool registered = [] {
    for (const int vertices : {3, 8, 64, 1024}) {
        const std::string name = "geometry/containsPoint/" + std::to_string(vertices);
        benchmark::RegisterBenchmark((name + "/library").c_str(),
            [vertices, name](benchmark::State &state) { library(state, name + "/library", vertices); });
        benchmark::RegisterBenchmark((name + "/acos_floor").c_str(),
            [vertices, name](benchmark::State &state) { floorAcos(state, name + "/acos_floor", vertices); });
        rylbench::addRatio(name + "/library", name + "/acos_floor", rylbench::Target::AtMostTimes, 1.5);
        rylbench::addPerItem(name + "/library", vertices, "vertex");
        rylbench::addPerItem(name + "/acos_floor", vertices, "vertex");
    }
    return true;
}();

} // namespace
