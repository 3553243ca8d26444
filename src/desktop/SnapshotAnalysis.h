#pragma once
// Questions answered from captured element trees alone: what changed between
// two snapshots, and which elements of one snapshot match a set of filters.
// Pure functions: no store, no live desktop, no lock; safe on any thread.

#include <string>
#include <vector>

#include "core/ElementQuery.h"
#include "core/ElementTree.h"

namespace kestrane::SnapshotAnalysis {

// Elements are matched by key: role + ":id:" + identifier when the identifier
// is present and not empty, else role + ":" + tree path + ":" + the element
// number (the last non-empty ":" piece of the reference id). When a key occurs
// twice in one tree the element visited later counts. The lists come in tree
// order (depth-first, a node before its children): added and modified in the
// target's order, removed in the base's.
[[nodiscard]] SnapshotDiffResult diffSnapshots(const SnapshotResult& base, const SnapshotResult& target);

// The diff key of a node at `path` ("0", "0/2", …).
[[nodiscard]] std::string diffKey(const UIElementNode& node, const std::string& path);

// Every node that passes all set filters, scored 0.1 to 1.0, highest first; equal
// scores keep tree order. At most maxResults (25 when absent; a negative limit
// gives no results). An empty filter text matches nothing.
[[nodiscard]] std::vector<ElementQueryResult> queryElements(const SnapshotResult& snapshot,
                                                            const ElementQueryCriteria& criteria);

}  // namespace kestrane::SnapshotAnalysis
