#include "desktop/SnapshotAnalysis.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "support/Text.h"

namespace kestrane::SnapshotAnalysis {
namespace {

// The last piece of a reference id split at ":" with empty pieces dropped;
// the whole id when there is no piece.
std::string elementNumber(const std::string& refId) {
    size_t end = refId.size();
    while (end > 0 && refId[end - 1] == ':') --end;
    if (end == 0) return refId;
    const size_t colon = refId.rfind(':', end - 1);
    const size_t begin = colon == std::string::npos ? 0 : colon + 1;
    return refId.substr(begin, end - begin);
}

struct FlatNode {
    std::string key;
    const UIElementNode* node;
};

// Depth-first, a node before its children, children in order. `path` is the
// node's path; it is extended for the children and restored.
void flatten(const UIElementNode& node, std::string& path, std::vector<FlatNode>& out) {
    out.push_back(FlatNode{diffKey(node, path), &node});
    const size_t length = path.size();
    for (size_t i = 0; i < node.children.size(); ++i) {
        path += '/';
        path += std::to_string(i);
        flatten(node.children[i], path, out);
        path.resize(length);
    }
}

// Key -> the node that counts for it (the last one visited), plus the visit
// order of those winners. The keys are views of `visited`, which is never
// changed once the maps are built.
struct FlatTree {
    std::vector<FlatNode> visited;
    std::unordered_map<std::string_view, const UIElementNode*> byKey;
    std::vector<const FlatNode*> winnersInOrder;
};

FlatTree flattenTree(const UIElementNode& root) {
    FlatTree tree;
    std::string path = "0";
    flatten(root, path, tree.visited);
    // One lookup per node: a key seen before passes to the later node, and
    // the earlier one is marked as beaten.
    const size_t count = tree.visited.size();
    std::unordered_map<std::string_view, size_t> winnerIndex;
    winnerIndex.reserve(count);
    std::vector<bool> beaten(count, false);
    for (size_t i = 0; i < count; ++i) {
        const auto [slot, inserted] = winnerIndex.try_emplace(tree.visited[i].key, i);
        if (!inserted) {
            beaten[slot->second] = true;
            slot->second = i;
        }
    }
    tree.byKey.reserve(winnerIndex.size());
    tree.winnersInOrder.reserve(winnerIndex.size());
    for (size_t i = 0; i < count; ++i) {
        if (beaten[i]) continue;
        tree.byKey.emplace(tree.visited[i].key, tree.visited[i].node);
        tree.winnersInOrder.push_back(&tree.visited[i]);
    }
    return tree;
}

std::optional<std::string> flagText(bool flag) {
    return std::string(flag ? "true" : "false");
}

void compare(std::map<std::string, AttributeChange>& changes, const char* name,
             const std::optional<std::string>& from, const std::optional<std::string>& to) {
    if (from != to) changes.emplace(name, AttributeChange{from, to});
}

// The search rule: an empty needle is contained in nothing; otherwise a
// case-insensitive substring test.
bool containsText(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && Text::containsCaseInsensitive(haystack, needle);
}

bool presentAndContains(const std::optional<std::string>& field, const std::string& needle) {
    return field && !field->empty() && containsText(*field, needle);
}

double exactOrPartialBonus(const std::string& field, const std::string& needle) {
    return Text::toLower(field) == Text::toLower(needle) ? 0.4 : 0.25;
}

}  // namespace

std::string diffKey(const UIElementNode& node, const std::string& path) {
    std::string key;
    if (node.identifier && !node.identifier->empty()) {
        key.reserve(node.role.size() + 4 + node.identifier->size());
        key += node.role;
        key += ":id:";
        key += *node.identifier;
        return key;
    }
    const std::string number = elementNumber(node.refId);
    key.reserve(node.role.size() + path.size() + number.size() + 2);
    key += node.role;
    key += ':';
    key += path;
    key += ':';
    key += number;
    return key;
}

SnapshotDiffResult diffSnapshots(const SnapshotResult& base, const SnapshotResult& target) {
    const FlatTree baseTree = flattenTree(base.tree);
    const FlatTree targetTree = flattenTree(target.tree);

    SnapshotDiffResult result;
    result.baseSnapshotId = base.snapshotId;
    result.targetSnapshotId = target.snapshotId;

    for (const FlatNode* entry : targetTree.winnersInOrder) {
        const auto found = baseTree.byKey.find(entry->key);
        if (found == baseTree.byKey.end()) {
            result.addedElements.push_back(*entry->node);
            continue;
        }
        const UIElementNode& before = *found->second;
        const UIElementNode& after = *entry->node;
        std::map<std::string, AttributeChange> changes;
        compare(changes, "value", before.value, after.value);
        compare(changes, "title", before.title, after.title);
        compare(changes, "description", before.desc, after.desc);
        if (before.isFocused != after.isFocused)
            changes.emplace("is_focused", AttributeChange{flagText(before.isFocused), flagText(after.isFocused)});
        if (before.isEnabled != after.isEnabled)
            changes.emplace("is_enabled", AttributeChange{flagText(before.isEnabled), flagText(after.isEnabled)});
        if (!changes.empty())
            result.modifiedElements.push_back(ElementMutation{after.refId, after.role, std::move(changes)});
    }
    for (const FlatNode* entry : baseTree.winnersInOrder) {
        if (!targetTree.byKey.contains(entry->key)) result.removedRefIds.push_back(entry->node->refId);
    }

    result.summary = "Diff between snapshot '" + base.snapshotId + "' and '" + target.snapshotId + "': +" +
                     std::to_string(result.addedElements.size()) + " added, -" +
                     std::to_string(result.removedRefIds.size()) + " removed, ~" +
                     std::to_string(result.modifiedElements.size()) + " modified.";
    return result;
}

namespace {

// The node's score when it passes every set filter; nullopt when one fails.
std::optional<double> scoreOf(const UIElementNode& node, const ElementQueryCriteria& criteria) {
    double score = 0;
    if (criteria.role) {
        const bool matches = containsText(node.role, *criteria.role) ||
                             (node.subrole && containsText(*node.subrole, *criteria.role));
        if (!matches) return std::nullopt;
        score = 0.2;
    }
    if (criteria.titleContains) {
        if (!presentAndContains(node.title, *criteria.titleContains)) return std::nullopt;
        score += exactOrPartialBonus(*node.title, *criteria.titleContains);
    }
    if (criteria.descContains) {
        if (!presentAndContains(node.desc, *criteria.descContains)) return std::nullopt;
        score += 0.2;
    }
    if (criteria.valueContains) {
        if (!presentAndContains(node.value, *criteria.valueContains)) return std::nullopt;
        score += 0.2;
    }
    if (criteria.identifier) {
        if (!presentAndContains(node.identifier, *criteria.identifier)) return std::nullopt;
        score += exactOrPartialBonus(*node.identifier, *criteria.identifier);
    }
    if (criteria.isFocused) {
        if (node.isFocused != *criteria.isFocused) return std::nullopt;
        score += 0.1;
    }
    if (criteria.isEnabled) {
        if (node.isEnabled != *criteria.isEnabled) return std::nullopt;
        score += 0.05;
    }
    return std::clamp(score, 0.1, 1.0);
}

// The result of a node that passed: the filters that were set, in order.
ElementQueryResult resultFor(const UIElementNode& node, const ElementQueryCriteria& criteria, double score) {
    std::vector<std::string> words;
    if (criteria.role) words.push_back("role '" + node.role + "'");
    if (criteria.titleContains) words.emplace_back("title");
    if (criteria.descContains) words.emplace_back("desc");
    if (criteria.valueContains) words.emplace_back("value");
    if (criteria.identifier) words.emplace_back("identifier");
    if (criteria.isFocused) words.emplace_back("focus");
    if (criteria.isEnabled) words.emplace_back("enabled");

    std::string reason;
    if (words.empty()) {
        reason = "All matched";
    } else {
        reason = "Matched: ";
        for (size_t i = 0; i < words.size(); ++i) reason += (i ? ", " : "") + words[i];
    }
    return ElementQueryResult{node.refId, node.role,  node.title, node.desc,
                              node.value, node.bounds, score,     std::move(reason)};
}

struct Scored {
    const UIElementNode* node;
    double score;
};

void visit(const UIElementNode& node, const ElementQueryCriteria& criteria, std::vector<Scored>& out) {
    if (const std::optional<double> score = scoreOf(node, criteria)) out.push_back(Scored{&node, *score});
    for (const UIElementNode& child : node.children) visit(child, criteria, out);
}

}  // namespace

std::vector<ElementQueryResult> queryElements(const SnapshotResult& snapshot,
                                              const ElementQueryCriteria& criteria) {
    const int64_t limit = std::max<int64_t>(criteria.maxResults.value_or(25), 0);
    std::vector<ElementQueryResult> results;
    if (limit == 0) return results;
    // Scored first; only the ones kept become results.
    std::vector<Scored> scored;
    visit(snapshot.tree, criteria, scored);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (scored.size() > static_cast<uint64_t>(limit)) scored.resize(static_cast<size_t>(limit));
    results.reserve(scored.size());
    for (const Scored& entry : scored) results.push_back(resultFor(*entry.node, criteria, entry.score));
    return results;
}

}  // namespace kestrane::SnapshotAnalysis
