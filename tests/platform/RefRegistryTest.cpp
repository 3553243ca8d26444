#include <gtest/gtest.h>

#include "FakeBackends.h"
#include "platform/RefRegistry.h"

namespace kestrane::platform {
namespace {

using testing::FakeElement;

TEST(RefRegistryTest, ResolvesFullAndShortReferencesOfTheLastCapture) {
    RefRegistry registry;
    const ElementRef first = FakeElement::make("first", "AXButton");
    const ElementRef second = FakeElement::make("second", "AXButton");
    const ElementRef live = FakeElement::make("live", "AXButton");
    EXPECT_EQ(registry.resolve("e3"), nullptr);  // nothing captured yet

    registry.registerSnapshot("s9_100_1", {{"@s9_100_1:e3", first}});
    registry.registerSnapshot("s9_100_2", {{"@s9_100_2:e3", second}});
    struct Case {
        const char* ref;
        ElementRef want;
    };
    const Case cases[] = {
        {"@s9_100_2:e3", second},  {"e3", second},
        {"@s9_100_1:e3", nullptr},  // replaced by the second capture
        {"x:e3", nullptr},          // has ":", never expanded
        {"@e3", nullptr},           // begins with "@", never expanded
        {"e4", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(registry.resolve(c.ref), c.want);
    }

    registry.registerLiveElement("@s9_100_1:e3", live);
    EXPECT_EQ(registry.resolve("@s9_100_1:e3"), live);
    EXPECT_EQ(registry.resolve("e3"), second);
    registry.registerLiveElement("x:e3", live);
    EXPECT_EQ(registry.resolve("x:e3"), live);
    EXPECT_EQ(registry.currentSnapshotId(), "s9_100_2");

    registry.clear();
    EXPECT_EQ(registry.currentSnapshotId(), std::nullopt);
    EXPECT_EQ(registry.resolve("@s9_100_1:e3"), nullptr);
}

}  // namespace
}  // namespace kestrane::platform
