#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mock/MockDesktopWorld.h"

namespace kestrane {
namespace {

// Depth-first walk (an element before its children) collecting path and node.
struct Visit {
    std::string path;
    MockElementRef node;
};

void walk(const MockElementRef& node, const std::string& path, std::vector<Visit>& out) {
    out.push_back({path, node});
    for (size_t i = 0; i < node->children.size(); ++i) {
        walk(node->children[i], path.empty() ? std::to_string(i) : path + "/" + std::to_string(i), out);
    }
}

std::vector<Visit> walkApp(const MockApp& app) {
    std::vector<Visit> out;
    walk(app.windows.at(0)->rootElement, "", out);
    return out;
}

TEST(MockTitleHash, Djb2DigestsOfKnownTitles) {
    struct Case {
        std::string_view title;
        std::string_view want;
    };
    const Case cases[] = {
        {.title = "", .want = "0000000000001505"},
        {.title = "Save", .want = "000000017c8c3f34"},
        {.title = "a", .want = "000000000002b606"},  // 5381 * 33 + 97
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(djb2TitleHash(c.title), c.want);
    }
}

TEST(MockTitleHash, WrapsModulo2To64AndHashesUtf8Bytes) {
    // Long titles overflow 64 bits many times; the result must stay 16 lower-case
    // hexadecimal digits and match an independent computation.
    const std::string long_title(200, 'z');
    uint64_t h = 5381;
    for (unsigned char c : long_title) h = h * 33 + c;
    char want[17];
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(djb2TitleHash(long_title), want);

    // The em dash counts as its three UTF-8 bytes.
    uint64_t d = 5381;
    for (unsigned char c : std::string("\u2014")) d = d * 33 + c;
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(d));
    EXPECT_EQ(djb2TitleHash("\u2014"), want);

    for (const auto& title : {std::string("Save"), long_title, std::string("\u2014")}) {
        const std::string digest = djb2TitleHash(title);
        ASSERT_EQ(digest.size(), 16u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    }
}

TEST(MockTitleHash, AbsentTitleHasNoHash) {
    auto node = MockElementNode::make({.id = "x", .role = "AXGroup"});
    EXPECT_EQ(node->computeTitleHash(), std::nullopt);
    node->title = "";
    EXPECT_EQ(node->computeTitleHash(), "0000000000001505");
}

TEST(MockDefaultWorld, ApplicationsAndWindowsAreTheFixedOnes) {
    const auto apps = MockDefaultWorld::buildApps();
    ASSERT_EQ(apps.size(), 3u);
    struct Want {
        int32_t pid;
        std::string_view name, bundleId;
        double start;
        std::string_view windowId, windowTitle;
        WindowBounds frame;
        bool focused;
    };
    const Want wants[] = {
        {1001,
         "MockEditor",
         "com.orvanto.mock.editor",
         1730000000.0,
         "win_1",
         "MockEditor \u2014 Untitled.txt",
         {0, 0, 1024, 768},
         true},
        {1002,
         "MockTerminal",
         "com.orvanto.mock.terminal",
         1730000050.0,
         "win-1002-1",
         "MockTerminal \u2014 zsh",
         {100, 100, 800, 600},
         false},
        {1003,
         "MockSettings",
         "com.orvanto.mock.settings",
         1730000100.0,
         "win-1003-1",
         "MockSettings \u2014 Preferences",
         {200, 200, 600, 450},
         false},
    };
    for (size_t i = 0; i < 3; ++i) {
        const auto& app = *apps[i];
        const auto& w = wants[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(app.pid, w.pid);
        EXPECT_EQ(app.name, w.name);
        EXPECT_EQ(app.bundleId, std::string(w.bundleId));
        EXPECT_EQ(app.processStartTime, w.start);
        EXPECT_TRUE(app.isActive);
        EXPECT_FALSE(app.isHidden);
        ASSERT_EQ(app.windows.size(), 1u);
        const auto& window = *app.windows[0];
        EXPECT_EQ(window.id, w.windowId);
        EXPECT_EQ(window.title, w.windowTitle);
        EXPECT_EQ(window.bounds, w.frame);
        EXPECT_EQ(window.isFocused, w.focused);
        ASSERT_NE(window.rootElement, nullptr);
        EXPECT_EQ(window.rootElement->bounds, window.bounds) << "the root's frame is the window's frame";
    }
}

struct ElementRow {
    std::string_view path, id, role, title;
    WindowBounds frame;
    std::vector<std::string> actions = {};
    std::optional<std::string> value = std::nullopt;
    std::optional<std::string> subrole = std::nullopt;
    bool secure = false;
};

void expectTree(const MockApp& app, const std::vector<ElementRow>& rows) {
    const auto visits = walkApp(app);
    ASSERT_EQ(visits.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& node = *visits[i].node;
        SCOPED_TRACE(row.id);
        EXPECT_EQ(visits[i].path, row.path);
        EXPECT_EQ(node.id, row.id);
        EXPECT_EQ(node.role, row.role);
        EXPECT_EQ(node.title, std::string(row.title));
        EXPECT_EQ(node.bounds, row.frame);
        EXPECT_EQ(node.actions, row.actions);
        EXPECT_EQ(node.value, row.value);
        EXPECT_EQ(node.subrole, row.subrole);
        EXPECT_EQ(node.isSecure, row.secure);
        EXPECT_EQ(node.desc, std::nullopt);
        EXPECT_TRUE(node.isEnabled);
        EXPECT_FALSE(node.isFocused);
        EXPECT_FALSE(node.onClick);
        EXPECT_FALSE(node.onSetValue);
    }
}

TEST(MockDefaultWorld, ElementTreesAreTheFixedOnes) {
    const auto apps = MockDefaultWorld::buildApps();
    const std::vector<std::string> press = {"AXPress"};
    expectTree(
        *apps[0],
        {
            {"", "editor_window_root", "AXWindow", "MockEditor \u2014 Untitled.txt", {0, 0, 1024, 768}},
            {"0", "toolbar_main", "AXToolbar", "Toolbar", {0, 0, 1024, 50}},
            {"0/0", "btn_save", "AXButton", "Save", {10, 10, 80, 30}, press},
            {"0/1", "btn_submit", "AXButton", "Submit", {100, 10, 80, 30}, press},
            {"1", "text_editor", "AXTextField", "Document Area", {10, 60, 1000, 500}, {}, "Hello, Orvanto!"},
            {"2",
             "field_password",
             "AXTextField",
             "Password",
             {10, 580, 300, 30},
             {},
             "mock_field_value_only",
             "AXSecureTextField",
             true},
        });
    expectTree(
        *apps[1],
        {
            {"", "term_group", "AXGroup", "TerminalView", {100, 100, 800, 600}},
            {"0", "lbl_prompt", "AXStaticText", "user@kestrane-mock ~ % ", {110, 110, 200, 20}},
            {"1", "term_input", "AXTextField", "Command Input", {110, 135, 680, 30}, press, std::string()},
        });
    expectTree(*apps[2],
               {
                   {"", "settings_root", "AXWindow", "MockSettings \u2014 Preferences", {200, 200, 600, 450}},
                   {"0", "field_username", "AXTextField", "Username", {210, 220, 250, 30}, {}, "admin"},
               });
}

TEST(MockDefaultWorld, EveryCallBuildsIndependentObjects) {
    auto first = MockDefaultWorld::buildApps();
    auto second = MockDefaultWorld::buildApps();
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_NE(first[i], second[i]);
        EXPECT_NE(first[i]->windows[0], second[i]->windows[0]);
        EXPECT_NE(first[i]->windows[0]->rootElement, second[i]->windows[0]->rootElement);
    }
    auto editorField = walkApp(*first[0])[4].node;
    ASSERT_EQ(editorField->id, "text_editor");
    editorField->value = "changed";
    editorField->isFocused = true;
    first[0]->windows[0]->rootElement->children.clear();

    const auto visits = walkApp(*second[0]);
    ASSERT_EQ(visits.size(), 6u);
    EXPECT_EQ(visits[4].node->value, "Hello, Orvanto!");
    EXPECT_FALSE(visits[4].node->isFocused);
    EXPECT_EQ(walkApp(*MockDefaultWorld::buildApps()[0]).size(), 6u);
}

TEST(MockElementNodeToUINode, MasksSecureValuesAndKeepsEmptyOnes) {
    struct Case {
        std::string_view name;
        MockElementNode node;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"secure flag",
         {.id = "a", .role = "AXTextField", .value = "s3cret", .isSecure = true},
         "[PROTECTED_SECURE_FIELD]"},
        {"secure subrole only",
         {.id = "b", .role = "AXTextField", .subrole = "AXSecureTextField", .value = "s3cret"},
         "[PROTECTED_SECURE_FIELD]"},
        {"secure without a value",
         {.id = "c", .role = "AXTextField", .isSecure = true},
         "[PROTECTED_SECURE_FIELD]"},
        {"other subrole", {.id = "d", .role = "AXTextField", .subrole = "AXSearchField", .value = "q"}, "q"},
        {"empty value stays empty", {.id = "e", .role = "AXTextField", .value = ""}, std::string()},
        {"absent value stays absent", {.id = "f", .role = "AXButton"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.node.toUINode("@s1:e1", true).value, c.want);
    }
}

TEST(MockElementNodeToUINode, CopiesFieldsAndLeavesChildrenEmpty) {
    const auto apps = MockDefaultWorld::buildApps();
    const auto& toolbar = *apps[0]->windows[0]->rootElement->children[0];
    const auto& save = *toolbar.children[0];

    const UIElementNode node = save.toUINode("@s9:e42", true);
    EXPECT_EQ(node.refId, "@s9:e42");
    EXPECT_EQ(node.identifier, "btn_save") << "the identifier is the element id, not the reference";
    EXPECT_EQ(node.role, "AXButton");
    EXPECT_EQ(node.title, "Save");
    EXPECT_EQ(node.bounds, (WindowBounds{10, 10, 80, 30}));
    EXPECT_TRUE(node.isEnabled);
    EXPECT_EQ(node.actions, std::vector<std::string>{"AXPress"});
    EXPECT_TRUE(toolbar.toUINode("r", true).children.empty());

    EXPECT_EQ(save.toUINode("@s9:e42", false).bounds, std::nullopt);
}

TEST(MockWindowToWindowInfo, TakesAppFromArgumentsAndIsAlwaysAccessible) {
    const auto apps = MockDefaultWorld::buildApps();
    const WindowInfo info = apps[1]->windows[0]->toWindowInfo("SomeName", 77);
    EXPECT_EQ(info, (WindowInfo{.id = "win-1002-1",
                                .title = "MockTerminal \u2014 zsh",
                                .appName = "SomeName",
                                .pid = 77,
                                .bounds = {100, 100, 800, 600},
                                .isFocused = false,
                                .isAccessible = true}));
}

TEST(MockAppConversions, CopyTheListingAndResolutionFields) {
    const auto apps = MockDefaultWorld::buildApps();
    apps[2]->isHidden = true;
    apps[2]->bundleId.reset();
    EXPECT_EQ(apps[2]->toAppInfo(), (AppInfo{.pid = 1003,
                                             .name = "MockSettings",
                                             .bundleId = std::nullopt,
                                             .isActive = true,
                                             .isHidden = true}));
    EXPECT_EQ(apps[0]->toResolvedApp(), (ResolvedApp{.pid = 1001,
                                                     .name = "MockEditor",
                                                     .bundleId = "com.orvanto.mock.editor",
                                                     .processStartTime = 1730000000.0,
                                                     .isActive = true,
                                                     .isHidden = false}));
}

TEST(RecordedActionEquality, AbsentDiffersFromEmpty) {
    const RecordedAction absent{.action = "set-value", .refId = "@s1:e5", .payload = std::nullopt};
    const RecordedAction empty{.action = "set-value", .refId = "@s1:e5", .payload = ""};
    EXPECT_NE(absent, empty);
    EXPECT_EQ(empty, (RecordedAction{.action = "set-value", .refId = "@s1:e5", .payload = ""}));
    EXPECT_NE((RecordedAction{.action = "press", .refId = std::nullopt, .payload = "s"}),
              (RecordedAction{.action = "press", .refId = "", .payload = "s"}));
}

}  // namespace
}  // namespace kestrane
