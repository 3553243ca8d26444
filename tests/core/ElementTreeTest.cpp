#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/ElementTree.h"
#include "core/JsonDecoding.h"
#include "support/Json.h"

namespace kestrane {
namespace {

UIElementNode leaf(std::string ref, std::string role = "AXButton") {
    UIElementNode n;
    n.refId = std::move(ref);
    n.role = std::move(role);
    return n;
}

// A three-level tree with bounds on some nodes and not on others.
UIElementNode sampleTree() {
    UIElementNode root = leaf("e0", "AXWindow");
    root.title = "Document";
    root.bounds = WindowBounds{0, 0, 800, 600};
    root.isEnabled = true;
    UIElementNode group = leaf("e1", "AXGroup");
    group.isEnabled = true;
    UIElementNode button = leaf("e2");
    button.title = "Save";
    button.desc = "Saves the document";
    button.identifier = "save";
    button.bounds = WindowBounds{10.5, 20, 80, 24};
    button.isEnabled = true;
    button.isFocused = true;
    button.actions = {"AXPress", "AXShowMenu"};
    UIElementNode field = leaf("e3", "AXTextField");
    field.subrole = "AXSecureTextField";
    field.value = "\u2022\u2022\u2022";
    group.children = {button, field};
    root.children = {group, leaf("e4", "AXStaticText")};
    return root;
}

TEST(ElementTreeJson, MinimalNodeKeys) {
    EXPECT_EQ(
        writeJson(toJson(leaf("e1"))),
        R"({"actions":[],"children":[],"is_enabled":false,"is_focused":false,"ref_id":"e1","role":"AXButton"})");
    UIElementNode described = leaf("e1");
    described.desc = "d";
    Json j = toJson(described);
    EXPECT_EQ(j.at("description"), "d");
    EXPECT_FALSE(j.contains("desc"));
}

TEST(ElementTreeJson, SnapshotAndDiffKeyStylesSideBySide) {
    UIElementNode added = leaf("e9");
    ElementMutation mutation{
        "e2", "AXButton", {{"title", AttributeChange{std::nullopt, std::string("Save")}}}};
    SnapshotDiffResult diff{"s1", "s2", {added}, {"e5"}, {mutation}, "1 added, 1 removed, 1 modified"};
    SnapshotResult snapshot{"s2", "MockEditor", 1001, 1, leaf("e0", "AXApplication"), diff};
    EXPECT_EQ(
        writeJson(toJson(snapshot)),
        R"({"app":"MockEditor","diff":{"added_elements":[{"actions":[],"children":[],"is_enabled":false,)"
        R"("is_focused":false,"ref_id":"e9","role":"AXButton"}],"base_snapshot_id":"s1","modified_elements":)"
        R"([{"changes":{"title":{"to":"Save"}},"refId":"e2","role":"AXButton"}],"removed_ref_ids":["e5"],)"
        R"("summary":"1 added, 1 removed, 1 modified","target_snapshot_id":"s2"},"element_count":1,)"
        R"("pid":1001,"snapshot_id":"s2","tree":{"actions":[],"children":[],"is_enabled":false,)"
        R"("is_focused":false,"ref_id":"e0","role":"AXApplication"}})");
    snapshot.diff.reset();
    EXPECT_FALSE(toJson(snapshot).contains("diff"));
    EXPECT_EQ(writeJson(toJson(AttributeChange{})), "{}");
}

TEST(ElementTreeJson, RoundTripsADeepTree) {
    SnapshotResult snapshot{"s1", "MockEditor", 1001, 5, sampleTree(), std::nullopt};
    EXPECT_EQ(snapshotResultFromJson(parseJson(writeJson(toJson(snapshot)))), snapshot);
    SnapshotDiffResult diff{"a", "b", {sampleTree()}, {}, {ElementMutation{"r", "AXRow", {}}}, ""};
    snapshot.diff = diff;
    EXPECT_EQ(snapshotResultFromJson(parseJson(writeJson(toJson(snapshot)))), snapshot);
}

TEST(ElementTreeJson, ReadingRules) {
    EXPECT_FALSE(
        uiElementNodeFromJson(
            parseJson(
                R"({"ref_id":"e","role":"r","title":null,"desc":"x","is_enabled":true,"is_focused":false,)"
                R"("actions":[],"children":[]})"))
            .title.has_value());
    EXPECT_FALSE(uiElementNodeFromJson(
                     parseJson(R"({"ref_id":"e","role":"r","desc":"x","is_enabled":true,"is_focused":false,)"
                               R"("actions":[],"children":[]})"))
                     .desc.has_value());
    const std::string_view failures[] = {
        // no actions
        R"({"ref_id":"e","role":"r","is_enabled":true,"is_focused":false,"children":[]})",
        // field names instead of the snake-case keys
        R"({"refId":"e","role":"r","is_enabled":true,"is_focused":false,"actions":[],"children":[]})",
        R"({"ref_id":"e","role":"r","isEnabled":true,"is_focused":false,"actions":[],"children":[]})",
        // a failing child
        R"({"ref_id":"e","role":"r","is_enabled":true,"is_focused":false,"actions":[],"children":[{"ref_id":"c"}]})",
        // bounds without height
        R"({"ref_id":"e","role":"r","is_enabled":true,"is_focused":false,"actions":[],"children":[],)"
        R"("bounds":{"x":0,"y":0,"width":1}})",
        R"({"ref_id":"e","role":"r","is_enabled":true,"is_focused":false,"actions":[1],"children":[]})",
    };
    for (std::string_view json : failures) {
        SCOPED_TRACE(std::string(json));
        EXPECT_THROW((void)uiElementNodeFromJson(parseJson(json)), JsonDecodeError);
    }
    EXPECT_THROW((void)elementMutationFromJson(parseJson(R"({"ref_id":"e","role":"r","changes":{}})")),
                 JsonDecodeError);
    const std::string tree =
        R"({"ref_id":"e","role":"r","is_enabled":true,"is_focused":false,"actions":[],"children":[]})";
    EXPECT_THROW((void)snapshotResultFromJson(parseJson(
                     R"({"snapshotId":"s","app":"a","pid":1,"element_count":1,"tree":)" + tree + "}")),
                 JsonDecodeError);
    EXPECT_THROW((void)snapshotResultFromJson(parseJson(
                     R"({"snapshot_id":"s","app":"a","pid":1,"element_count":1.5,"tree":)" + tree + "}")),
                 JsonDecodeError);
    EXPECT_THROW(
        (void)snapshotResultFromJson(parseJson(
            R"({"snapshot_id":"s","app":"a","pid":4294967296,"element_count":1,"tree":)" + tree + "}")),
        JsonDecodeError);
    EXPECT_FALSE(
        snapshotResultFromJson(
            parseJson(R"({"snapshot_id":"s","app":"a","pid":1,"element_count":1,"diff":null,"tree":)" + tree +
                      "}"))
            .diff.has_value());
}

TEST(ElementTreeEquality, OrderOfChildrenMattersOrderOfChangesDoesNot) {
    UIElementNode a = leaf("p");
    a.children = {leaf("c1"), leaf("c2")};
    UIElementNode b = leaf("p");
    b.children = {leaf("c2"), leaf("c1")};
    EXPECT_NE(a, b);
    UIElementNode deep = sampleTree();
    UIElementNode changedDeep = deep;
    changedDeep.children[0].children[1].value = "x";
    EXPECT_NE(deep, changedDeep);

    ElementMutation m1{"r", "AXButton", {}};
    m1.changes.emplace("value", AttributeChange{std::string("a"), std::string("b")});
    m1.changes.emplace("title", AttributeChange{std::nullopt, std::string("T")});
    ElementMutation m2{"r", "AXButton", {}};
    m2.changes.emplace("title", AttributeChange{std::nullopt, std::string("T")});
    m2.changes.emplace("value", AttributeChange{std::string("a"), std::string("b")});
    EXPECT_EQ(m1, m2);
    m2.changes["title"].to.reset();
    EXPECT_NE(m1, m2);

    UIElementNode composed = leaf("e");
    composed.title = "\u00c5ngstr\u00f6m";
    UIElementNode decomposed = leaf("e");
    decomposed.title = "A\u030angstro\u0308m";
    EXPECT_EQ(composed, decomposed);
}

TEST(ElementTreeJson, NonFiniteBoundsAnywhereFailToWrite) {
    UIElementNode tree = sampleTree();
    tree.children[0].children[1].bounds = WindowBounds{0, 0, std::numeric_limits<double>::infinity(), 1};
    EXPECT_THROW((void)writeJson(toJson(tree)), JsonWriteError);
    SnapshotDiffResult diff{"a", "b", {tree}, {}, {}, ""};
    EXPECT_THROW((void)writeJson(toJson(diff)), JsonWriteError);
}

}  // namespace
}  // namespace kestrane
