#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "GovernanceTestFiles.h"
#include "core/KestraneIdentity.h"
#include "governance/KillSwitchController.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using testing::TempDir;

class KillSwitchControllerTest : public ::testing::Test {
  protected:
    KillSwitchController controllerAt(const std::string& path) {
        return KillSwitchController(path, {}, env_);
    }

    TempDir dir_;
    MapEnvironment env_;
};

TEST_F(KillSwitchControllerTest, LocationComesFromArgumentThenEnvironmentThenRuntimeDirectory) {
    env_.set("TMPDIR", dir_.path());
    EXPECT_EQ(KillSwitchController(std::nullopt, {}, env_, 501).killFilePath(),
              dir_.path() + "/orvanto-kestrane-501/kill_switch");

    env_.set("ORVANTO_KILL_SWITCH_FILE", "");
    EXPECT_EQ(KillSwitchController(std::nullopt, {}, env_, 501).killFilePath(),
              dir_.path() + "/orvanto-kestrane-501/kill_switch");

    // Not trimmed; a relative value is taken against the current directory.
    env_.set("ORVANTO_KILL_SWITCH_FILE", "   ");
    EXPECT_EQ(KillSwitchController(std::nullopt, {}, env_, 501).killFilePath(), currentDirectory() + "/   ");

    env_.set("ORVANTO_KILL_SWITCH_FILE", dir_ / "env-kill");
    EXPECT_EQ(KillSwitchController(std::nullopt, {}, env_, 501).killFilePath(), dir_ / "env-kill");

    EXPECT_EQ(KillSwitchController(dir_ / "given", {}, env_, 501).killFilePath(), dir_ / "given");
}

TEST_F(KillSwitchControllerTest, AnythingAtTheKillPathEngages) {
    struct Case {
        std::string label;
        std::function<void(const std::string&)> plant;
    };
    const Case kCases[] = {
        {"empty file", [](const std::string& p) { testing::writeFile(p, ""); }},
        {"file with content", [](const std::string& p) { testing::writeFile(p, "stop now", 0644); }},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        {"link to a file",
         [this](const std::string& p) {
             testing::writeFile(dir_ / "real", "");
             ASSERT_EQ(::symlink((dir_ / "real").c_str(), p.c_str()), 0);
         }},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir_ / ("kill" + std::to_string(n++));
        KillSwitchController controller = controllerAt(path);
        EXPECT_FALSE(controller.isEngaged());
        EXPECT_EQ(controller.engagementReason(), std::nullopt);
        c.plant(path);
        EXPECT_TRUE(controller.isEngaged());
        EXPECT_EQ(controller.engagementReason(), "Kill switch engaged via file: " + path);
    }
}

TEST_F(KillSwitchControllerTest, OnlyAMissingFileReleases) {
    struct Case {
        std::string label;
        std::string path;
        bool engaged;
    };
    testing::writeFile(dir_ / "plain", "");
    ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "loop-b").c_str(), (dir_ / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "loop-a").c_str(), (dir_ / "loop-b").c_str()), 0);
    const Case kCases[] = {
        {"missing", dir_ / "missing", false},
        {"dangling link", dir_ / "dangling", false},
        {"parent is a file (ENOTDIR)", dir_ / "plain/kill", false},
        // The existence test fails for another reason: the stop cannot be
        // ruled out, so it holds.
        {"name too long", dir_ / std::string(300, 'k'), true},
        {"link loop", dir_ / "loop-a", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        KillSwitchController controller = controllerAt(c.path);
        EXPECT_EQ(controller.isEngaged(), c.engaged);
        const auto reason = controller.engagementReason();
        EXPECT_EQ(reason.has_value(), c.engaged);
        if (c.engaged && reason) {
            EXPECT_EQ(reason->rfind("Kill switch engaged via file: " + c.path, 0), 0u) << *reason;
        }
    }
}

TEST_F(KillSwitchControllerTest, SearchDeniedOnTheParentEngages) {
    if (testing::isRoot()) GTEST_SKIP() << "root is never denied a directory search";
    const std::string locked = dir_ / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0000), 0);
    EXPECT_TRUE(controllerAt(locked + "/kill").isEngaged());
}

TEST_F(KillSwitchControllerTest, SourcesInOrderMemoryCheckerFile) {
    const std::string path = dir_ / "kill";
    bool checker = false;
    KillSwitchController controller(
        path, [&] { return checker; }, env_);
    EXPECT_FALSE(controller.isEngaged());

    testing::writeFile(path, "");
    EXPECT_EQ(controller.engagementReason(), "Kill switch engaged via file: " + path);
    checker = true;
    EXPECT_EQ(controller.engagementReason(), "Kill switch engaged via broker context policy.");
    controller.engage();
    EXPECT_EQ(controller.engagementReason(), "In-memory kill switch engaged.");
    controller.engage("operator said stop");
    EXPECT_EQ(controller.engagementReason(), "operator said stop");

    controller.disarm();
    checker = false;
    // Disarming does not touch the file.
    EXPECT_TRUE(controller.isEngaged());
    EXPECT_EQ(controller.engagementReason(), "Kill switch engaged via file: " + path);
    controller.removeKillFile();
    EXPECT_FALSE(controller.isEngaged());
    EXPECT_NO_THROW(controller.removeKillFile());  // nothing there: nothing to do
}

TEST_F(KillSwitchControllerTest, CreateKillFileMakesAPrivateFileAndItsDirectory) {
    const std::string path = dir_ / "a/b/kill";
    KillSwitchController controller = controllerAt(path);
    controller.createKillFile();
    EXPECT_TRUE(controller.isEngaged());
    EXPECT_EQ(testing::modeOf(path), 0600);
    EXPECT_EQ(testing::modeOf(dir_ / "a"), 0700);
    EXPECT_EQ(testing::readFile(path), "");

    // An existing file keeps its content (it is never read, so never truncated).
    testing::writeFile(path, "note", 0644);
    controller.createKillFile();
    EXPECT_EQ(testing::readFile(path), "note");
    EXPECT_EQ(testing::modeOf(path), 0600);

    controller.removeKillFile();
    EXPECT_FALSE(controller.isEngaged());
}

TEST_F(KillSwitchControllerTest, CreateKillFileNeverFollowsALink) {
    const std::string target = dir_ / "precious";
    testing::writeFile(target, "keep me", 0644);
    const std::string path = dir_ / "kill";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    KillSwitchController controller = controllerAt(path);
    try {
        controller.createKillFile();
        FAIL() << "a link at the kill path was opened";
    } catch (const KillSwitchError& error) {
        EXPECT_EQ(error, KillSwitchError::fileCreationFailed(path, ELOOP));
        EXPECT_EQ(error.errorDescription(), "Failed to create kill switch file at '" + path +
                                                "' (errno: " + std::to_string(ELOOP) + ").");
    }
    EXPECT_EQ(testing::readFile(target), "keep me");
    EXPECT_EQ(testing::modeOf(target), 0644);
}

TEST_F(KillSwitchControllerTest, EmptyLocationIsInvalid) {
    KillSwitchController controller = controllerAt("");
    EXPECT_FALSE(controller.isEngaged());
    try {
        controller.createKillFile();
        FAIL() << "created a file without a path";
    } catch (const KillSwitchError& error) {
        EXPECT_EQ(error.errorDescription(), "Invalid kill switch path: No kill file path configured.");
    }
    EXPECT_EQ(KillSwitchError::permissionDenied("/p").errorDescription(),
              "Permission denied accessing kill switch file at '/p'.");
}

}  // namespace
}  // namespace kestrane
