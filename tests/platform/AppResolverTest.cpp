// The resolver over a scripted workspace: which applications are listed,
// which one a query names, which windows are shown and how they are titled.

#include <gtest/gtest.h>

#include "FakeBackends.h"
#include "core/DriverError.h"
#include "platform/AppResolver.h"

namespace kestrane::platform {
namespace {

using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeWorkspace;

WindowFacts window(int64_t number, int32_t pid, std::string owner, std::string name, double width = 300,
                   double height = 200) {
    return WindowFacts{.number = number,
                       .layer = 0,
                       .ownerPid = pid,
                       .ownerName = std::move(owner),
                       .name = std::move(name),
                       .bounds = WindowBounds{10, 20, width, height}};
}

RunningAppFacts facts(int32_t pid, std::optional<std::string> name, std::optional<std::string> bundle = {}) {
    RunningAppFacts f;
    f.processIdentifier = pid;
    f.localizedName = std::move(name);
    f.bundleIdentifier = std::move(bundle);
    f.activationPolicy = RunningAppFacts::ActivationPolicy::regular;
    return f;
}

TEST(AppResolverTest, ListsRegisteredAppsAndWindowOwnersSortedByName) {
    FakeWorkspace workspace;
    FakeAccessibility accessibility;
    workspace.addApp(10, "gamma");
    workspace.addApp(11, "Beta");
    workspace.addApp(12, "alpha");
    workspace.addApp(13, "");                      // no name: not listed
    workspace.addApp(14, "daemon", false);         // prohibited, no window: not listed
    workspace.addApp(15, "painter", false);        // prohibited with a normal window: listed
    workspace.addApp(16, "tooltip-owner", false);  // prohibited, only a layer-1 window
    workspace.addApp(17, "Chart");
    workspace.addApp(18, "chart");
    workspace.processes[19] = facts(19, "zombie");
    workspace.processes[19].isTerminated = true;
    workspace.registrations.push_back(19);
    workspace.registrations.push_back(99);  // registered, but the process is gone
    WindowFacts hidden = window(1, 15, "painter", "Canvas");
    WindowFacts popup = window(2, 16, "tooltip-owner", "tip");
    popup.layer = 3;
    WindowFacts untyped = window(3, 15, "painter", "x");
    untyped.layer.reset();  // a missing layer counts as normal
    workspace.windows = std::vector<WindowFacts>{hidden, popup, untyped};
    AppResolver resolver(workspace, accessibility);

    std::vector<std::string> names;
    for (const AppInfo& app : resolver.listApplications()) names.push_back(app.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Chart", "chart", "gamma", "painter"}));
}

TEST(AppResolverTest, ResolveTable) {
    const std::vector<RunningAppFacts> apps = {
        facts(1, "Chart", "com.example.chart"),   facts(2, "Chart Studio", "com.example.studio"),
        facts(3, "Editor", "com.example.editor"), facts(4, "Editor Two", "com.example.editor"),
        facts(5, "", "com.example.nameless"),     facts(6, std::nullopt),
    };
    struct Case {
        const char* name;
        AppQuery query;
        int32_t wantPid = 0;
        DriverError::Kind error = DriverError::Kind::internalError;  // unused when wantPid
        std::vector<int32_t> candidates = {};
    };
    const Case cases[] = {
        {.name = "exact beats partial", .query = AppQuery::byName("Chart"), .wantPid = 1},
        {.name = "exact in another case beats partial", .query = AppQuery::byName("cHART"), .wantPid = 1},
        {.name = "exact in another case with a bundle id",
         .query = AppQuery{"chart studio", std::nullopt, "com.example.studio"},
         .wantPid = 2},
        {.name = "partial, any case", .query = AppQuery::byName("studio"), .wantPid = 2},
        {.name = "trimmed name", .query = AppQuery::byName("  Chart\t"), .wantPid = 1},
        {.name = "ambiguous partial",
         .query = AppQuery::byName("edit"),
         .error = DriverError::Kind::ambiguousApplicationName,
         .candidates = {3, 4}},
        {.name = "nothing",
         .query = AppQuery::byName("Browser"),
         .error = DriverError::Kind::applicationNotFound},
        {.name = "blank name",
         .query = AppQuery::byName("  "),
         .error = DriverError::Kind::applicationNotFound},
        {.name = "pid", .query = AppQuery::byPid(5), .wantPid = 5},
        {.name = "pid 0", .query = AppQuery::byPid(0), .error = DriverError::Kind::applicationNotFound},
        {.name = "pid with partial name",
         .query = AppQuery{"Cha", 1, std::nullopt},
         .error = DriverError::Kind::applicationNotFound},
        {.name = "pid with equal name", .query = AppQuery{"Chart", 1, std::nullopt}, .wantPid = 1},
        {.name = "pid with equal name in another case", .query = AppQuery{"CHART", 1, std::nullopt}, .wantPid = 1},
        {.name = "pid with other bundle",
         .query = AppQuery{std::nullopt, 1, "com.example.studio"},
         .error = DriverError::Kind::applicationNotFound},
        {.name = "bundle any case", .query = AppQuery::byBundleId("COM.example.chart"), .wantPid = 1},
        {.name = "bundle shared even with a name",
         .query = AppQuery{"Editor", std::nullopt, "com.example.editor"},
         .error = DriverError::Kind::ambiguousApplicationName,
         .candidates = {3, 4}},
        {.name = "bundle with spaces",
         .query = AppQuery::byBundleId(" com.example.chart "),
         .error = DriverError::Kind::applicationNotFound},
        {.name = "bundle of a nameless app",
         .query = AppQuery::byBundleId("com.example.nameless"),
         .wantPid = 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const RunningAppFacts found = AppResolver::resolve(c.query, apps);
            EXPECT_EQ(found.processIdentifier, c.wantPid);
        } catch (const DriverError& error) {
            EXPECT_EQ(c.wantPid, 0) << error.what();
            EXPECT_EQ(error.kind, c.error);
            EXPECT_EQ(error.query, c.query);
            std::vector<int32_t> pids;
            for (const AppInfo& candidate : error.candidates) pids.push_back(candidate.pid);
            EXPECT_EQ(pids, c.candidates);
        }
    }
}

TEST(AppResolverTest, ResolveApplicationCarriesTheStartTime) {
    FakeWorkspace workspace;
    FakeAccessibility accessibility;
    workspace.addApp(40, "Editor", true, 1'700'000'000.25);
    workspace.addApp(41, "Viewer");
    workspace.processes[41].launchDate = 1'600'000'000;
    AppResolver resolver(workspace, accessibility);
    EXPECT_EQ(resolver.resolveApplication(AppQuery::byName("Editor")).processStartTime, 1'700'000'000.25);
    EXPECT_EQ(resolver.resolveApplication(AppQuery::byName("Viewer")).processStartTime, 1'600'000'000);
    EXPECT_EQ(resolver.getProcessStartTime(12345), 0);
}

TEST(AppResolverTest, LivenessCountsPermissionDeniedAsAliveAndZombiesAsDead) {
    FakeWorkspace workspace;
    FakeAccessibility accessibility;
    workspace.addApp(50, "Live");
    workspace.permissionDenied.insert(51);  // someone else's process
    workspace.addApp(52, "Zombie");
    workspace.processes[52].isTerminated = true;
    AppResolver resolver(workspace, accessibility);
    EXPECT_TRUE(resolver.isProcessAlive(50));
    EXPECT_TRUE(resolver.isProcessAlive(51));
    EXPECT_FALSE(resolver.isProcessAlive(52));
    EXPECT_FALSE(resolver.isProcessAlive(53));
    EXPECT_FALSE(resolver.isProcessAlive(0));
    EXPECT_FALSE(resolver.isProcessAlive(-1));
}

TEST(AppResolverTest, WindowFilters) {
    FakeWorkspace workspace;
    FakeAccessibility accessibility;
    workspace.addApp(60, "Editor");
    WindowFacts noLayer = window(5, 60, "Editor", "no layer");
    noLayer.layer.reset();
    WindowFacts otherLayer = window(6, 60, "Editor", "other layer");
    otherLayer.layer = 1;
    WindowFacts noOwner = window(7, 60, "Editor", "no owner name");
    noOwner.ownerName.reset();
    WindowFacts noBounds = window(8, 60, "Editor", "no bounds");
    noBounds.bounds.reset();
    WindowFacts noNumber = window(9, 60, "Editor", "no number");
    noNumber.number.reset();
    WindowFacts noPid = window(10, 60, "Editor", "no owner pid");
    noPid.ownerPid.reset();
    workspace.windows = std::vector<WindowFacts>{
        window(1, 60, "Editor", "nine wide", 9, 100),
        window(2, 60, "Editor", "ten wide", 10, 10),
        window(3, 60, "Editor", "nine high", 100, 9),
        noLayer,
        otherLayer,
        noOwner,
        noBounds,
        noNumber,
        noPid,
    };
    AppResolver resolver(workspace, accessibility);
    const std::vector<WindowInfo> windows = resolver.listWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].id, "w-2");
    EXPECT_EQ(windows[0].title, "ten wide");
    EXPECT_EQ(windows[0].bounds, (WindowBounds{10, 20, 10, 10}));
    EXPECT_FALSE(windows[0].isFocused);
    EXPECT_FALSE(windows[0].isAccessible);  // no accessibility registration for pid 60

    workspace.windows = std::nullopt;
    EXPECT_TRUE(resolver.listWindows().empty());
}

// Two windows of one application, only the first titled: the untitled one
// must not borrow the first one's title.
TEST(AppResolverTest, AnUntitledWindowTakesItsOwnAccessibleTitleOrTheOwnerName) {
    FakeWorkspace workspace;
    FakeAccessibility accessibility;
    workspace.addApp(70, "Editor");
    auto application = FakeElement::make("app", "AXApplication");
    auto first =
        application->add(FakeElement::make("first", "AXWindow", {{"AXTitle", std::string("Report")}}));
    auto second = application->add(FakeElement::make("second", "AXWindow"));
    auto third =
        application->add(FakeElement::make("third", "AXWindow", {{"AXTitle", std::string("Palette")}}));
    first->windowNumber = 100;
    second->windowNumber = 200;
    third->windowNumber = 300;
    accessibility.applications[70] = application;
    workspace.windows = std::vector<WindowFacts>{window(100, 70, "Editor", ""), window(200, 70, "Editor", ""),
                                                 window(300, 70, "Editor", ""), window(400, 71, "Other", "")};
    AppResolver resolver(workspace, accessibility);
    const std::vector<WindowInfo> windows = resolver.listWindows();
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[0].title, "Report");
    EXPECT_EQ(windows[1].title, "Editor");
    EXPECT_EQ(windows[2].title, "Palette");
    EXPECT_TRUE(windows[0].isAccessible);
    EXPECT_EQ(windows[3].title, "Other");  // no accessibility: the owner name
    EXPECT_FALSE(windows[3].isAccessible);
}

}  // namespace
}  // namespace kestrane::platform
