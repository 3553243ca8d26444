#include "core/ElementTree.h"

#include "core/ModelEquality.h"

namespace kestrane {

namespace {

template <class T>
bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

}  // namespace

bool operator==(const UIElementNode& a, const UIElementNode& b) {
    return modeleq::text(a.refId, b.refId) && modeleq::text(a.role, b.role) &&
           modeleq::text(a.subrole, b.subrole) && modeleq::text(a.title, b.title) &&
           modeleq::text(a.value, b.value) && modeleq::text(a.desc, b.desc) &&
           modeleq::text(a.identifier, b.identifier) && a.bounds == b.bounds && a.isEnabled == b.isEnabled &&
           a.isFocused == b.isFocused && modeleq::texts(a.actions, b.actions) &&
           sameList(a.children, b.children);
}

bool operator==(const AttributeChange& a, const AttributeChange& b) {
    return modeleq::text(a.from, b.from) && modeleq::text(a.to, b.to);
}

bool operator==(const ElementMutation& a, const ElementMutation& b) {
    return modeleq::text(a.refId, b.refId) && modeleq::text(a.role, b.role) &&
           modeleq::map(a.changes, b.changes,
                        [](const AttributeChange& x, const AttributeChange& y) { return x == y; });
}

bool operator==(const SnapshotDiffResult& a, const SnapshotDiffResult& b) {
    return modeleq::text(a.baseSnapshotId, b.baseSnapshotId) &&
           modeleq::text(a.targetSnapshotId, b.targetSnapshotId) &&
           sameList(a.addedElements, b.addedElements) && modeleq::texts(a.removedRefIds, b.removedRefIds) &&
           sameList(a.modifiedElements, b.modifiedElements) && modeleq::text(a.summary, b.summary);
}

bool operator==(const SnapshotResult& a, const SnapshotResult& b) {
    return modeleq::text(a.snapshotId, b.snapshotId) && modeleq::text(a.appName, b.appName) &&
           a.pid == b.pid && a.elementCount == b.elementCount && a.tree == b.tree && a.diff == b.diff;
}

}  // namespace kestrane
