// The JSON form of the element tree records: nodes, attribute changes, mutations, diffs, snapshots.

#include "core/ElementTree.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const UIElementNode& node) {
    Json children = Json::array();
    for (const UIElementNode& child : node.children) children.push_back(toJson(child));
    Json j = {{"ref_id", node.refId},         {"role", node.role},       {"is_enabled", node.isEnabled},
              {"is_focused", node.isFocused}, {"actions", node.actions}, {"children", std::move(children)}};
    jsonwrite::putOptional(j, "subrole", node.subrole);
    jsonwrite::putOptional(j, "title", node.title);
    jsonwrite::putOptional(j, "value", node.value);
    jsonwrite::putOptional(j, "description", node.desc);
    jsonwrite::putOptional(j, "identifier", node.identifier);
    if (node.bounds) j["bounds"] = toJson(*node.bounds);
    return j;
}

UIElementNode uiElementNodeFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "UIElementNode");
    UIElementNode n;
    n.refId = readString(json, "ref_id");
    n.role = readString(json, "role");
    n.subrole = readOptionalString(json, "subrole");
    n.title = readOptionalString(json, "title");
    n.value = readOptionalString(json, "value");
    n.desc = readOptionalString(json, "description");
    n.identifier = readOptionalString(json, "identifier");
    if (const Json* b = optionalMember(json, "bounds")) n.bounds = windowBoundsFromJson(*b);
    n.isEnabled = readBool(json, "is_enabled");
    n.isFocused = readBool(json, "is_focused");
    n.actions = readStringArray(json, "actions");
    n.children = readArray<UIElementNode>(json, "children", uiElementNodeFromJson);
    return n;
}

Json toJson(const AttributeChange& change) {
    Json j = Json::object();
    jsonwrite::putOptional(j, "from", change.from);
    jsonwrite::putOptional(j, "to", change.to);
    return j;
}

AttributeChange attributeChangeFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "AttributeChange");
    return AttributeChange{readOptionalString(json, "from"), readOptionalString(json, "to")};
}

Json toJson(const ElementMutation& mutation) {
    Json changes = Json::object();
    for (const auto& [name, change] : mutation.changes) changes[name] = toJson(change);
    return Json{{"refId", mutation.refId}, {"role", mutation.role}, {"changes", std::move(changes)}};
}

ElementMutation elementMutationFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "ElementMutation");
    ElementMutation m;
    m.refId = readString(json, "refId");
    m.role = readString(json, "role");
    const Json& changes = requiredMember(json, "changes");
    requireObject(changes, "changes");
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        m.changes.emplace(it.key(), attributeChangeFromJson(it.value()));
    }
    return m;
}

Json toJson(const SnapshotDiffResult& diff) {
    Json added = Json::array();
    for (const UIElementNode& node : diff.addedElements) added.push_back(toJson(node));
    Json removed = Json::array();
    for (const std::string& ref : diff.removedRefIds) removed.push_back(ref);
    Json modified = Json::array();
    for (const ElementMutation& m : diff.modifiedElements) modified.push_back(toJson(m));
    return Json{{"base_snapshot_id", diff.baseSnapshotId},  {"target_snapshot_id", diff.targetSnapshotId},
                {"added_elements", std::move(added)},       {"removed_ref_ids", std::move(removed)},
                {"modified_elements", std::move(modified)}, {"summary", diff.summary}};
}

SnapshotDiffResult snapshotDiffResultFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "SnapshotDiffResult");
    SnapshotDiffResult d;
    d.baseSnapshotId = readString(json, "base_snapshot_id");
    d.targetSnapshotId = readString(json, "target_snapshot_id");
    d.addedElements = readArray<UIElementNode>(json, "added_elements", uiElementNodeFromJson);
    d.removedRefIds = readStringArray(json, "removed_ref_ids");
    d.modifiedElements = readArray<ElementMutation>(json, "modified_elements", elementMutationFromJson);
    d.summary = readString(json, "summary");
    return d;
}

Json toJson(const SnapshotResult& snapshot) {
    Json j = {{"snapshot_id", snapshot.snapshotId},
              {"app", snapshot.appName},
              {"pid", snapshot.pid},
              {"element_count", snapshot.elementCount},
              {"tree", toJson(snapshot.tree)}};
    if (snapshot.diff) j["diff"] = toJson(*snapshot.diff);
    return j;
}

SnapshotResult snapshotResultFromJson(const Json& json) {
    using namespace jsonread;
    requireObject(json, "SnapshotResult");
    SnapshotResult s;
    s.snapshotId = readString(json, "snapshot_id");
    s.appName = readString(json, "app");
    s.pid = readInt32(json, "pid");
    s.elementCount = readInt64(json, "element_count");
    s.tree = uiElementNodeFromJson(requiredMember(json, "tree"));
    if (const Json* d = optionalMember(json, "diff")) s.diff = snapshotDiffResultFromJson(*d);
    return s;
}

}  // namespace kestrane
