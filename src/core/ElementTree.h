#pragma once
// The agent's view of one application's user interface (a tree of elements
// held by value) and the records describing what changed between two views.
//
// JSON keys: the element node, the snapshot and the diff use snake_case keys
// ("ref_id", "app", "added_elements"); the attribute change and the element
// mutation keep their field names ("refId", "from"). Inside one diff the added
// elements therefore carry "ref_id" while the modified ones carry "refId".
//
// Equality: texts by canonical equivalence, lists in order, children
// recursively, maps by content, bounds numerically.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/DesktopModel.h"
#include "support/JsonFwd.h"

namespace kestrane {

struct UIElementNode {
    std::string refId;
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> title;
    std::optional<std::string> value;
    std::optional<std::string> desc;  // JSON key "description"
    std::optional<std::string> identifier;
    std::optional<WindowBounds> bounds;
    bool isEnabled = false;
    bool isFocused = false;
    std::vector<std::string> actions;
    std::vector<UIElementNode> children;

    friend bool operator==(const UIElementNode& a, const UIElementNode& b);
};

struct AttributeChange {
    std::optional<std::string> from;
    std::optional<std::string> to;

    friend bool operator==(const AttributeChange& a, const AttributeChange& b);
};

struct ElementMutation {
    std::string refId;
    std::string role;
    std::map<std::string, AttributeChange> changes;  // attribute name -> change

    friend bool operator==(const ElementMutation& a, const ElementMutation& b);
};

struct SnapshotDiffResult {
    std::string baseSnapshotId;
    std::string targetSnapshotId;
    std::vector<UIElementNode> addedElements;
    std::vector<std::string> removedRefIds;
    std::vector<ElementMutation> modifiedElements;
    std::string summary;

    friend bool operator==(const SnapshotDiffResult& a, const SnapshotDiffResult& b);
};

struct SnapshotResult {
    std::string snapshotId;
    std::string appName;  // JSON key "app"
    int32_t pid = 0;
    int64_t elementCount = 0;  // as the driver stored it; never recomputed
    UIElementNode tree;
    std::optional<SnapshotDiffResult> diff;

    friend bool operator==(const SnapshotResult& a, const SnapshotResult& b);
};

// JSON forms. Absent optionals are left out; lists are always written. The
// readers require every non-optional key (exact case), ignore unknown keys and
// throw JsonDecodeError. Writing through writeJson fails for a NaN or infinite
// bounds field anywhere in the tree.
[[nodiscard]] Json toJson(const UIElementNode& node);
[[nodiscard]] UIElementNode uiElementNodeFromJson(const Json& json);
[[nodiscard]] Json toJson(const AttributeChange& change);
[[nodiscard]] AttributeChange attributeChangeFromJson(const Json& json);
[[nodiscard]] Json toJson(const ElementMutation& mutation);
[[nodiscard]] ElementMutation elementMutationFromJson(const Json& json);
[[nodiscard]] Json toJson(const SnapshotDiffResult& diff);
[[nodiscard]] SnapshotDiffResult snapshotDiffResultFromJson(const Json& json);
[[nodiscard]] Json toJson(const SnapshotResult& snapshot);
[[nodiscard]] SnapshotResult snapshotResultFromJson(const Json& json);

}  // namespace kestrane
