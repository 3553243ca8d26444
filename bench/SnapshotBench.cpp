// Snapshot analysis on synthetic trees of 100, 1,000 and 10,000 elements: the
// diff of two captures (one in ten elements changed, a few added and removed)
// and element search by role and by text. Each row's "per_element" is the
// time per element (the goal: at most 0.5 us at 10,000 elements).
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/SnapshotAnalysis.h"

namespace {

using namespace kestrane;

// A tree of `count` nodes, four children per node, breadth-first numbering.
// `generation` changes the values of every tenth element and, from the second
// generation on, renames a few identifiers (so they count as removed and added).
SnapshotResult syntheticSnapshot(int count, int generation) {
    std::vector<UIElementNode> nodes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        UIElementNode& node = nodes[static_cast<size_t>(i)];
        node.refId = "@s" + std::to_string(generation + 1) + ":e" + std::to_string(i);
        node.role = i % 5 == 0 ? "AXGroup" : (i % 5 == 1 ? "AXTextField" : "AXButton");
        node.title = "Element " + std::to_string(i);
        node.desc = "Describes element " + std::to_string(i);
        node.identifier = "id_" + std::to_string(i);
        if (generation > 0 && i % 97 == 3) *node.identifier += "_renamed";
        node.value = "value " + std::to_string(i % 10 == 0 ? i + generation : i);
        node.bounds = WindowBounds{static_cast<double>(i % 100) * 10, static_cast<double>(i / 100) * 10, 80, 30};
        node.isEnabled = true;
        node.isFocused = i == 7;
        node.actions = {"AXPress"};
    }
    // Attach children bottom-up so each node is moved into its parent complete.
    for (int i = count - 1; i > 0; --i) {
        const size_t parent = static_cast<size_t>((i - 1) / 4);
        auto& siblings = nodes[parent].children;
        siblings.insert(siblings.begin(), std::move(nodes[static_cast<size_t>(i)]));
    }
    SnapshotResult snapshot;
    snapshot.snapshotId = "snapshot-" + std::to_string(generation);
    snapshot.appName = "MockEditor";
    snapshot.pid = 1001;
    snapshot.elementCount = count;
    snapshot.tree = std::move(nodes.front());
    return snapshot;
}

// Seconds per element, printed with its unit prefix ("143n" is 143 ns).
void perElement(benchmark::State& state, int count) {
    state.counters["per_element"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DiffSnapshots(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const SnapshotResult base = syntheticSnapshot(count, 0);
    const SnapshotResult target = syntheticSnapshot(count, 1);
    for (auto _ : state) {
        SnapshotDiffResult diff = SnapshotAnalysis::diffSnapshots(base, target);
        benchmark::DoNotOptimize(diff);
    }
    state.SetItemsProcessed(state.iterations() * count);
    perElement(state, count);
}
BENCHMARK(BM_DiffSnapshots)->ArgName("elements")->Arg(100)->Arg(1000)->Arg(10000);

void BM_FindByRole(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const SnapshotResult snapshot = syntheticSnapshot(count, 0);
    ElementQueryCriteria criteria;
    criteria.role = "AXTextField";
    criteria.maxResults = 25;
    for (auto _ : state) benchmark::DoNotOptimize(SnapshotAnalysis::queryElements(snapshot, criteria));
    state.SetItemsProcessed(state.iterations() * count);
    perElement(state, count);
}
BENCHMARK(BM_FindByRole)->ArgName("elements")->Arg(100)->Arg(1000)->Arg(10000);

// Case-insensitive containment goes through case folding: the costly filter.
void BM_FindByText(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const SnapshotResult snapshot = syntheticSnapshot(count, 0);
    ElementQueryCriteria criteria;
    criteria.titleContains = "ELEMENT 4";
    criteria.descContains = "element 4";
    criteria.maxResults = 25;
    for (auto _ : state) benchmark::DoNotOptimize(SnapshotAnalysis::queryElements(snapshot, criteria));
    state.SetItemsProcessed(state.iterations() * count);
    perElement(state, count);
}
BENCHMARK(BM_FindByText)->ArgName("elements")->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
