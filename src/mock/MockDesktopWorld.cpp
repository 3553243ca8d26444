#include "mock/MockDesktopWorld.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace kestrane {

MockElementRef MockElementNode::make(MockElementNode fields) {
    return std::make_shared<MockElementNode>(std::move(fields));
}

std::optional<std::string> MockElementNode::computeTitleHash() const {
    if (!title) return std::nullopt;
    return djb2TitleHash(*title);
}

bool MockElementNode::isMasked() const {
    return isSecure || subrole == "AXSecureTextField";
}

UIElementNode MockElementNode::toUINode(const std::string& refId, bool includeBounds) const {
    UIElementNode node;
    node.refId = refId;
    node.role = role;
    node.subrole = subrole;
    node.title = title;
    node.value = isMasked() ? std::optional<std::string>("[PROTECTED_SECURE_FIELD]") : value;
    node.desc = desc;
    node.identifier = id;
    if (includeBounds) node.bounds = bounds;
    node.isEnabled = isEnabled;
    node.isFocused = isFocused;
    node.actions = actions;
    return node;
}

std::shared_ptr<MockWindow> MockWindow::make(MockWindow fields) {
    return std::make_shared<MockWindow>(std::move(fields));
}

WindowInfo MockWindow::toWindowInfo(const std::string& appName, int32_t pid) const {
    return WindowInfo{
        .id = id,
        .title = title,
        .appName = appName,
        .pid = pid,
        .bounds = bounds,
        .isFocused = isFocused,
        .isAccessible = true,
    };
}

std::shared_ptr<MockApp> MockApp::make(MockApp fields) {
    return std::make_shared<MockApp>(std::move(fields));
}

AppInfo MockApp::toAppInfo() const {
    return AppInfo{
        .pid = pid, .name = name, .bundleId = bundleId, .isActive = isActive, .isHidden = isHidden};
}

ResolvedApp MockApp::toResolvedApp() const {
    return ResolvedApp{
        .pid = pid,
        .name = name,
        .bundleId = bundleId,
        .processStartTime = processStartTime,
        .isActive = isActive,
        .isHidden = isHidden,
    };
}

namespace MockDefaultWorld {

namespace {

const std::vector<std::string> kPress = {"AXPress"};

MockAppRef buildEditor() {
    const std::string title = "MockEditor \u2014 Untitled.txt";
    const WindowBounds frame{0, 0, 1024, 768};
    auto save = MockElementNode::make({.id = "btn_save",
                                       .role = "AXButton",
                                       .title = "Save",
                                       .bounds = {10, 10, 80, 30},
                                       .actions = kPress});
    auto submit = MockElementNode::make({.id = "btn_submit",
                                         .role = "AXButton",
                                         .title = "Submit",
                                         .bounds = {100, 10, 80, 30},
                                         .actions = kPress});
    auto toolbar = MockElementNode::make({.id = "toolbar_main",
                                          .role = "AXToolbar",
                                          .title = "Toolbar",
                                          .bounds = {0, 0, 1024, 50},
                                          .children = {save, submit}});
    auto editor = MockElementNode::make({.id = "text_editor",
                                         .role = "AXTextField",
                                         .title = "Document Area",
                                         .value = "Hello, Orvanto!",
                                         .bounds = {10, 60, 1000, 500}});
    auto password = MockElementNode::make({.id = "field_password",
                                           .role = "AXTextField",
                                           .subrole = "AXSecureTextField",
                                           .title = "Password",
                                           .value = "mock_field_value_only",
                                           .bounds = {10, 580, 300, 30},
                                           .isSecure = true});
    auto root = MockElementNode::make({.id = "editor_window_root",
                                       .role = "AXWindow",
                                       .title = title,
                                       .bounds = frame,
                                       .children = {toolbar, editor, password}});
    return MockApp::make({
        .pid = 1001,
        .name = "MockEditor",
        .bundleId = "com.orvanto.mock.editor",
        .processStartTime = 1730000000.0,
        .isActive = true,
        .isHidden = false,
        .windows = {MockWindow::make(
            {.id = "win_1", .title = title, .bounds = frame, .isFocused = true, .rootElement = root})},
    });
}

MockAppRef buildTerminal() {
    const WindowBounds frame{100, 100, 800, 600};
    auto prompt = MockElementNode::make({.id = "lbl_prompt",
                                         .role = "AXStaticText",
                                         .title = "user@" + std::string(terminalHostName) + " ~ % ",
                                         .bounds = {110, 110, 200, 20}});
    auto input = MockElementNode::make({.id = "term_input",
                                        .role = "AXTextField",
                                        .title = "Command Input",
                                        .value = std::string(),
                                        .bounds = {110, 135, 680, 30},
                                        .actions = kPress});
    auto root = MockElementNode::make({.id = "term_group",
                                       .role = "AXGroup",
                                       .title = "TerminalView",
                                       .bounds = frame,
                                       .children = {prompt, input}});
    return MockApp::make({
        .pid = 1002,
        .name = "MockTerminal",
        .bundleId = "com.orvanto.mock.terminal",
        .processStartTime = 1730000050.0,
        .isActive = true,
        .isHidden = false,
        .windows = {MockWindow::make({.id = "win-1002-1",
                                      .title = "MockTerminal \u2014 zsh",
                                      .bounds = frame,
                                      .isFocused = false,
                                      .rootElement = root})},
    });
}

MockAppRef buildSettings() {
    const std::string title = "MockSettings \u2014 Preferences";
    const WindowBounds frame{200, 200, 600, 450};
    auto username = MockElementNode::make({.id = "field_username",
                                           .role = "AXTextField",
                                           .title = "Username",
                                           .value = "admin",
                                           .bounds = {210, 220, 250, 30}});
    auto root = MockElementNode::make(
        {.id = "settings_root", .role = "AXWindow", .title = title, .bounds = frame, .children = {username}});
    return MockApp::make({
        .pid = 1003,
        .name = "MockSettings",
        .bundleId = "com.orvanto.mock.settings",
        .processStartTime = 1730000100.0,
        .isActive = true,
        .isHidden = false,
        .windows = {MockWindow::make(
            {.id = "win-1003-1", .title = title, .bounds = frame, .isFocused = false, .rootElement = root})},
    });
}

}  // namespace

std::vector<MockAppRef> buildApps() {
    return {buildEditor(), buildTerminal(), buildSettings()};
}

}  // namespace MockDefaultWorld

}  // namespace kestrane
