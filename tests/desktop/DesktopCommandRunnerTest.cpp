// The two questions both front ends put to the service through the runner:
// each makes exactly its service calls, with the session and criteria the
// front end resolved. A strict mock fails any other call (a find that took the
// caller's snapshot options, a lost session).

#include "desktop/DesktopCommandRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport/MockDesktopService.h"

namespace kestrane {
namespace {

using ::testing::Return;
using ::testing::StrictMock;
using Service = StrictMock<testing::MockDesktopService>;

SnapshotResult snapshotOf(std::string id, int64_t elements) {
    SnapshotResult snapshot;
    snapshot.snapshotId = std::move(id);
    snapshot.appName = "Notes";
    snapshot.elementCount = elements;
    return snapshot;
}

TEST(DesktopCommandRunnerTest, DiffTakesAFreshDefaultSnapshotAndDescribesAFirstCapture) {
    SnapshotDiffResult earlier;
    earlier.baseSnapshotId = "s1";
    earlier.targetSnapshotId = "s2";
    earlier.summary = "1 change";
    SnapshotResult withDiff = snapshotOf("s2", 7);
    withDiff.diff = earlier;

    struct Case {
        const char* name;
        SnapshotResult captured;
        std::string wantSummary;
    };
    const Case cases[] = {
        {"a later capture answers its own diff", withDiff, "1 change"},
        {"a first capture says there is nothing to diff", snapshotOf("s1", 12),
         "First snapshot captured for 'Notes' (12 elements). No prior snapshot to diff against."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        EXPECT_CALL(service, snapshot("Notes", SnapshotOptions::defaults(), std::optional<std::string>("s-1")))
            .WillOnce(Return(c.captured));
        const SnapshotDiffResult diff = diffLatest(service, "Notes", "s-1");
        EXPECT_EQ(diff.summary, c.wantSummary);
        EXPECT_EQ(diff.targetSnapshotId, c.captured.snapshotId);
    }
}

TEST(DesktopCommandRunnerTest, FindSearchesTheFreshDefaultSnapshotWithTheCallersCriteria) {
    Service service;
    ElementQueryCriteria criteria = findCriteria("AXButton", "Save", std::nullopt, "save-id");
    criteria.maxResults = 3;
    const SnapshotResult fresh = snapshotOf("s4", 20);
    ElementQueryResult hit;
    hit.refId = "@s4:e2";
    hit.role = "AXButton";
    {
        ::testing::InSequence order;
        EXPECT_CALL(service, snapshot("Notes", SnapshotOptions::defaults(), std::optional<std::string>()))
            .WillOnce(Return(fresh));
        EXPECT_CALL(service, queryElements(fresh, criteria)).WillOnce(Return(std::vector{hit}));
    }
    EXPECT_EQ(findElements(service, "Notes", criteria, std::nullopt), std::vector{hit});
}

}  // namespace
}  // namespace kestrane
