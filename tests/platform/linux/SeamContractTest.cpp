// One set of tests over the platform seam, run against the scriptable fakes
// and against the AT-SPI2/X11 back end with the GTK test application, so
// the fakes the driver's logic is tested on cannot drift from the real thing.
// The real row runs only on the private Xvfb desktop of its CTest entry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "../FakeBackends.h"
#include "platform/linux/AtspiBackend.h"
#include "platform/linux/LinuxDesktopDriver.h"
#include "support/Environment.h"
#include "support/Text.h"
#include "support/Time.h"

namespace kestrane::platform {
namespace {

using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeRef;
using testing::FakeWorkspace;

constexpr int32_t kMissingPid = 999'999'9;
constexpr const char* kAppName = "desktop_test_app";

struct SeamUnderTest {
    AccessibilityBackend& accessibility;
    WorkspaceBackend& workspace;
    int32_t pid;
};

// The GTK test application as the fakes model it.
struct FakeSeam {
    FakeAccessibility accessibility;
    FakeWorkspace workspace;
    static constexpr int32_t pid = 5000;

    // `modal`: the second window is a modal "Confirm", made second but in
    // front, so the window list starts with it.
    explicit FakeSeam(bool modal) {
        workspace.addApp(pid, kAppName, true, 1'700'000'000);
        auto app = FakeElement::make("app", "AXApplication", {{"AXTitle", std::string(kAppName)}});
        auto main =
            app->add(FakeElement::make("main", "AXWindow", {{"AXTitle", std::string("Kestrane Test App")}}));
        auto second = app->add(FakeElement::make("second", "AXWindow"));
        main->windowNumber = 101;
        second->windowNumber = 102;
        main->attributes["AXPosition"] = AXPoint{0, 0};
        main->attributes["AXSize"] = AXSize{200, 100};
        second->attributes["AXPosition"] = AXPoint{400, 0};
        second->attributes["AXSize"] = AXSize{200, 100};
        main->attributes["AXModal"] = false;
        second->attributes["AXModal"] = modal;
        if (modal) {
            second->attributes["AXTitle"] = std::string("Confirm");
            app->attributes["AXWindows"] = std::vector<ElementRef>{second, main};
        }
        auto box = main->add(FakeElement::make("box", "AXGroup"));
        auto button =
            box->add(FakeElement::make("button", "AXButton", {{"AXTitle", std::string("Increment")}}));
        button->actions = {"AXPress"};
        box->add(
            FakeElement::make("label", "AXStaticText",
                              {{"AXTitle", std::string("Count: 0")}, {"AXValue", std::string("Count: 0")}}));
        auto notes = box->add(FakeElement::make(
            "notes", "AXTextField", {{"AXTitle", std::string("Notes")}, {"AXValue", std::string()}}));
        notes->actions = {"AXConfirm"};
        for (const FakeRef& shown : {main, second, box, button, notes}) shown->attributes["AXShowing"] = true;
        box->add(FakeElement::make("hidden", "AXTextField",
                                   {{"AXTitle", std::string("Hidden")}, {"AXShowing", false}}));
        box->add(FakeElement::make(
            "secret", "AXTextField",
            {{"AXTitle", std::string("Secret")}, {"AXSubrole", std::string("AXSecureTextField")}}));
        accessibility.applications[pid] = app;
        const auto window = [](int64_t number, std::string name, double x) {
            return WindowFacts{.number = number,
                               .layer = 0,
                               .ownerPid = pid,
                               .ownerName = std::string(kAppName),
                               .name = std::move(name),
                               .bounds = WindowBounds{x, 0, 200, 100}};
        };
        workspace.windows = std::vector<WindowFacts>{window(102, modal ? "Confirm" : "", 400),
                                                     window(101, "Kestrane Test App", 0)};
    }
};

// The real back end with a running test application.
struct LinuxSeam {
    std::shared_ptr<linux_host::LinuxDesktop> desktop;
    pid_t child = -1;
    int32_t pid = 0;
    int reports = -1;

    explicit LinuxSeam(std::vector<std::string> arguments = {}) {
        const char* binary = std::getenv("KESTRANE_DESKTOP_TEST_APP");
        if (binary == nullptr) return;
        std::vector<char*> argv{const_cast<char*>(binary)};
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables{"GDK_BACKEND=x11"};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("GDK_BACKEND=")) variables.emplace_back(*entry);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::dup2(report[1], STDOUT_FILENO);
            ::execve(binary, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(report[1]);
        // The application says "ready" once both windows are shown and the
        // second one's title is cleared; bounded wait.
        std::string said;
        for (int waited = 0; waited < 300 && said.find("ready") == std::string::npos; ++waited) {
            pollfd readable{report[0], POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<size_t>(n));
        }
        reports = report[0];  // kept open: the application reports later actions too
        pid = child;
        auto opened = linux_host::openLinuxDesktop(ProcessEnvironment::instance(), SystemClock::instance());
        if (auto* usable = std::get_if<std::shared_ptr<linux_host::LinuxDesktop>>(&opened)) desktop = *usable;
        if (!desktop) return;
        // Registration follows the first map: poll, bounded, until it is there.
        for (int attempt = 0; attempt < 150; ++attempt) {
            const auto pids = desktop->workspace.accessibilityRegistrations();
            const auto windows = desktop->workspace.windowList(true).value_or(std::vector<WindowFacts>{});
            size_t shown = 0;
            for (const WindowFacts& w : windows) shown += w.ownerPid == pid ? 1 : 0;
            if (std::find(pids.begin(), pids.end(), pid) != pids.end() && shown == 2) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ~LinuxSeam() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
        if (reports >= 0) ::close(reports);
    }
};

class SeamContractTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string_view(GetParam()) == "Fakes") {
            fake_ = std::make_unique<FakeSeam>(modalSecondWindow());
            seam_.emplace(SeamUnderTest{fake_->accessibility, fake_->workspace, FakeSeam::pid});
            return;
        }
        const char* marker = std::getenv("KESTRANE_PRIVATE_DESKTOP");
        if (marker == nullptr || std::string_view(marker) != "1") {
            GTEST_SKIP() << "needs the private Xvfb desktop of the platform_linux_desktop CTest entry";
        }
        real_ = std::make_unique<LinuxSeam>(modalSecondWindow() ? std::vector<std::string>{"--modal"}
                                                                : std::vector<std::string>{});
        ASSERT_NE(real_->desktop, nullptr) << "the private desktop is not usable";
        seam_.emplace(SeamUnderTest{real_->desktop->accessibility, real_->desktop->workspace, real_->pid});
    }

    SeamUnderTest& seam() { return *seam_; }
    [[nodiscard]] virtual bool modalSecondWindow() const { return false; }

    std::optional<std::string> text(const ElementRef& element, std::string_view attribute) {
        AttributeRead read = seam().accessibility.copyAttribute(element, attribute);
        if (!read.value) return std::nullopt;
        if (const auto* value = std::get_if<std::string>(&*read.value)) return *value;
        return std::nullopt;
    }
    std::vector<ElementRef> list(const ElementRef& element, std::string_view attribute) {
        AttributeRead read = seam().accessibility.copyAttribute(element, attribute);
        if (!read.value) return {};
        if (const auto* value = std::get_if<std::vector<ElementRef>>(&*read.value)) return *value;
        return {};
    }
    // Depth first under `root`, the first element with this role and title.
    ElementRef find(const ElementRef& root, const std::string& role, const std::string& title) {
        if (text(root, "AXRole") == role && text(root, "AXTitle") == title) return root;
        for (const ElementRef& child : list(root, "AXChildren")) {
            if (ElementRef found = find(child, role, title)) return found;
        }
        return nullptr;
    }

  private:
    std::unique_ptr<FakeSeam> fake_;
    std::unique_ptr<LinuxSeam> real_;
    std::optional<SeamUnderTest> seam_;
};

TEST_P(SeamContractTest, TheApplicationIsRegisteredAlive) {
    WorkspaceBackend& workspace = seam().workspace;
    const auto pids = workspace.accessibilityRegistrations();
    EXPECT_NE(std::find(pids.begin(), pids.end(), seam().pid), pids.end());
    const auto facts = workspace.application(seam().pid);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->localizedName, kAppName);
    EXPECT_EQ(facts->activationPolicy, RunningAppFacts::ActivationPolicy::regular);
    EXPECT_FALSE(facts->isTerminated);
    EXPECT_EQ(facts->bundleIdentifier, std::nullopt);
    EXPECT_EQ(workspace.signalZero(seam().pid), 0);
    EXPECT_GT(workspace.processStartTime(seam().pid), 0);

    EXPECT_EQ(workspace.application(kMissingPid), std::nullopt);
    EXPECT_EQ(workspace.signalZero(kMissingPid), ESRCH);
    EXPECT_EQ(workspace.processStartTime(kMissingPid), 0);
    EXPECT_FALSE(
        seam()
            .accessibility.copyAttribute(seam().accessibility.applicationElement(kMissingPid), "AXRole")
            .value.has_value());
}

TEST_P(SeamContractTest, WindowsMatchTheirListedNumbers) {
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    EXPECT_EQ(text(app, "AXRole"), "AXApplication");
    const std::vector<ElementRef> windows = list(app, "AXWindows");
    ASSERT_EQ(windows.size(), 2u);

    std::map<int64_t, WindowFacts> listed;
    for (const WindowFacts& window : seam().workspace.windowList(true).value_or(std::vector<WindowFacts>{})) {
        if (window.ownerPid == seam().pid && window.number) listed[*window.number] = window;
    }
    ASSERT_EQ(listed.size(), 2u);
    std::set<uint32_t> numbers;
    for (const ElementRef& window : windows) {
        EXPECT_EQ(text(window, "AXRole"), "AXWindow");
        const auto number = accessibility.windowNumber(window);
        ASSERT_TRUE(number.has_value());
        numbers.insert(*number);
        ASSERT_EQ(listed.count(*number), 1u);
        const WindowFacts& entry = listed[*number];
        EXPECT_EQ(entry.layer, 0);
        EXPECT_EQ(entry.ownerName, kAppName);
        EXPECT_EQ(entry.name, text(window, "AXTitle").value_or(""));
    }
    EXPECT_EQ(numbers.size(), 2u);
}

TEST_P(SeamContractTest, ActionsAndValueWrites) {
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    EXPECT_EQ(text(find(app, "AXStaticText", "Count: 0"), "AXValue"), "Count: 0");
    const ElementRef button = find(app, "AXButton", "Increment");
    ASSERT_NE(button, nullptr);
    const auto actions = accessibility.actionNames(button);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(actions));
    EXPECT_EQ(std::get<std::vector<std::string>>(actions), (std::vector<std::string>{"AXPress"}));
    EXPECT_EQ(accessibility.performAction(button, "AXPress"), AXResult::success);
    EXPECT_EQ(accessibility.performAction(button, "AXNothing"), AXResult::actionUnsupported);

    const ElementRef notes = find(app, "AXTextField", "Notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(accessibility.setAttribute(notes, "AXValue", std::string("from the seam")), AXResult::success);
    EXPECT_EQ(text(notes, "AXValue"), "from the seam");
    EXPECT_EQ(accessibility.setAttribute(app, "AXEnhancedUserInterface", true),
              AXResult::attributeUnsupported);

    const ElementRef secret = find(app, "AXTextField", "Secret");
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(text(secret, "AXSubrole"), "AXSecureTextField");
}

TEST_P(SeamContractTest, ChildrenOneByOneAndFramesInOneRead) {
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    const auto count = accessibility.childCount(app);
    ASSERT_TRUE(std::holds_alternative<int64_t>(count));
    EXPECT_EQ(std::get<int64_t>(count), 2);
    const auto first = accessibility.childAt(app, 0);
    ASSERT_TRUE(std::holds_alternative<ElementRef>(first));
    const ElementRef window = std::get<ElementRef>(first);
    EXPECT_EQ(text(window, "AXRole"), "AXWindow");
    EXPECT_TRUE(std::holds_alternative<int>(accessibility.childAt(app, 2)));

    // The frame is where the desktop lists the window.
    const AccessibilityBackend::FrameRead frame = accessibility.frame(window);
    EXPECT_EQ(frame.error, AXResult::success);
    ASSERT_TRUE(frame.position.has_value());
    ASSERT_TRUE(frame.size.has_value());
    const auto number = accessibility.windowNumber(window);
    ASSERT_TRUE(number.has_value());
    bool listed = false;
    for (const WindowFacts& entry : seam().workspace.windowList(true).value_or(std::vector<WindowFacts>{})) {
        if (entry.number != *number) continue;
        listed = true;
        ASSERT_TRUE(entry.bounds.has_value());
        EXPECT_EQ(frame.position->x, entry.bounds->x);
        EXPECT_EQ(frame.position->y, entry.bounds->y);
        EXPECT_EQ(frame.size->width, entry.bounds->width);
        EXPECT_EQ(frame.size->height, entry.bounds->height);
    }
    EXPECT_TRUE(listed);
}

TEST_P(SeamContractTest, AWidgetThatWasNeverShownSaysSo) {
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    const auto showing = [&](const ElementRef& element) -> std::optional<bool> {
        const AttributeRead read = accessibility.copyAttribute(element, "AXShowing");
        if (!read.value || !std::holds_alternative<bool>(*read.value)) return std::nullopt;
        return std::get<bool>(*read.value);
    };
    EXPECT_EQ(showing(find(app, "AXTextField", "Hidden")), false);
    EXPECT_EQ(showing(find(app, "AXTextField", "Notes")), true);
    EXPECT_EQ(showing(list(app, "AXWindows").at(0)), true);
    EXPECT_EQ(showing(app), std::nullopt) << "the application node has no such state";
}

// "AXParent" climbs from a control through its containers to its window and
// the application, where it stops: the way a control greyed through its
// container is told.
TEST_P(SeamContractTest, ParentsLeadUpToTheWindowAndTheApplication) {
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    const auto parent = [&](const ElementRef& element) -> ElementRef {
        const AttributeRead read = accessibility.copyAttribute(element, "AXParent");
        const ElementRef* up = read.value ? std::get_if<ElementRef>(&*read.value) : nullptr;
        return up ? *up : nullptr;
    };
    std::vector<std::string> roles;
    ElementRef last;
    for (ElementRef at = find(app, "AXButton", "Increment"); at && roles.size() < 20; at = parent(at)) {
        roles.push_back(text(at, "AXRole").value_or("?"));
        last = at;
    }
    ASSERT_GE(roles.size(), 3u);
    EXPECT_EQ(roles.front(), "AXButton");
    EXPECT_EQ(roles.back(), "AXApplication");
    EXPECT_EQ(roles[roles.size() - 2], "AXWindow");
    EXPECT_EQ(std::count(roles.begin(), roles.end(), "AXWindow"), 1);
    EXPECT_EQ(text(last, "AXTitle"), kAppName);
    EXPECT_EQ(parent(app), nullptr) << "the application is the top";
}

// A focus request is read back from the element itself, as the typing path
// does before its first key: the answer follows each move, also for an
// element whose states were read a moment before.
TEST_P(SeamContractTest, TheFocusReadsBackWhereItWent) {
    if (std::string_view(GetParam()) == "Fakes") GTEST_SKIP() << "the fakes keep no keyboard focus";
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    const ElementRef notes = find(app, "AXTextField", "Notes");
    const ElementRef secret = find(app, "AXTextField", "Secret");
    ASSERT_NE(notes, nullptr);
    ASSERT_NE(secret, nullptr);
    const auto focused = [&](const ElementRef& element) {
        const AttributeRead read = accessibility.copyAttribute(element, "AXFocused");
        return read.value && std::holds_alternative<bool>(*read.value) && std::get<bool>(*read.value);
    };
    for (const auto& [target, other] : {std::pair{notes, secret}, std::pair{secret, notes}, std::pair{notes, secret}}) {
        (void)focused(target);  // a read just before the move
        ASSERT_EQ(accessibility.setAttribute(target, "AXFocused", true), AXResult::success);
        // The state arrives with the application's event: bounded, and only
        // as long as the desktop is slow.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!focused(target) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(focused(target));
        EXPECT_FALSE(focused(other));
    }
}

// The application with its second window made a modal dialog over the first.
class ModalSeamContractTest : public SeamContractTest {
  protected:
    [[nodiscard]] bool modalSecondWindow() const override { return true; }
};

// The window list runs front to back whatever order the windows were made
// in: the modal made second comes first, which is what the modal guard reads.
TEST_P(ModalSeamContractTest, TheModalMadeSecondIsListedFirst) {
    AccessibilityBackend& accessibility = seam().accessibility;
    const ElementRef app = accessibility.applicationElement(seam().pid);
    const std::vector<ElementRef> windows = list(app, "AXWindows");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(text(windows[0], "AXTitle"), "Confirm");
    EXPECT_EQ(text(windows[1], "AXTitle"), "Kestrane Test App");
    const auto modal = [&](const ElementRef& window) {
        const AttributeRead read = accessibility.copyAttribute(window, "AXModal");
        return read.value && std::holds_alternative<bool>(*read.value) && std::get<bool>(*read.value);
    };
    EXPECT_TRUE(modal(windows[0]));
    EXPECT_FALSE(modal(windows[1]));
}

INSTANTIATE_TEST_SUITE_P(Backends, ModalSeamContractTest, ::testing::Values("Fakes", "AtspiX11"),
                         [](const auto& info) { return std::string(info.param); });

std::optional<std::string> textOf(AccessibilityBackend& accessibility, const ElementRef& element,
                                  std::string_view attribute) {
    AttributeRead read = accessibility.copyAttribute(element, attribute);
    if (!read.value) return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&*read.value)) return *value;
    return std::nullopt;
}

ElementRef findElement(AccessibilityBackend& accessibility, const ElementRef& root, const std::string& role,
                       const std::string& title) {
    if (textOf(accessibility, root, "AXRole") == role && textOf(accessibility, root, "AXTitle") == title)
        return root;
    AttributeRead children = accessibility.copyAttribute(root, "AXChildren");
    if (!children.value) return nullptr;
    if (const auto* list = std::get_if<std::vector<ElementRef>>(&*children.value)) {
        for (const ElementRef& child : *list) {
            if (ElementRef found = findElement(accessibility, child, role, title)) return found;
        }
    }
    return nullptr;
}

// Polls `done` every 50 ms for at most `seconds`: a bound generous enough for
// a loaded machine, reached only when the test fails.
bool eventually(const std::function<bool()>& done, double seconds = 30) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// XTest keys on the private desktop: they reach the application only while
// it holds the input focus, Shift and rebound keys type what they should,
// and they never read as a person's input.
TEST(AtspiX11KeyboardTest, KeysReachOnlyTheFocusedApplicationAndAreNotAPersonsInput) {
    const char* marker = std::getenv("KESTRANE_PRIVATE_DESKTOP");
    if (marker == nullptr || std::string_view(marker) != "1") {
        GTEST_SKIP() << "needs the private Xvfb desktop of the platform_linux_desktop CTest entry";
    }
    LinuxSeam seam;
    ASSERT_NE(seam.desktop, nullptr);
    linux_host::LinuxDesktop& desktop = *seam.desktop;
    AccessibilityBackend& accessibility = desktop.accessibility;
    const ElementRef notes =
        findElement(accessibility, accessibility.applicationElement(seam.pid), "AXTextField", "Notes");
    ASSERT_NE(notes, nullptr);

    // Nothing has the focus yet (no window manager): nothing is posted.
    ASSERT_NE(desktop.workspace.frontmostPid(), seam.pid);
    EXPECT_EQ(desktop.input.postCodePoint(seam.pid, U'x'), InputPost::notFocused);

    ASSERT_TRUE(desktop.workspace.activate(seam.pid, activationOptionsForce));
    ASSERT_TRUE(eventually([&] { return desktop.workspace.frontmostPid() == seam.pid; }));
    EXPECT_TRUE(desktop.workspace.application(seam.pid)->isActive);

    ASSERT_EQ(accessibility.setAttribute(notes, "AXValue", std::string("hello ")), AXResult::success);
    ASSERT_EQ(accessibility.setAttribute(notes, "AXFocused", true), AXResult::success);
    // The focus moves when the application gets to it: keys sent before
    // that go to whatever held it.
    ASSERT_TRUE(eventually([&] {
        const AttributeRead focused = accessibility.copyAttribute(notes, "AXFocused");
        const bool* value = focused.value ? std::get_if<bool>(&*focused.value) : nullptr;
        return value != nullptr && *value;
    }));
    EXPECT_EQ(accessibility.moveCaretToEnd(notes), AXResult::success);
    const std::u32string typed = U"Grüße 日本 é!";
    for (const char32_t c : typed) {
        ASSERT_EQ(desktop.input.postCodePoint(seam.pid, c), InputPost::posted) << static_cast<uint32_t>(c);
    }
    const std::string want = "hello Grüße 日本 é!";
    EXPECT_TRUE(eventually([&] { return textOf(accessibility, notes, "AXValue") == want; }))
        << textOf(accessibility, notes, "AXValue").value_or("(none)");

    // Control held: select all, then one key replaces the whole text.
    EXPECT_EQ(desktop.input.postKey(seam.pid, 'a', InputModifier::control), InputPost::posted);
    EXPECT_EQ(desktop.input.postCodePoint(seam.pid, U'Z'), InputPost::posted);
    EXPECT_TRUE(eventually([&] { return textOf(accessibility, notes, "AXValue") == "Z"; }))
        << textOf(accessibility, notes, "AXValue").value_or("(none)");

    // Announced typing binds the missing keys in batches: more distinct ones
    // than one batch holds, repeats, and mapped keys between them.
    std::u32string batched;
    for (char32_t c = 0x4E00; c < 0x4E00 + 80; ++c) batched += c;
    batched += U"a一b丁";
    desktop.input.beginTyping(batched);
    for (const char32_t c : batched) {
        ASSERT_EQ(desktop.input.postCodePoint(seam.pid, c), InputPost::posted) << static_cast<uint32_t>(c);
    }
    desktop.input.endTyping();
    const std::string batchedText = "Z" + Text::fromScalars(batched);
    EXPECT_TRUE(eventually([&] { return textOf(accessibility, notes, "AXValue") == batchedText; }))
        << textOf(accessibility, notes, "AXValue").value_or("(none)");
    // The bindings are gone: a key typed alone is bound and unbound for itself.
    EXPECT_EQ(desktop.input.postCodePoint(seam.pid, U'語'), InputPost::posted);
    EXPECT_TRUE(eventually([&] { return textOf(accessibility, notes, "AXValue") == batchedText + "語"; }))
        << textOf(accessibility, notes, "AXValue").value_or("(none)");

    // The listener has had time to see every key above: none was a person's.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const PhysicalEvent type : {PhysicalEvent::keyDown, PhysicalEvent::leftMouseDown,
                                     PhysicalEvent::mouseMoved}) {
        EXPECT_EQ(desktop.input.secondsSinceLastPhysicalEvent(type), std::nullopt);
    }
}

TEST(X11KeysymTest, CodePointsBecomeTheirKeysyms) {
    struct Case {
        char32_t codePoint;
        uint32_t keysym;
    };
    constexpr Case kCases[] = {
        {U'a', 0x61},        {U'~', 0x7e},         {U'\u00e9', 0xe9},      {U'\u00a0', 0xa0},
        {U'\n', 0xff0d},     {U'\r', 0xff0d},      {U'\t', 0xff09},        {U'\b', 0xff08},
        {0x1b, 0xff1b},      {U'\u0301', 0x01000301}, {U'\u65e5', 0x010065e5}, {0x1F600, 0x0101F600},
        {0x7f, 0x0100007f},  {0x85, 0x01000085},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.codePoint));
        EXPECT_EQ(linux_host::keysymOfCodePoint(c.codePoint), c.keysym);
    }
}

// GTK 4 names an unlabelled widget after its class; such a name is no
// title (and so never makes a spin button a "pin" field). A label that only
// looks like one under another toolkit, or a real text, stays.
TEST(AtspiClassNamePlaceholderTest, OnlyGtk4ClassNamesAreLeftOut) {
    struct Case {
        std::string_view name;
        std::string_view toolkit;
        bool placeholder;
    };
    constexpr Case kCases[] = {
        {"GtkSpinButton", "GTK 4.8.3", true},
        {"GtkSwitch", "gtk 4.10.1", true},
        {"GtkEntry2", "GTK 4.8.3", true},
        {"GtkSpinButton", "GTK 3.24.38", false},
        {"GtkSpinButton", "Qt 5.15.8", false},
        {"GtkSpinButton", "", false},
        {"Gtk", "GTK 4.8.3", false},
        {"Gtkspin", "GTK 4.8.3", false},
        {"Gtk Spin Button", "GTK 4.8.3", false},
        {"GtkSpin-Button", "GTK 4.8.3", false},
        {"PIN code", "GTK 4.8.3", false},
        {"AdwActionRow", "GTK 4.8.3", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.toolkit));
        EXPECT_EQ(linux_host::AtspiBackend::isClassNamePlaceholder(c.name, c.toolkit), c.placeholder);
    }
}

// A fresh listener has seen nothing yet, and says for how long it has
// watched, on the clock it was given.
TEST(AtspiX11HumanInputTest, TheWatchIsAsOldAsTheListener) {
    const char* marker = std::getenv("KESTRANE_PRIVATE_DESKTOP");
    const char* display = std::getenv("DISPLAY");
    if (marker == nullptr || std::string_view(marker) != "1" || display == nullptr) {
        GTEST_SKIP() << "needs the private Xvfb desktop of the platform_linux_desktop CTest entry";
    }
    testing::FakeMonotonicClock clock;
    clock.step = 0;
    clock.now = 50;
    auto input = linux_host::X11HumanInput::start(display, clock);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->secondsWatched(), 0);
    clock.now = 50.25;
    EXPECT_EQ(input->secondsWatched(), 0.25);
    EXPECT_EQ(input->secondsSince(PhysicalEvent::keyDown), std::nullopt);
}

TEST(X11HumanInputTest, ButtonsMapToTheirEventKinds) {
    using linux_host::X11HumanInput;
    EXPECT_EQ(X11HumanInput::buttonEvent(1), PhysicalEvent::leftMouseDown);
    EXPECT_EQ(X11HumanInput::buttonEvent(2), PhysicalEvent::otherMouseDown);
    EXPECT_EQ(X11HumanInput::buttonEvent(3), PhysicalEvent::rightMouseDown);
    for (const int wheel : {4, 5, 6, 7}) EXPECT_EQ(X11HumanInput::buttonEvent(wheel), PhysicalEvent::scrollWheel);
    EXPECT_EQ(X11HumanInput::buttonEvent(8), PhysicalEvent::otherMouseDown);
}

INSTANTIATE_TEST_SUITE_P(Backends, SeamContractTest, ::testing::Values("Fakes", "AtspiX11"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kestrane::platform
