#include "desktop/SnapshotAnalysis.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "support/Text.h"

namespace kestrane::SnapshotAnalysis {
namespace {

// The last piece of a reference id split at ":" with empty pieces dropped;
// the whole id when there is no piece.
std::string_view elementNumber(std::string_view refId) {
    size_t end = refId.size();
    while (end > 0 && refId[end - 1] == ':') --end;
    if (end == 0) return refId;
    const size_t colon = refId.rfind(':', end - 1);
    const size_t begin = colon == std::string_view::npos ? 0 : colon + 1;
    return refId.substr(begin, end - begin);
}

// Appends the node's diff key to `out`.
void appendKey(std::string& out, const UIElementNode& node, std::string_view path) {
    out += node.role;
    if (node.identifier && !node.identifier->empty()) {
        out += ":id:";
        out += *node.identifier;
        return;
    }
    out += ':';
    out += path;
    out += ':';
    out += elementNumber(node.refId);
}

// A well-mixed 64-bit hash of the key bytes, eight at a time.
uint64_t hashKey(std::string_view key) {
    constexpr uint64_t kMultiplier = 0xbf58476d1ce4e5b9ULL;
    uint64_t hash = 0x9e3779b97f4a7c15ULL ^ key.size();
    const char* bytes = key.data();
    size_t left = key.size();
    uint64_t word = 0;
    for (; left >= 8; bytes += 8, left -= 8) {
        std::memcpy(&word, bytes, 8);
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 31;
    }
    word = 0;
    std::memcpy(&word, bytes, left);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
    hash *= 0x94d049bb133111ebULL;
    return hash ^ (hash >> 32);
}

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Asks for the cache lines of a node's fields ahead of their use: in a large
// tree the nodes lie far apart and each one read is a wait on memory.
void prefetchNode(const UIElementNode& node) {
    const char* const begin = reinterpret_cast<const char*>(&node);
    for (size_t offset = 0; offset < sizeof(UIElementNode); offset += 64) __builtin_prefetch(begin + offset);
}

struct KeyedNode {
    const UIElementNode* node;
    size_t keyOffset;  // in KeyedTree::keys
    uint64_t hash;
    uint32_t keyLength;
    uint32_t slot;  // the node's key in KeyTable
};

// Every node in visit order (depth-first, a node before its children,
// children in order) with its key. The keys lie end to end in one buffer.
struct KeyedTree {
    std::string keys;
    std::vector<KeyedNode> nodes;

    [[nodiscard]] std::string_view keyOf(uint32_t index) const {
        const KeyedNode& entry = nodes[index];
        return std::string_view(keys).substr(entry.keyOffset, entry.keyLength);
    }
};

// `path` is the node's path; it is extended for the children and restored.
void collect(const UIElementNode& node, std::string& path, KeyedTree& tree) {
    const size_t offset = tree.keys.size();
    appendKey(tree.keys, node, path);
    const std::string_view key = std::string_view(tree.keys).substr(offset);
    tree.nodes.push_back(KeyedNode{&node, offset, hashKey(key), static_cast<uint32_t>(key.size()), kNone});
    const size_t length = path.size();
    // The first children only: a long list would push them out again before use.
    const size_t ahead = std::min<size_t>(node.children.size(), 16);
    for (size_t i = 0; i < ahead; ++i) prefetchNode(node.children[i]);
    char digits[24];
    for (size_t i = 0; i < node.children.size(); ++i) {
        const auto written = std::to_chars(digits, digits + sizeof(digits), i);
        path += '/';
        path.append(digits, written.ptr);
        collect(node.children[i], path, tree);
        path.resize(length);
    }
}

KeyedTree keyedTree(const SnapshotResult& snapshot) {
    KeyedTree tree;
    // The stored count is a hint only, trusted up to a modest size.
    const auto hint = static_cast<size_t>(std::clamp<int64_t>(snapshot.elementCount, 1, 1 << 12));
    tree.nodes.reserve(hint);
    tree.keys.reserve(hint * 24);
    std::string path = "0";
    collect(snapshot.tree, path, tree);
    return tree;
}

// The keys of both trees in one open-addressing table: per key, the last
// node of each tree that has it (kNone when the tree has none).
class KeyTable {
  public:
    KeyTable(KeyedTree& base, KeyedTree& target) : base_(base), target_(target) {
        size_t capacity = 16;
        while (capacity < 2 * (base.nodes.size() + target.nodes.size())) capacity *= 2;
        entries_.resize(capacity);
        mask_ = capacity - 1;
        for (uint32_t i = 0; i < base.nodes.size(); ++i) {
            const uint32_t slot = slotOf(base_, i);
            entries_[slot].base = i;
            base.nodes[i].slot = slot;
        }
        for (uint32_t i = 0; i < target.nodes.size(); ++i) {
            const uint32_t slot = slotOf(target_, i);
            entries_[slot].target = i;
            target.nodes[i].slot = slot;
        }
    }

    // The last node of the base or the target tree with the key held in `slot`.
    [[nodiscard]] uint32_t baseAt(uint32_t slot) const { return entries_[slot].base; }
    [[nodiscard]] uint32_t targetAt(uint32_t slot) const { return entries_[slot].target; }

  private:
    struct Entry {
        uint32_t tag = 0;
        uint32_t base = kNone;
        uint32_t target = kNone;
    };

    // The slot of the key of `tree`'s node `index`: found, or taken.
    uint32_t slotOf(const KeyedTree& tree, uint32_t index) {
        const KeyedNode& entry = tree.nodes[index];
        const auto tag = static_cast<uint32_t>(entry.hash >> 32);
        const std::string_view key = tree.keyOf(index);
        for (size_t slot = entry.hash & mask_;; slot = (slot + 1) & mask_) {
            Entry& candidate = entries_[slot];
            if (candidate.base == kNone && candidate.target == kNone) {
                candidate.tag = tag;
                return static_cast<uint32_t>(slot);
            }
            if (candidate.tag != tag) continue;
            const std::string_view held =
                candidate.base != kNone ? base_.keyOf(candidate.base) : target_.keyOf(candidate.target);
            if (held == key) return static_cast<uint32_t>(slot);
        }
    }

    const KeyedTree& base_;
    const KeyedTree& target_;
    std::vector<Entry> entries_;
    size_t mask_ = 0;
};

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
    appendKey(key, node, path);
    return key;
}

SnapshotDiffResult diffSnapshots(const SnapshotResult& base, const SnapshotResult& target) {
    KeyedTree baseTree = keyedTree(base);
    KeyedTree targetTree = keyedTree(target);
    const KeyTable table(baseTree, targetTree);

    SnapshotDiffResult result;
    result.baseSnapshotId = base.snapshotId;
    result.targetSnapshotId = target.snapshotId;

    // A node counts when it is the last of its tree with its key.
    constexpr uint32_t kAhead = 8;
    for (uint32_t i = 0; i < targetTree.nodes.size(); ++i) {
        if (i + kAhead < targetTree.nodes.size()) {
            const KeyedNode& later = targetTree.nodes[i + kAhead];
            prefetchNode(*later.node);
            if (const uint32_t match = table.baseAt(later.slot); match != kNone)
                prefetchNode(*baseTree.nodes[match].node);
        }
        const KeyedNode& entry = targetTree.nodes[i];
        if (table.targetAt(entry.slot) != i) continue;
        const uint32_t match = table.baseAt(entry.slot);
        if (match == kNone) {
            result.addedElements.push_back(*entry.node);
            continue;
        }
        const UIElementNode& before = *baseTree.nodes[match].node;
        const UIElementNode& after = *entry.node;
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
    for (uint32_t i = 0; i < baseTree.nodes.size(); ++i) {
        const KeyedNode& entry = baseTree.nodes[i];
        if (table.baseAt(entry.slot) == i && table.targetAt(entry.slot) == kNone)
            result.removedRefIds.push_back(entry.node->refId);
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
    if (criteria.textContains) {
        // The title's bonus when the title holds it, else the description's.
        if (presentAndContains(node.title, *criteria.textContains)) {
            score += exactOrPartialBonus(*node.title, *criteria.textContains);
        } else if (presentAndContains(node.desc, *criteria.textContains)) {
            score += 0.2;
        } else {
            return std::nullopt;
        }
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
    if (criteria.textContains) {
        words.emplace_back(presentAndContains(node.title, *criteria.textContains) ? "title" : "desc");
    }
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
