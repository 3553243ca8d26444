#include "desktop/SnapshotAnalysis.h"

#include <algorithm>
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

// Depth-first, a node before its children, children in order.
void flatten(const UIElementNode& node, const std::string& path, std::vector<FlatNode>& out) {
    out.push_back(FlatNode{diffKey(node, path), &node});
    for (size_t i = 0; i < node.children.size(); ++i) {
        flatten(node.children[i], path + "/" + std::to_string(i), out);
    }
}

// Key -> the node that counts for it (the last one visited), plus the visit
// order of those winners.
struct FlatTree {
    std::unordered_map<std::string, const UIElementNode*> byKey;
    std::vector<FlatNode> winnersInOrder;
};

FlatTree flattenTree(const UIElementNode& root) {
    std::vector<FlatNode> visited;
    flatten(root, "0", visited);
    FlatTree tree;
    for (const FlatNode& entry : visited) tree.byKey[entry.key] = entry.node;
    for (const FlatNode& entry : visited) {
        if (tree.byKey.at(entry.key) == entry.node) tree.winnersInOrder.push_back(entry);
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
    if (node.identifier && !node.identifier->empty()) return node.role + ":id:" + *node.identifier;
    return node.role + ":" + path + ":" + elementNumber(node.refId);
}

SnapshotDiffResult diffSnapshots(const SnapshotResult& base, const SnapshotResult& target) {
    const FlatTree baseTree = flattenTree(base.tree);
    const FlatTree targetTree = flattenTree(target.tree);

    SnapshotDiffResult result;
    result.baseSnapshotId = base.snapshotId;
    result.targetSnapshotId = target.snapshotId;

    for (const FlatNode& entry : targetTree.winnersInOrder) {
        const auto found = baseTree.byKey.find(entry.key);
        if (found == baseTree.byKey.end()) {
            result.addedElements.push_back(*entry.node);
            continue;
        }
        const UIElementNode& before = *found->second;
        const UIElementNode& after = *entry.node;
        std::map<std::string, AttributeChange> changes;
        compare(changes, "value", before.value, after.value);
        compare(changes, "title", before.title, after.title);
        compare(changes, "description", before.desc, after.desc);
        compare(changes, "is_focused", flagText(before.isFocused), flagText(after.isFocused));
        compare(changes, "is_enabled", flagText(before.isEnabled), flagText(after.isEnabled));
        if (!changes.empty())
            result.modifiedElements.push_back(ElementMutation{after.refId, after.role, std::move(changes)});
    }
    for (const FlatNode& entry : baseTree.winnersInOrder) {
        if (!targetTree.byKey.count(entry.key)) result.removedRefIds.push_back(entry.node->refId);
    }

    result.summary = "Diff between snapshot '" + base.snapshotId + "' and '" + target.snapshotId + "': +" +
                     std::to_string(result.addedElements.size()) + " added, -" +
                     std::to_string(result.removedRefIds.size()) + " removed, ~" +
                     std::to_string(result.modifiedElements.size()) + " modified.";
    return result;
}

namespace {

// Tests one node against the criteria; nullopt when a set filter fails.
std::optional<ElementQueryResult> match(const UIElementNode& node, const ElementQueryCriteria& criteria) {
    double score = 0;
    std::vector<std::string> words;

    if (criteria.role) {
        const bool matches = containsText(node.role, *criteria.role) ||
                             (node.subrole && containsText(*node.subrole, *criteria.role));
        if (!matches) return std::nullopt;
        score = 0.2;
        words.push_back("role '" + node.role + "'");
    }
    if (criteria.titleContains) {
        if (!presentAndContains(node.title, *criteria.titleContains)) return std::nullopt;
        score += exactOrPartialBonus(*node.title, *criteria.titleContains);
        words.emplace_back("title");
    }
    if (criteria.descContains) {
        if (!presentAndContains(node.desc, *criteria.descContains)) return std::nullopt;
        score += 0.2;
        words.emplace_back("desc");
    }
    if (criteria.valueContains) {
        if (!presentAndContains(node.value, *criteria.valueContains)) return std::nullopt;
        score += 0.2;
        words.emplace_back("value");
    }
    if (criteria.identifier) {
        if (!presentAndContains(node.identifier, *criteria.identifier)) return std::nullopt;
        score += exactOrPartialBonus(*node.identifier, *criteria.identifier);
        words.emplace_back("identifier");
    }
    if (criteria.isFocused) {
        if (node.isFocused != *criteria.isFocused) return std::nullopt;
        score += 0.1;
        words.emplace_back("focus");
    }
    if (criteria.isEnabled) {
        if (node.isEnabled != *criteria.isEnabled) return std::nullopt;
        score += 0.05;
        words.emplace_back("enabled");
    }

    std::string reason;
    if (words.empty()) {
        reason = "All matched";
    } else {
        reason = "Matched: ";
        for (size_t i = 0; i < words.size(); ++i) reason += (i ? ", " : "") + words[i];
    }
    return ElementQueryResult{node.refId,
                              node.role,
                              node.title,
                              node.desc,
                              node.value,
                              node.bounds,
                              std::clamp(score, 0.1, 1.0),
                              std::move(reason)};
}

void visit(const UIElementNode& node, const ElementQueryCriteria& criteria,
           std::vector<ElementQueryResult>& out) {
    if (auto result = match(node, criteria)) out.push_back(std::move(*result));
    for (const UIElementNode& child : node.children) visit(child, criteria, out);
}

}  // namespace

std::vector<ElementQueryResult> queryElements(const SnapshotResult& snapshot,
                                              const ElementQueryCriteria& criteria) {
    const int64_t limit = std::max<int64_t>(criteria.maxResults.value_or(25), 0);
    std::vector<ElementQueryResult> results;
    if (limit == 0) return results;
    visit(snapshot.tree, criteria, results);
    std::stable_sort(
        results.begin(), results.end(),
        [](const ElementQueryResult& a, const ElementQueryResult& b) { return a.matchScore > b.matchScore; });
    if (results.size() > static_cast<uint64_t>(limit)) results.resize(static_cast<size_t>(limit));
    return results;
}

}  // namespace kestrane::SnapshotAnalysis
