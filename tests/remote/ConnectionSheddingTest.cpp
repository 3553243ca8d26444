#include "remote/transport/ConnectionShedding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrane {
namespace {

TEST(ConnectionSheddingTest, AddressesGroupByIPv4AddressAndIPv6Slash64) {
    struct Case {
        const char* address;
        const char* group;
    };
    const Case cases[] = {
        {"127.0.0.5", "127.0.0.5"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"unknown", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(connectionAddressGroup(c.address), c.group);
    }
}

// Times are on the test's own clock: now is 100, the grace 2 seconds.
constexpr double kNow = 100;

OpenConnectionView idle(uint64_t id, std::string_view group) {
    return {.id = id, .group = group, .sheddable = true, .answered = false, .activeSince = std::nullopt};
}
OpenConnectionView sending(uint64_t id, std::string_view group, double since) {
    return {.id = id, .group = group, .sheddable = true, .answered = false, .activeSince = since, .progressAt = since};
}
// Began sending at `since`, and its last bytes arrived at `progress`.
OpenConnectionView progressing(uint64_t id, std::string_view group, double since, double progress) {
    return {.id = id, .group = group, .sheddable = true, .answered = false, .activeSince = since, .progressAt = progress};
}
// TLS: its ClientHello arrived whole at `since` and was answered; its last
// handshake bytes arrived at `progress`.
OpenConnectionView underWay(uint64_t id, std::string_view group, double since, double progress) {
    return {.id = id,
            .group = group,
            .sheddable = true,
            .answered = false,
            .activeSince = since,
            .progressAt = progress,
            .handshakeUnderWay = true};
}
OpenConnectionView busy(uint64_t id, std::string_view group) {
    return {.id = id, .group = group, .sheddable = false, .answered = false, .activeSince = 90};
}
OpenConnectionView answered(uint64_t id, std::string_view group) {
    return {.id = id, .group = group, .sheddable = true, .answered = true, .activeSince = kNow - 0.1};
}

using Ids = std::optional<std::vector<uint64_t>>;
Ids ids(std::initializer_list<uint64_t> list) {
    return std::vector<uint64_t>(list);
}

TEST(ConnectionSheddingTest, TheAddressHoldingTheMostGivesWayAndFreshSendersKeepTheirGrace) {
    struct Case {
        const char* name;
        std::vector<OpenConnectionView> open;
        std::string_view newcomer;
        Ids shed;  // nullopt: the newcomer is turned away
        ConnectionLimits limits{.total = 4, .perAddress = 3, .graceSeconds = 2};
    };
    const Case cases[] = {
        {"below both caps", {idle(1, "a"), idle(2, "a")}, "b", ids({})},
        {"churn from one address: its oldest goes, not the holder's older one",
         {idle(1, "holder"), idle(2, "x"), idle(3, "y"), idle(4, "y")}, "z", ids({3})},
        {"the largest address with nothing sheddable passes to the next largest",
         {idle(1, "holder"), busy(2, "y"), busy(3, "y"), idle(4, "x"), idle(5, "x")}, "z", ids({4}),
         {.total = 5, .perAddress = 3, .graceSeconds = 2}},
        {"equal counts: the oldest idle one", {idle(1, "h"), idle(2, "w"), idle(3, "x"), idle(4, "y")}, "z",
         ids({1})},
        {"equal counts: one that began sending 0.5 s ago keeps its grace",
         {sending(1, "h", kNow - 0.5), idle(2, "w"), idle(3, "x"), idle(4, "y")}, "z", ids({2})},
        {"the grace runs out", {sending(1, "h", kNow - 2), idle(2, "w"), idle(3, "x"), idle(4, "y")}, "z",
         ids({1})},
        {"an answered connection draining needs no grace",
         {sending(1, "h", kNow - 0.5), answered(2, "w"), idle(3, "x"), idle(4, "y")}, "z", ids({2})},
        {"everything busy or in its grace: turned away",
         {busy(1, "h"), sending(2, "w", kNow - 1), busy(3, "x"), sending(4, "y", kNow)}, "z", std::nullopt},
        {"the newcomer's own address is the largest: its own oldest goes",
         {idle(1, "a"), idle(2, "a"), idle(3, "a"), idle(4, "b")}, "a", ids({1}),
         {.total = 4, .perAddress = 10, .graceSeconds = 2}},
        {"an address smaller than the newcomer's keeps its connections",
         {sending(1, "a", kNow - 1), sending(2, "a", kNow - 1), idle(3, "b"), idle(4, "c")}, "a", std::nullopt},
        {"connections being answered do not count: the holder's newcomer takes an idle stranger's slot",
         {busy(1, "holder"), busy(2, "holder"), idle(3, "b"), idle(4, "c")}, "holder", ids({3})},
        {"a holder's call being answered does not make its next connection the youngest of a larger group",
         {busy(1, "holder"), sending(2, "holder", kNow - 0.01), sending(3, "x", kNow - 0.3),
          sending(4, "y", kNow - 0.5)},
         "z", ids({4})},
        {"per-address cap: the newcomer's address sheds its own oldest",
         {idle(1, "a"), idle(2, "a"), idle(3, "a"), idle(4, "b")}, "a", ids({1}),
         {.total = 10, .perAddress = 3, .graceSeconds = 2}},
        {"per-address cap with its own all sending: turned away",
         {sending(1, "a", kNow - 1), sending(2, "a", kNow - 1), sending(3, "a", kNow - 1), idle(4, "b")}, "a",
         std::nullopt, {.total = 10, .perAddress = 3, .graceSeconds = 2}},
        {"one-byte churn holds every slot in its grace: a newcomer from a smaller group takes the largest "
         "group's youngest",
         {sending(1, "a", kNow - 1), sending(2, "a", kNow - 0.2), sending(3, "b", kNow - 0.5),
          sending(4, "a", kNow - 0.9)},
         "holder", ids({4})},
        {"the same churn: a newcomer of the churning group replaces its own stalest, and the holder stays",
         {sending(1, "holder", kNow - 0.1), sending(2, "a", kNow - 1), sending(3, "a", kNow - 1.5),
          sending(4, "b", kNow - 1.9)},
         "a", ids({3})},
        {"crowded: a group only as large as the newcomer's gives up its stalest, a smaller one keeps its own",
         {sending(1, "a", kNow - 1), sending(2, "a", kNow - 1.2), sending(3, "b", kNow - 1),
          sending(4, "c", kNow - 1.9)},
         "b", ids({2})},
        {"one-byte churn from as many addresses as slots: the holder takes the stalest slot",
         {sending(1, "w", kNow - 0.4), sending(2, "x", kNow - 0.3), sending(3, "y", kNow - 0.9),
          sending(4, "z", kNow - 0.1)},
         "holder", ids({3})},
        {"the same churn: one whose bytes keep arriving stays although it began first",
         {progressing(1, "slow", kNow - 1.9, kNow - 0.01), sending(2, "x", kNow - 0.3), sending(3, "y", kNow - 0.5),
          sending(4, "z", kNow - 0.1)},
         "holder", ids({3})},
        {"the same churn: a churning address that holds a slot can only replace its own",
         {sending(1, "w", kNow - 0.4), sending(2, "x", kNow - 0.3), sending(3, "y", kNow - 0.9),
          sending(4, "z", kNow - 0.1)},
         "w", ids({1})},
        {"no more than half the slots in their grace: the grace holds",
         {busy(1, "w"), busy(2, "x"), sending(3, "y", kNow - 0.9), sending(4, "z", kNow - 0.1)}, "holder",
         std::nullopt},
        {"crowded, and the stalest is busy: the stalest sheddable one goes",
         {busy(1, "w"), sending(2, "x", kNow - 0.3), sending(3, "y", kNow - 0.5), sending(4, "z", kNow - 0.1)},
         "holder", ids({3})},
        {"in their grace, busy ones of the largest group stay: the next larger group's youngest goes",
         {busy(1, "a"), busy(2, "a"), busy(3, "a"), sending(4, "b", kNow - 1), sending(5, "b", kNow - 1)}, "z",
         ids({5}), {.total = 5, .perAddress = 3, .graceSeconds = 2}},
        {"half handshakes from as many addresses as slots: the holder's handshake under way stays, the stalest "
         "half handshake goes although it is newer",
         {underWay(1, "holder", kNow - 1.5, kNow - 1.5), sending(2, "x", kNow - 0.3), sending(3, "y", kNow - 0.5),
          sending(4, "z", kNow - 0.1)},
         "w", ids({3})},
        {"a holder with two handshakes under way is no larger group to take from while half handshakes crowd "
         "the slots",
         {underWay(1, "holder", kNow - 1.5, kNow - 1.5), underWay(2, "holder", kNow - 0.2, kNow - 0.2),
          sending(3, "x", kNow - 0.3), sending(4, "y", kNow - 0.5), sending(5, "z", kNow - 0.1)},
         "w", ids({4}), {.total = 5, .perAddress = 3, .graceSeconds = 2}},
        {"every handshake under way: the stalest goes",
         {underWay(1, "holder", kNow - 1.5, kNow - 1.2), underWay(2, "x", kNow - 0.3, kNow - 0.3),
          underWay(3, "y", kNow - 1.4, kNow - 1.4), underWay(4, "z", kNow - 0.1, kNow - 0.1)},
         "w", ids({3})},
        {"past their grace: one in its first flight goes before an older handshake under way",
         {underWay(1, "holder", kNow - 3, kNow - 3), sending(2, "x", kNow - 2.5), sending(3, "y", kNow - 0.5),
          sending(4, "z", kNow - 0.1)},
         "w", ids({2})},
        {"a larger group gives up its youngest in its first flight before a younger handshake under way",
         {underWay(1, "a", kNow - 1, kNow - 1), sending(2, "a", kNow - 0.5), underWay(3, "a", kNow - 0.2, kNow - 0.2),
          sending(4, "b", kNow - 1)},
         "holder", ids({2})},
        {"a holder whose handshake is under way and past its grace stays while half handshakes in their grace "
         "crowd the slots",
         {underWay(1, "holder", kNow - 3, kNow - 2.5), sending(2, "x", kNow - 0.3), sending(3, "y", kNow - 0.5),
          sending(4, "z", kNow - 0.1)},
         "w", ids({3})},
        {"not crowded: a handshake under way past its grace goes rather than the newcomer",
         {underWay(1, "holder", kNow - 3, kNow - 3), busy(2, "x"), busy(3, "y"), sending(4, "z", kNow - 0.1)}, "w",
         ids({1})},
        {"zero caps count as one", {idle(1, "a")}, "b", ids({1}), {.total = 0, .perAddress = 0, .graceSeconds = 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseConnectionsToShed(c.open, c.newcomer, c.limits, kNow), c.shed);
    }
}

}  // namespace
}  // namespace kestrane
