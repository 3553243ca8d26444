#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>

#include "desktop/SnapshotAnalysis.h"

// The criteria tables name only the filters each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrane {
namespace {

using SnapshotAnalysis::diffSnapshots;
using SnapshotAnalysis::queryElements;

UIElementNode node(std::string refId, std::string role, std::vector<UIElementNode> children = {}) {
    UIElementNode n;
    n.refId = std::move(refId);
    n.role = std::move(role);
    n.isEnabled = true;
    n.children = std::move(children);
    return n;
}

UIElementNode with(UIElementNode n, const std::function<void(UIElementNode&)>& change) {
    change(n);
    return n;
}

SnapshotResult snapshot(std::string id, UIElementNode tree) {
    SnapshotResult s;
    s.snapshotId = std::move(id);
    s.appName = "Editor";
    s.pid = 42;
    s.tree = std::move(tree);
    return s;
}

std::vector<std::string> refIds(const std::vector<UIElementNode>& nodes) {
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.refId);
    return ids;
}

std::vector<std::string> refIds(const std::vector<ElementMutation>& mutations) {
    std::vector<std::string> ids;
    for (const auto& m : mutations) ids.push_back(m.refId);
    return ids;
}

UIElementNode window() {
    return node("@s1:e0", "AXWindow",
                {node("@s1:e1", "AXButton"),
                 with(node("@s1:e2", "AXTextField"), [](UIElementNode& n) { n.identifier = "search"; }),
                 node("@s1:e3", "AXGroup", {node("@s1:e4", "AXStaticText")})});
}

TEST(SnapshotAnalysisTest, KeysUseIdentifierOrPathAndElementNumber) {
    struct KeyCase {
        std::string refId;
        std::optional<std::string> identifier;
        std::string want;
    };
    const KeyCase cases[] = {
        {.refId = "@s1:e7", .identifier = std::nullopt, .want = "AXButton:0/2:e7"},
        {.refId = "@s9:e7",
         .identifier = std::nullopt,
         .want = "AXButton:0/2:e7"},  // snapshot number ignored
        {.refId = "e7", .identifier = std::nullopt, .want = "AXButton:0/2:e7"},
        {.refId = "@s1:e7::", .identifier = std::nullopt, .want = "AXButton:0/2:e7"},  // empty pieces dropped
        {.refId = ":::", .identifier = std::nullopt, .want = "AXButton:0/2::::"},      // no piece: whole id
        {.refId = "", .identifier = std::nullopt, .want = "AXButton:0/2:"},
        {.refId = "@s1:e7", .identifier = "", .want = "AXButton:0/2:e7"},  // empty identifier is ignored
        {.refId = "@s1:e7", .identifier = "save", .want = "AXButton:id:save"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.refId);
        UIElementNode n = node(c.refId, "AXButton");
        n.identifier = c.identifier;
        EXPECT_EQ(SnapshotAnalysis::diffKey(n, "0/2"), c.want);
    }
}

TEST(SnapshotAnalysisTest, DiffCases) {
    struct DiffCase {
        const char* name;
        UIElementNode base;
        UIElementNode target;
        std::vector<std::string> added;
        std::vector<std::string> removed;
        std::vector<std::string> modified;
    };
    const DiffCase cases[] = {
        {.name = "identical",
         .base = window(),
         .target = window(),
         .added = {},
         .removed = {},
         .modified = {}},
        {.name = "new snapshot numbering keeps element keys",
         .base = window(),
         .target =
             node("@s2:e0", "AXWindow",
                  {node("@s2:e1", "AXButton"),
                   with(node("@s2:e2", "AXTextField"), [](UIElementNode& n) { n.identifier = "search"; }),
                   node("@s2:e3", "AXGroup", {node("@s2:e4", "AXStaticText")})}),
         .added = {},
         .removed = {},
         .modified = {}},
        {.name = "new first child shifts unidentified siblings",
         .base = window(),
         .target = node("@s1:e0", "AXWindow",
                        {node("@s1:e9", "AXCheckBox"), node("@s1:e1", "AXButton"),
                         with(node("@s1:e2", "AXTextField"),
                              [](UIElementNode& n) {
                                  n.identifier = "search";
                                  n.value = "hello";
                              }),
                         node("@s1:e3", "AXGroup", {node("@s1:e4", "AXStaticText")})}),
         // Tree order of the target: e9, e1, e3, e4 are new paths; e2 keeps its key by identifier.
         .added = {"@s1:e9", "@s1:e1", "@s1:e3", "@s1:e4"},
         .removed = {"@s1:e1", "@s1:e3", "@s1:e4"},
         .modified = {"@s1:e2"}},
        {.name = "role change is one removal and one addition",
         .base = node("@s1:e0", "AXWindow", {node("@s1:e1", "AXButton")}),
         .target = node("@s1:e0", "AXWindow", {node("@s1:e1", "AXLink")}),
         .added = {"@s1:e1"},
         .removed = {"@s1:e1"},
         .modified = {}},
        {.name = "duplicate identifier: the later one counts",
         .base = node("@s1:e0", "AXWindow",
                      {with(node("@s1:e1", "AXButton"), [](UIElementNode& n) { n.identifier = "ok"; }),
                       with(node("@s1:e2", "AXButton"), [](UIElementNode& n) { n.identifier = "ok"; })}),
         .target = node("@s1:e0", "AXWindow",
                        {with(node("@s1:e1", "AXButton"),
                              [](UIElementNode& n) {
                                  n.identifier = "ok";
                                  n.title = "changed but shadowed";
                              }),
                         with(node("@s1:e2", "AXButton"),
                              [](UIElementNode& n) {
                                  n.identifier = "ok";
                                  n.title = "OK";
                              })}),
         .added = {},
         .removed = {},
         .modified = {"@s1:e2"}},
        {.name = "removed subtree lists every element in base order",
         .base = window(),
         .target =
             node("@s1:e0", "AXWindow",
                  {node("@s1:e1", "AXButton"),
                   with(node("@s1:e2", "AXTextField"), [](UIElementNode& n) { n.identifier = "search"; })}),
         .added = {},
         .removed = {"@s1:e3", "@s1:e4"},
         .modified = {}},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SnapshotDiffResult diff = diffSnapshots(snapshot("s1", c.base), snapshot("s2", c.target));
        EXPECT_EQ(refIds(diff.addedElements), c.added);
        EXPECT_EQ(diff.removedRefIds, c.removed);
        EXPECT_EQ(refIds(diff.modifiedElements), c.modified);
        EXPECT_EQ(diff.baseSnapshotId, "s1");
        EXPECT_EQ(diff.targetSnapshotId, "s2");
        EXPECT_EQ(diff.summary, "Diff between snapshot 's1' and 's2': +" + std::to_string(c.added.size()) +
                                    " added, -" + std::to_string(c.removed.size()) + " removed, ~" +
                                    std::to_string(c.modified.size()) + " modified.");
    }
}

TEST(SnapshotAnalysisTest, AttributeChangesUseTheirKeysAndFlagTexts) {
    UIElementNode before = node("@s1:e1", "AXTextField");
    before.title = "Name";
    before.desc = "old";
    UIElementNode after = before;
    after.refId = "@s2:e1";
    after.value = "Ada";         // absent -> text
    after.title = std::nullopt;  // text -> absent
    after.desc = "new";
    after.isFocused = true;           // false -> true
    after.isEnabled = false;          // true -> false
    after.subrole = "AXSearchField";  // not compared
    after.bounds = WindowBounds{1, 2, 3, 4};

    const SnapshotDiffResult diff = diffSnapshots(snapshot("a", before), snapshot("b", after));
    ASSERT_EQ(diff.modifiedElements.size(), 1u);
    const ElementMutation& mutation = diff.modifiedElements[0];
    EXPECT_EQ(mutation.refId, "@s2:e1");  // the target's reference
    EXPECT_EQ(mutation.role, "AXTextField");
    const std::map<std::string, AttributeChange> want{
        {"value", {std::nullopt, "Ada"}},  {"title", {"Name", std::nullopt}}, {"description", {"old", "new"}},
        {"is_focused", {"false", "true"}}, {"is_enabled", {"true", "false"}},
    };
    EXPECT_EQ(mutation.changes, want);
}

TEST(SnapshotAnalysisTest, AddedElementsAreReportedWhole) {
    const UIElementNode base = node("@s1:e0", "AXWindow");
    const UIElementNode target =
        node("@s1:e0", "AXWindow", {node("@s1:e1", "AXGroup", {node("@s1:e2", "AXButton")})});
    const SnapshotDiffResult diff = diffSnapshots(snapshot("a", base), snapshot("b", target));
    ASSERT_EQ(diff.addedElements.size(), 2u);
    EXPECT_EQ(diff.addedElements[0], target.children[0]);  // with its child
}

// The diff as its contract states it, computed the plain way: keys from
// diffKey, the last node with a key wins, maps keyed by the key text.
SnapshotDiffResult referenceDiff(const SnapshotResult& base, const SnapshotResult& target) {
    struct Visit {
        std::string key;
        const UIElementNode* node;
    };
    const auto visitAll = [](const UIElementNode& root) {
        std::vector<Visit> visits;
        const std::function<void(const UIElementNode&, const std::string&)> walk =
            [&](const UIElementNode& n, const std::string& path) {
                visits.push_back({SnapshotAnalysis::diffKey(n, path), &n});
                for (size_t i = 0; i < n.children.size(); ++i)
                    walk(n.children[i], path + "/" + std::to_string(i));
            };
        walk(root, "0");
        return visits;
    };
    const std::vector<Visit> before = visitAll(base.tree);
    const std::vector<Visit> after = visitAll(target.tree);
    std::map<std::string, const UIElementNode*> beforeByKey;
    std::map<std::string, const UIElementNode*> afterByKey;
    for (const Visit& v : before) beforeByKey[v.key] = v.node;
    for (const Visit& v : after) afterByKey[v.key] = v.node;
    const auto flag = [](bool b) { return std::optional<std::string>(b ? "true" : "false"); };

    SnapshotDiffResult want;
    want.baseSnapshotId = base.snapshotId;
    want.targetSnapshotId = target.snapshotId;
    for (const Visit& v : after) {
        if (afterByKey[v.key] != v.node) continue;
        const auto found = beforeByKey.find(v.key);
        if (found == beforeByKey.end()) {
            want.addedElements.push_back(*v.node);
            continue;
        }
        const UIElementNode& a = *found->second;
        const UIElementNode& b = *v.node;
        std::map<std::string, AttributeChange> changes;
        if (a.value != b.value) changes["value"] = {a.value, b.value};
        if (a.title != b.title) changes["title"] = {a.title, b.title};
        if (a.desc != b.desc) changes["description"] = {a.desc, b.desc};
        if (a.isFocused != b.isFocused) changes["is_focused"] = {flag(a.isFocused), flag(b.isFocused)};
        if (a.isEnabled != b.isEnabled) changes["is_enabled"] = {flag(a.isEnabled), flag(b.isEnabled)};
        if (!changes.empty()) want.modifiedElements.push_back({b.refId, b.role, std::move(changes)});
    }
    for (const Visit& v : before) {
        if (beforeByKey[v.key] == v.node && !afterByKey.contains(v.key))
            want.removedRefIds.push_back(v.node->refId);
    }
    want.summary = "Diff between snapshot '" + base.snapshotId + "' and '" + target.snapshotId + "': +" +
                   std::to_string(want.addedElements.size()) + " added, -" +
                   std::to_string(want.removedRefIds.size()) + " removed, ~" +
                   std::to_string(want.modifiedElements.size()) + " modified.";
    return want;
}

// Random trees over small vocabularies, so keys repeat within a tree (shared
// identifiers), an identifier key can equal a path key ("X:id" + path vs "X"
// + identifier "0/…"), and identifiers run past eight bytes.
class RandomTrees {
  public:
    explicit RandomTrees(uint32_t seed) : random_(seed) {}

    UIElementNode tree(int nodes) {
        // Node i hangs under a random earlier node; attached from the last
        // one back, so each node moves into its parent complete.
        int next = 0;
        std::vector<UIElementNode> all;
        std::vector<size_t> parents{0};
        for (int i = 0; i < nodes; ++i) {
            all.push_back(fresh(next));
            if (i > 0) parents.push_back(pick(static_cast<size_t>(i)));
        }
        for (size_t i = all.size() - 1; i > 0; --i) {
            auto& siblings = all[parents[i]].children;
            siblings.insert(siblings.begin(), std::move(all[i]));
        }
        return std::move(all.front());
    }

    // A copy of `base` with random edits: changed texts and flags, changed
    // roles and identifiers, removed children, new subtrees.
    UIElementNode edited(UIElementNode base) {
        int next = 1000;
        edit(base, next);
        return base;
    }

  private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    template <size_t N>
    std::optional<std::string> maybe(const std::array<const char*, N>& words) {
        const size_t i = pick(N + 1);
        if (i == N) return std::nullopt;
        return std::string(words[i]);
    }

    UIElementNode fresh(int& next) {
        static constexpr std::array<const char*, 4> kRoles{"AXButton", "AXCell", "AXGroup", "X:id"};
        static constexpr std::array<const char*, 7> kIdentifiers{
            "", "ok", "save", "0/1:e3", "0/0:e1", "a-rather-long-identifier", "a-rather-long-identifieR"};
        static constexpr std::array<const char*, 3> kTexts{"", "one", "two"};
        UIElementNode n;
        n.refId = "@s1:e" + std::to_string(next++ % 12);
        n.role = kRoles[pick(kRoles.size())];
        if (chance(40)) n.identifier = maybe(kIdentifiers);
        n.title = maybe(kTexts);
        n.value = maybe(kTexts);
        n.desc = maybe(kTexts);
        n.isEnabled = chance(80);
        n.isFocused = chance(10);
        return n;
    }

    void edit(UIElementNode& n, int& next) {
        static constexpr std::array<const char*, 3> kTexts{"", "one", "three"};
        if (chance(15)) n.value = maybe(kTexts);
        if (chance(10)) n.title = maybe(kTexts);
        if (chance(10)) n.desc = maybe(kTexts);
        if (chance(5)) n.isEnabled = !n.isEnabled;
        if (chance(5)) n.isFocused = !n.isFocused;
        if (chance(5)) n.role = "AXCell";
        if (chance(5)) n.identifier = chance(50) ? std::optional<std::string>("ok") : std::nullopt;
        if (chance(5)) n.refId = "@s2:e" + std::to_string(next++ % 12);
        if (!n.children.empty() && chance(10))
            n.children.erase(n.children.begin() + static_cast<long>(pick(n.children.size())));
        if (chance(10)) {
            const size_t at = pick(n.children.size() + 1);
            n.children.insert(n.children.begin() + static_cast<long>(at),
                              tree(1 + static_cast<int>(pick(4))));
        }
        for (UIElementNode& child : n.children) edit(child, next);
    }

    std::mt19937 random_;
};

TEST(SnapshotAnalysisTest, DiffOfRandomTreesMatchesThePlainComputation) {
    struct SizeCase {
        int nodes;
        int trials;
    };
    constexpr SizeCase kSizes[] = {{.nodes = 1, .trials = 20},
                                   {.nodes = 12, .trials = 300},
                                   {.nodes = 60, .trials = 100},
                                   {.nodes = 3000, .trials = 3}};
    uint32_t seed = 1;
    for (const SizeCase& size : kSizes) {
        for (int trial = 0; trial < size.trials; ++trial, ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            RandomTrees random(seed);
            SnapshotResult base = snapshot("b", random.tree(size.nodes));
            SnapshotResult target = snapshot("t", random.edited(base.tree));
            // The stored count is only a hint; a wrong one changes nothing.
            base.elementCount = trial % 3 == 0 ? 0 : size.nodes;
            target.elementCount = trial % 3 == 1 ? -5 : 1'000'000'000;
            const SnapshotDiffResult got = diffSnapshots(base, target);
            const SnapshotDiffResult want = referenceDiff(base, target);
            ASSERT_EQ(got, want) << got.summary << " vs " << want.summary;
            EXPECT_EQ(diffSnapshots(target, base), referenceDiff(target, base));
        }
    }
}

// ---------------------------------------------------------------------------

UIElementNode searchTree() {
    return node("@s1:e0", "AXWindow",
                {with(node("@s1:e1", "AXButton"), [](UIElementNode& n) { n.title = "Save"; }),
                 with(node("@s1:e2", "AXButton"), [](UIElementNode& n) { n.title = "Save As…"; }),
                 with(node("@s1:e3", "AXTextField"),
                      [](UIElementNode& n) {
                          n.subrole = "AXSearchField";
                          n.value = "query";
                          n.identifier = "search-box";
                          n.isFocused = true;
                      }),
                 with(node("@s1:e4", "AXGroup"), [](UIElementNode& n) {
                     n.desc = "toolbar";
                     n.isEnabled = false;
                     n.children = {with(node("@s1:e5", "AXButton"), [](UIElementNode& c) {
                         c.title = "SAVE";
                         c.identifier = "save";
                     })};
                 })});
}

struct QueryCase {
    const char* name;
    ElementQueryCriteria criteria;
    std::vector<std::pair<std::string, double>> want;  // ref id and score, in result order
    std::vector<std::string> reasons = {};
};

TEST(SnapshotAnalysisTest, QueryCases) {
    const QueryCase cases[] = {
        {.name = "no filter: everything in tree order at 0.1",
         .criteria = {},
         .want = {{"@s1:e0", 0.1},
                  {"@s1:e1", 0.1},
                  {"@s1:e2", 0.1},
                  {"@s1:e3", 0.1},
                  {"@s1:e4", 0.1},
                  {"@s1:e5", 0.1}},
         .reasons = {"All matched", "All matched", "All matched", "All matched", "All matched",
                     "All matched"}},
        {.name = "role with exact and partial title; later better match comes first",
         .criteria = {.role = "button", .titleContains = "save"},
         .want = {{"@s1:e1", 0.2 + 0.4}, {"@s1:e5", 0.2 + 0.4}, {"@s1:e2", 0.2 + 0.25}},
         .reasons = {"Matched: role 'AXButton', title", "Matched: role 'AXButton', title",
                     "Matched: role 'AXButton', title"}},
        {.name = "role found only in the subrole names the role",
         .criteria = {.role = "searchfield"},
         .want = {{"@s1:e3", 0.2}},
         .reasons = {"Matched: role 'AXTextField'"}},
        {.name = "identifier exact beats partial",
         .criteria = {.identifier = "SAVE"},
         .want = {{"@s1:e5", 0.4}}},
        {.name = "identifier partial", .criteria = {.identifier = "box"}, .want = {{"@s1:e3", 0.25}}},
        {.name = "value, focus",
         .criteria = {.valueContains = "QUE", .isFocused = true},
         .want = {{"@s1:e3", 0.2 + 0.1}},
         .reasons = {"Matched: value, focus"}},
        {.name = "desc and disabled",
         .criteria = {.descContains = "tool", .isEnabled = false},
         .want = {{"@s1:e4", 0.2 + 0.05}},
         .reasons = {"Matched: desc, enabled"}},
        {.name = "text found in a title or in a description, each on its own",
         .criteria = {.textContains = "o"},
         .want = {{"@s1:e4", 0.2}},
         .reasons = {"Matched: desc"}},
        {.name = "text in titles scores like a title",
         .criteria = {.role = "button", .textContains = "SAVE"},
         .want = {{"@s1:e1", 0.2 + 0.4}, {"@s1:e5", 0.2 + 0.4}, {"@s1:e2", 0.2 + 0.25}},
         .reasons = {"Matched: role 'AXButton', title", "Matched: role 'AXButton', title",
                     "Matched: role 'AXButton', title"}},
        {.name = "empty text matches neither", .criteria = {.textContains = ""}, .want = {}},
        {.name = "enabled alone is clamped up to 0.1",
         .criteria = {.isEnabled = false},
         .want = {{"@s1:e4", 0.1}}},
        {.name = "scores of several filters add up",
         .criteria = {.role = "TextField",
                      .titleContains = std::nullopt,
                      .descContains = std::nullopt,
                      .valueContains = "query",
                      .identifier = "search-box",
                      .isFocused = true,
                      .isEnabled = true},
         .want = {{"@s1:e3", 0.2 + 0.2 + 0.4 + 0.1 + 0.05}}},
        {.name = "empty text matches nothing", .criteria = {.titleContains = ""}, .want = {}},
        {.name = "empty role matches nothing", .criteria = {.role = ""}, .want = {}},
        {.name = "limit keeps the best",
         .criteria = {.role = "AXButton", .titleContains = "save", .maxResults = 2},
         .want = {{"@s1:e1", 0.6}, {"@s1:e5", 0.6}}},
        {.name = "limit 0", .criteria = {.maxResults = 0}, .want = {}},
        {.name = "negative limit", .criteria = {.maxResults = -3}, .want = {}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ElementQueryResult> results =
            queryElements(snapshot("s1", searchTree()), c.criteria);
        ASSERT_EQ(results.size(), c.want.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].refId, c.want[i].first) << i;
            EXPECT_DOUBLE_EQ(results[i].matchScore, std::clamp(c.want[i].second, 0.1, 1.0)) << i;
            if (!c.reasons.empty()) {
                EXPECT_EQ(results[i].reason, c.reasons[i]) << i;
            }
        }
    }
}

TEST(SnapshotAnalysisTest, QueryResultCarriesTheNodeFields) {
    UIElementNode tree = node("@s1:e0", "AXButton");
    tree.title = "Go";
    tree.desc = "start";
    tree.value = "1";
    tree.bounds = WindowBounds{10, 20, 30, 40};
    const auto results = queryElements(snapshot("s1", tree), {.titleContains = "go"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].role, "AXButton");
    EXPECT_EQ(results[0].title, "Go");
    EXPECT_EQ(results[0].desc, "start");
    EXPECT_EQ(results[0].value, "1");
    EXPECT_EQ(results[0].bounds, (WindowBounds{10, 20, 30, 40}));
}

TEST(SnapshotAnalysisTest, ScoreIsClampedToOne) {
    UIElementNode tree = node("@s1:e0", "AXButton");
    tree.title = "Go";
    tree.desc = "start";
    tree.value = "1";
    tree.identifier = "go";
    const auto results = queryElements(snapshot("s1", tree), {.role = "button",
                                                              .titleContains = "go",
                                                              .descContains = "start",
                                                              .valueContains = "1",
                                                              .identifier = "go"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].matchScore, 1.0);
    EXPECT_EQ(results[0].reason, "Matched: role 'AXButton', title, desc, value, identifier");
}

TEST(SnapshotAnalysisTest, DefaultLimitIs25InTreeOrder) {
    std::vector<UIElementNode> children;
    for (int i = 1; i <= 30; ++i) children.push_back(node("@s1:e" + std::to_string(i), "AXCell"));
    const auto results = queryElements(snapshot("s1", node("@s1:e0", "AXTable", children)), {});
    ASSERT_EQ(results.size(), 25u);
    EXPECT_EQ(results.front().refId, "@s1:e0");
    EXPECT_EQ(results.back().refId, "@s1:e24");
}

}  // namespace
}  // namespace kestrane
