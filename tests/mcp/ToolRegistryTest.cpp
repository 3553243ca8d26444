#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mcp/MCPTypes.h"
#include "mcp/ToolRegistry.h"
#include "support/Json.h"

namespace kestrane {
namespace {

struct CatalogueEntry {
    std::string name;
    std::string title;
    bool readOnly;
    bool destructive;
    std::vector<std::string> required;
    std::set<std::string> properties;
};

const std::vector<CatalogueEntry>& expectedCatalogue() {
    static const std::vector<CatalogueEntry> entries = {
        {"desktop_status", "Desktop Status", true, false, {}, {}},
        {"desktop_permissions", "Desktop Permissions", true, false, {}, {"promptIfNeeded"}},
        {"desktop_list_apps", "Desktop List Apps", true, false, {}, {}},
        {"desktop_list_windows", "Desktop List Windows", true, false, {}, {}},
        {"desktop_snapshot",
         "Desktop Snapshot",
         true,
         false,
         {"app"},
         {"app", "skeleton", "max_depth", "max_elements", "window", "session_id"}},
        {"desktop_click",
         "Desktop Click",
         false,
         true,
         {"ref"},
         {"ref", "headed", "approval_ticket", "session_id"}},
        {"desktop_type",
         "Desktop Type",
         false,
         true,
         {"ref", "text"},
         {"ref", "text", "clearFirst", "approval_ticket", "session_id"}},
        {"desktop_set_value",
         "Desktop Set Value",
         false,
         true,
         {"ref", "value"},
         {"ref", "value", "approval_ticket", "session_id"}},
        {"desktop_press",
         "Desktop Press",
         false,
         true,
         {"combo", "app"},
         {"combo", "app", "window", "approval_ticket"}},
        {"desktop_focus", "Desktop Focus", false, false, {"ref"}, {"ref", "approval_ticket", "session_id"}},
        {"desktop_reject_ticket",
         "Desktop Reject Ticket",
         false,
         false,
         {"ticket_id"},
         {"ticket_id", "rejected_by", "reason"}},
        {"desktop_get_ticket", "Desktop Get Ticket", true, false, {"ticket_id"}, {"ticket_id"}},
        {"desktop_diff_snapshots", "Desktop Diff Snapshots", true, false, {"app"}, {"app", "session_id"}},
        {"desktop_find_elements",
         "Desktop Find Elements",
         true,
         false,
         {"app"},
         {"app", "role", "text", "value", "identifier", "limit", "session_id"}},
        {"desktop_verify_state",
         "Desktop Verify State",
         true,
         false,
         {"ref"},
         {"ref", "expected_role", "expected_value", "expected_desc", "session_id"}},
        {"desktop_session_status", "Desktop Session Status", true, false, {}, {"session_id"}},
        {"desktop_human_takeover",
         "Desktop Human Takeover",
         false,
         false,
         {"action"},
         {"action", "operator_id", "reason", "checkpoint", "session_id"}},
    };
    return entries;
}

TEST(ToolRegistryTest, SeventeenToolsInCatalogueOrderWithTheirSchemas) {
    const std::vector<MCPTool>& tools = ToolRegistry::allTools();
    const std::vector<CatalogueEntry>& want = expectedCatalogue();
    ASSERT_EQ(tools.size(), want.size());
    for (size_t i = 0; i < tools.size(); ++i) {
        const MCPTool& tool = tools[i];
        const CatalogueEntry& entry = want[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(tool.name, entry.name);
        EXPECT_EQ(tool.title, entry.title);
        EXPECT_EQ(tool.annotations.title, entry.title);
        EXPECT_EQ(tool.readOnlyHint, entry.readOnly);
        EXPECT_EQ(tool.destructiveHint, entry.destructive);
        EXPECT_EQ(tool.annotations.readOnlyHint, entry.readOnly);
        EXPECT_EQ(tool.annotations.destructiveHint, entry.destructive);
        EXPECT_FALSE(tool.idempotentHint.has_value());
        EXPECT_FALSE(tool.openWorldHint.has_value());
        EXPECT_FALSE(tool.annotations.idempotentHint.has_value());
        EXPECT_FALSE(tool.annotations.openWorldHint.has_value());
        EXPECT_FALSE(tool.description.empty());

        EXPECT_EQ(tool.inputSchema.type, "object");
        EXPECT_EQ(tool.inputSchema.additionalProperties, false);
        // Always written, even when empty.
        ASSERT_TRUE(tool.inputSchema.required.has_value());
        EXPECT_EQ(*tool.inputSchema.required, entry.required);
        std::set<std::string> names;
        for (const auto& [name, property] : tool.inputSchema.properties) {
            names.insert(name);
            EXPECT_TRUE(property.type == "string" || property.type == "boolean" ||
                        property.type == "integer");
            EXPECT_FALSE(property.defaultValue.has_value()) << name;
            EXPECT_FALSE(property.enumValues.has_value()) << name;
            EXPECT_FALSE(property.description.empty()) << name;
        }
        EXPECT_EQ(names, entry.properties);

        Json json = toJson(tool);
        EXPECT_TRUE(json["inputSchema"]["required"].is_array());
        EXPECT_TRUE(json["inputSchema"]["properties"].is_object());
    }
    EXPECT_TRUE(ToolRegistry::isCoreToolName("desktop_focus"));
    EXPECT_FALSE(ToolRegistry::isCoreToolName("desktop_approve_ticket"));
    EXPECT_FALSE(ToolRegistry::isCoreToolName("Desktop_focus"));
}

TEST(ToolRegistryTest, ExactlyThreePropertiesAreBounded) {
    std::vector<std::string> bounded;
    for (const MCPTool& tool : ToolRegistry::allTools()) {
        for (const auto& [name, property] : tool.inputSchema.properties) {
            EXPECT_EQ(property.minimum.has_value(), property.maximum.has_value());
            if (property.minimum) {
                EXPECT_EQ(property.type, "integer");
                bounded.push_back(tool.name + "." + name + " " + std::to_string(*property.minimum) + ".." +
                                  std::to_string(*property.maximum));
            }
        }
    }
    EXPECT_EQ(bounded, (std::vector<std::string>{"desktop_snapshot.max_depth 1..50",
                                                 "desktop_snapshot.max_elements 1..1000",
                                                 "desktop_find_elements.limit 1..200"}));
}

TEST(ToolRegistryTest, SessionAndAppTextsDependOnTheTool) {
    auto describe = [](std::string_view tool, std::string_view property) {
        for (const MCPTool& t : ToolRegistry::allTools()) {
            if (t.name == tool) return t.inputSchema.properties.at(std::string(property)).description;
        }
        return std::string();
    };
    EXPECT_EQ(describe("desktop_snapshot", "session_id"),
              "Session identifier for persisting locators (default 'default').");
    for (std::string_view tool : {"desktop_click", "desktop_type", "desktop_set_value", "desktop_focus"}) {
        EXPECT_EQ(describe(tool, "session_id"),
                  "Session identifier where the ref was captured (default 'default').")
            << tool;
    }
    for (std::string_view tool : {"desktop_diff_snapshots", "desktop_find_elements", "desktop_verify_state",
                                  "desktop_session_status", "desktop_human_takeover"}) {
        EXPECT_EQ(describe(tool, "session_id"), "Session identifier (default 'default').") << tool;
    }
    EXPECT_EQ(describe("desktop_snapshot", "app"), "Application localized name, bundle ID, or numeric PID.");
    EXPECT_EQ(describe("desktop_press", "app"),
              "Target application name or PID (required for keyboard targeting guardrails).");
    EXPECT_EQ(describe("desktop_find_elements", "app"), "Target application Name, PID, or bundle ID.");
    EXPECT_EQ(describe("desktop_snapshot", "max_depth"),
              "Maximum tree depth to traverse (default 12, cap 50).");
}

}  // namespace
}  // namespace kestrane
