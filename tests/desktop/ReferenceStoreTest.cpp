#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "core/DriverInputs.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/ReferenceStore.h"
#include "support/Json.h"

namespace kestrane {
namespace {

using testing::TempDir;
using Kind = ReferenceStoreError::Kind;

constexpr double kNow = 1'700'000'000.0;

// Runs `body`, which must throw a ReferenceStoreError of `kind`; returns it.
template <typename Body>
ReferenceStoreError expectStoreError(Body&& body, Kind kind) {
    try {
        body();
    } catch (const ReferenceStoreError& error) {
        EXPECT_EQ(error.kind, kind) << error.what();
        return error;
    }
    ADD_FAILURE() << "expected a ReferenceStoreError " << toString(kind);
    return ReferenceStoreError::storageIOError("none thrown");
}

class ReferenceStoreTest : public ::testing::Test {
  protected:
    ReferenceStoreTest() : base_(tmp_ / "runtime") {}

    ReferenceStore makeStore(int64_t capacity = 500, double ttl = 900, uid_t uid = ::getuid()) {
        return ReferenceStore(ReferenceStoreConfiguration(base_, capacity, ttl), clock_, uid);
    }
    [[nodiscard]] std::string file(const std::string& name) const { return base_ + "/" + name; }
    [[nodiscard]] std::string sessionFile(const std::string& id) const {
        return file("session-" + id + ".json");
    }

    TempDir tmp_;
    std::string base_;
    ManualClock clock_{kNow};
};

ElementLocator live(const std::string& refId, int32_t pid = 4242) {
    return testing::makeLocator(refId, kNow, kNow + 900, pid);
}

// ---------------------------------------------------------------------------
// Encoding

// The store builds its files piece by piece; every record must still come
// out exactly as the plain writer writes it.
TEST(SessionFileEncodingTest, EveryRecordIsWrittenAsThePlainWriterWritesIt) {
    SessionRecord record;
    record.sessionId = "s1";
    record.createdAt = kNow;
    record.updatedAt = kNow;
    record.expiresAt = kNow + 900;
    for (int i = 0; i < 5; ++i) {
        ElementLocator locator = testing::makeLocator("@s1:e" + std::to_string(i), kNow, kNow + 900);
        record.locators.emplace(locator.refId, locator);
    }
    struct Step {
        const char* label;
        std::function<void(SessionRecord&)> change;
    };
    const Step steps[] = {
        {"first", [](SessionRecord&) {}},
        {"unchanged", [](SessionRecord&) {}},
        {"application and times", [](SessionRecord& r) {
             r.appPid = -7;
             r.bundleId = "com.example/\"quoted\" \u00e9\u2028";
             r.updatedAt = 1e16;
             r.expiresAt = 0.1;
         }},
        {"a locator's text fields", [](SessionRecord& r) {
             ElementLocator& l = r.locators.at("@s1:e1");
             l.role = "AXText/Area";
             l.subrole = "a\"b";
             l.identifier = "\x01control";
             l.titleHash = "\xff not utf-8";
         }},
        {"a locator's path and window", [](SessionRecord& r) {
             ElementLocator& l = r.locators.at("@s1:e2");
             l.pathIndices = {3, 0, 9};
             l.windowId = "w1";
             l.rootKind = ElementRootKind::window;
             l.isSecure = true;
         }},
        {"zero turned negative zero", [](SessionRecord& r) {
             r.locators.at("@s1:e3").processStartTime = 0.0;
         }},
        {"negative zero", [](SessionRecord& r) {
             r.locators.at("@s1:e3").processStartTime = -0.0;
         }},
        {"one removed, one added under an odd id", [](SessionRecord& r) {
             r.locators.erase("@s1:e0");
             ElementLocator added = testing::makeLocator("@s1:\u00e9/x", kNow, kNow + 5);
             r.locators.emplace(added.refId, added);
         }},
        {"all gone", [](SessionRecord& r) {
             r.locators.clear();
             r.appPid.reset();
             r.bundleId.reset();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change(record);
        EXPECT_EQ(ReferenceStore::encodeSessionFile(record), writeJson(toJson(record)));
    }
    record.locators.emplace("@s1:bad", testing::makeLocator("@s1:bad", std::nan(""), kNow));
    EXPECT_THROW((void)ReferenceStore::encodeSessionFile(record), JsonWriteError);
}

// ---------------------------------------------------------------------------
// Configuration and names

TEST(ReferenceStoreConfigurationTest, ClampsCapacityAndLifetime) {
    struct Case {
        int64_t capacity;
        double ttl;
        int64_t wantCapacity;
        double wantTTL;
    };
    const Case cases[] = {
        {.capacity = 0, .ttl = 900, .wantCapacity = 1, .wantTTL = 900},
        {.capacity = -7, .ttl = 0, .wantCapacity = 1, .wantTTL = 0},
        {.capacity = 1, .ttl = -5, .wantCapacity = 1, .wantTTL = 0},
        {.capacity = 1000, .ttl = 60, .wantCapacity = 1000, .wantTTL = 60},
        {.capacity = 5000, .ttl = 60, .wantCapacity = 5000, .wantTTL = 60},
        {.capacity = 25000, .ttl = std::nan(""), .wantCapacity = 20000, .wantTTL = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        const ReferenceStoreConfiguration config("/x", c.capacity, c.ttl);
        EXPECT_EQ(config.maxLocatorsPerSession, c.wantCapacity);
        EXPECT_EQ(config.defaultTTL, c.wantTTL);
    }
}

TEST(ReferenceStoreConfigurationTest, DefaultDirectoryIsTheRuntimeDirectory) {
    MapEnvironment env;
    env.set("TMPDIR", "/var/tmp/x");
    const ReferenceStoreConfiguration config = ReferenceStoreConfiguration::defaults(env);
    EXPECT_EQ(config.baseDirectory, "/var/tmp/x/orvanto-kestrane-" + std::to_string(::getuid()));
    // A full snapshot and a full find after it fit side by side.
    EXPECT_EQ(config.maxLocatorsPerSession, 2000);
    EXPECT_GE(config.maxLocatorsPerSession, 2 * SnapshotOptions::maxElementsCap);
    EXPECT_EQ(config.defaultTTL, 900);
}

TEST(ReferenceStoreSessionIdTest, Rule) {
    const std::string empty = "Session ID cannot be empty.";
    const std::string tooLong = "Session ID exceeds maximum length of 64 characters.";
    const std::string illegal =
        "Session ID contains illegal characters (only alphanumeric, '-' and '_' allowed).";
    const std::string reserved = "Session ID may not begin with 'lock-' (reserved).";
    // 64 user-perceived characters of two scalars each (e + combining acute).
    std::string decomposed;
    for (int i = 0; i < 64; ++i) decomposed += "e\xCC\x81";
    struct Case {
        std::string id;
        std::string reason;  // empty: valid
    };
    const Case cases[] = {
        {.id = "default", .reason = ""},
        {.id = std::string(64, 'a'), .reason = ""},
        {.id = decomposed, .reason = ""},
        {.id = "s\xC3\xA9"
               "ance_\xD9\xA3"
               "-x",
         .reason = ""},  // non-ASCII letter and Arabic-Indic digit
        {.id = "lock", .reason = ""},
        {.id = "locks-1", .reason = ""},
        {.id = "", .reason = empty},
        {.id = std::string(65, 'a'), .reason = tooLong},
        {.id = decomposed + "e", .reason = tooLong},
        {.id = "a b", .reason = illegal},
        {.id = "a.b", .reason = illegal},
        {.id = "../etc", .reason = illegal},
        {.id = "a/b", .reason = illegal},
        {.id = "s1:e2", .reason = illegal},
        {.id = "@s1", .reason = illegal},
        {.id = "bad\xFF", .reason = illegal},
        {.id = "lock-demo", .reason = reserved},
        {.id = "lock-", .reason = reserved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.reason.empty()) {
            EXPECT_NO_THROW(ReferenceStore::validateSessionId(c.id));
            continue;
        }
        const ReferenceStoreError error =
            expectStoreError([&] { ReferenceStore::validateSessionId(c.id); }, Kind::invalidSessionId);
        EXPECT_EQ(error.sessionId, c.id);
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(std::string(error.what()), "Invalid session ID '" + c.id + "': " + c.reason);
    }
}

TEST(ReferenceStoreSessionIdTest, HintFromReferenceId) {
    struct Case {
        std::string refId;
        std::optional<std::string> hint;
    };
    const Case cases[] = {
        {.refId = "@s1:e2", .hint = "s1"},          {.refId = "s1:e2", .hint = "s1"},
        {.refId = "@s1:e2:e3", .hint = "s1"},       {.refId = "@e2", .hint = std::nullopt},
        {.refId = "@:e2", .hint = std::nullopt},    {.refId = ":e2", .hint = std::nullopt},
        {.refId = "@@s1:e2", .hint = std::nullopt},  // only one "@" is dropped
        {.refId = "@a b:e2", .hint = std::nullopt}, {.refId = "@lock-demo:e1", .hint = std::nullopt},
        {.refId = "", .hint = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refId);
        EXPECT_EQ(ReferenceStore::extractSessionId(c.refId), c.hint);
    }
}

TEST(ReferenceStoreSessionIdTest, FileNamesTellSessionsFromLocks) {
    EXPECT_EQ(ReferenceStore::sessionIdFromFileName("session-s1.json"), "s1");
    EXPECT_EQ(ReferenceStore::sessionIdFromFileName("session-lock-s1.json"), std::nullopt);
    EXPECT_EQ(ReferenceStore::sessionIdFromFileName("session-s1.json.tmp.x"), std::nullopt);
    EXPECT_EQ(ReferenceStore::sessionIdFromFileName("handover-consent.json"), std::nullopt);
    EXPECT_TRUE(ReferenceStore::isSessionTemporaryFileName(
        "session-s1.json.tmp.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
    EXPECT_FALSE(ReferenceStore::isSessionTemporaryFileName(
        "session-lock-s1.json.tmp.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
    EXPECT_FALSE(ReferenceStore::isSessionTemporaryFileName("session-s1.json.tmp.short"));
    // The snapshot counter is no session, its temporary is a leftover.
    EXPECT_EQ(ReferenceStore::sessionIdFromFileName("session-s1.counter"), std::nullopt);
    EXPECT_TRUE(ReferenceStore::isSessionTemporaryFileName(
        "session-s1.counter.tmp.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
    EXPECT_FALSE(ReferenceStore::isSessionTemporaryFileName(
        "session-s1.other.tmp.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));
}

TEST(ReferenceStoreSessionIdTest, SnapshotNumberOfAReference) {
    struct Case {
        std::string_view refId;
        std::optional<int64_t> number;
    };
    const Case cases[] = {
        {"@s1:e2", 1},
        {"s17:e1", 17},
        {"@s9223372036854775807:e1", INT64_MAX},
        {"@s9223372036854775808:e1", std::nullopt},
        {"@s:e1", std::nullopt},
        {"@s1", std::nullopt},
        {"@x1:e1", std::nullopt},
        {"@s+1:e1", std::nullopt},
        {"@s-1:e1", std::nullopt},
        {"@s1a:e1", std::nullopt},
        {"@work:e1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refId);
        EXPECT_EQ(ReferenceStore::snapshotNumberOfReference(c.refId), c.number);
    }
}

// ---------------------------------------------------------------------------
// Saving and the file

TEST_F(ReferenceStoreTest, SaveWritesCompactSortedPrivateFile) {
    ReferenceStore store = makeStore();
    const SessionRecord record = store.save({live("@s1:e2"), live("@s1:e1")}, "s1", 42, "com.example.editor");
    EXPECT_EQ(record.createdAt, kNow);
    EXPECT_EQ(record.updatedAt, kNow);
    EXPECT_EQ(record.expiresAt, kNow + 900);
    EXPECT_EQ(record.locators.size(), 2u);

    EXPECT_EQ(testing::modeOf(base_), 0700u);
    EXPECT_EQ(testing::modeOf(sessionFile("s1")), 0600u);
    const std::string text = testing::readRaw(sessionFile("s1")).value();
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    EXPECT_EQ(text.rfind(R"({"appPid":42,"bundleId":"com.example.editor","createdAt":1700000000.0,)"
                         R"("expiresAt":1700000900.0,"locators":{"@s1:e1":{)",
                         0),
              0u)
        << text;
    EXPECT_TRUE(text.ends_with(R"(},"sessionId":"s1","updatedAt":1700000000.0})")) << text;
    EXPECT_LT(text.find("\"@s1:e1\""), text.find("\"@s1:e2\""));
    EXPECT_EQ(sessionRecordFromJson(parseJson(text), clock_), record);
    EXPECT_EQ(store.loadSession("s1"), record);
}

TEST_F(ReferenceStoreTest, SaveMergesKeepsCreationAndApplicationAndRenewsExpiry) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1", 42, "com.example.editor");
    store.extendLocatorLifetime("@s1:e1", "s1", kNow + 5000);
    EXPECT_EQ(store.loadSession("s1").expiresAt, kNow + 5000);

    clock_.advance(10);
    ElementLocator replaced = live("@s1:e1", 7);
    replaced.expiresAt = kNow + 910;
    const SessionRecord second = store.save({replaced, live("@s1:e3")}, "s1");
    EXPECT_EQ(second.createdAt, kNow);
    EXPECT_EQ(second.updatedAt, kNow + 10);
    EXPECT_EQ(second.expiresAt, kNow + 10 + 900);  // the extension does not survive a save
    EXPECT_EQ(second.appPid, 42);
    EXPECT_EQ(second.bundleId, "com.example.editor");
    EXPECT_EQ(second.locators.at("@s1:e1").targetPid, 7);
    EXPECT_EQ(second.locators.size(), 2u);

    const SessionRecord third = store.save({}, "s1", 43, "com.example.other");
    EXPECT_EQ(third.appPid, 43);
    EXPECT_EQ(third.bundleId, "com.example.other");
}

// A store reads back what it wrote without parsing it again; whatever else
// reaches the file in between (another store, another process, an edit at
// the same length) must be read as it is.
TEST_F(ReferenceStoreTest, WritesOfOthersBetweenTwoOfOursAreSeen) {
    ReferenceStore ours = makeStore();
    ReferenceStore theirs = makeStore();
    ours.save({live("@s1:e1"), live("@s1:e2")}, "s1", 42);
    EXPECT_EQ(ours.loadSession("s1"), makeStore().loadSession("s1"));

    theirs.save({live("@s1:e3", 7)}, "s1");
    SessionRecord seen = ours.loadSession("s1");
    EXPECT_EQ(seen.locators.size(), 3u);
    EXPECT_EQ(seen, makeStore().loadSession("s1"));
    EXPECT_EQ(ours.save({live("@s1:e4")}, "s1").locators.size(), 4u);

    // The same length, one byte changed in place: pid 4242 becomes 4243.
    const std::string text = testing::readRaw(sessionFile("s1")).value();
    std::string edited = text;
    const size_t at = edited.find("\"targetPid\":4242");
    ASSERT_NE(at, std::string::npos);
    edited[at + std::string_view("\"targetPid\":424").size()] = '3';
    {
        std::ofstream out(sessionFile("s1"), std::ios::binary | std::ios::in | std::ios::out);
        out.write(edited.data(), static_cast<std::streamsize>(edited.size()));
    }
    ASSERT_EQ(testing::readRaw(sessionFile("s1")).value(), edited);
    EXPECT_EQ(ours.loadSession("s1"), makeStore().loadSession("s1"));
    EXPECT_NE(ours.loadSession("s1"), sessionRecordFromJson(parseJson(text), clock_));

    // Removed behind our back: gone, not served from memory.
    ASSERT_EQ(::unlink(sessionFile("s1").c_str()), 0);
    expectStoreError([&] { (void)ours.loadSession("s1"); }, Kind::sessionNotFound);
}

// A locator the store carries from one write to the next is copied from its
// file, not encoded again, and decoded only when asked for: whatever it holds,
// the store reads it back as a fresh store reads the file.
TEST_F(ReferenceStoreTest, CarriedLocatorsReadAsAFreshStoreReadsThem) {
    struct Case {
        const char* label;
        std::function<void(ElementLocator&)> change;
    };
    const Case cases[] = {
        {"plain", [](ElementLocator&) {}},
        {"quotes, escapes and non-ASCII text", [](ElementLocator& l) {
             l.label = "Save \"all\" \\ \u00e9\u2028\U0001F600";
             l.identifier = "\x01\x1f tab\t";
             l.subrole = "AXSecureTextField";
             l.titleHash = std::string(64, 'f');
         }},
        {"window root, deep path, negative zero", [](ElementLocator& l) {
             l.windowId = "w-\u00fc";
             l.rootKind = ElementRootKind::window;
             l.pathIndices = {0, 9223372036854775807LL, -1, 3};
             l.processStartTime = -0.0;
             l.isSecure = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "c" + std::to_string(&c - cases);
        ElementLocator odd = live("@" + id + ":e1");
        c.change(odd);
        ReferenceStore store = makeStore();
        store.saveLocators({live("@" + id + ":e0"), odd, live("@" + id + ":e2")}, id);
        // Carried twice: once beside a new locator, once with a lifetime raised.
        store.saveLocators({live("@" + id + ":e3")}, id);
        store.extendLocatorLifetime("@" + id + ":e2", id, kNow + 5000);

        const SessionRecord fresh = makeStore().loadSession(id);
        EXPECT_EQ(fresh.locators.size(), 4u);
        EXPECT_EQ(testing::readRaw(sessionFile(id)).value(), writeJson(toJson(fresh)));
        EXPECT_EQ(store.loadSession(id), fresh);
        for (const auto& [refId, locator] : fresh.locators) {
            EXPECT_EQ(store.getLocator(refId, id), locator) << refId;
            EXPECT_EQ(store.getLocator(refId), locator) << refId;
        }
        EXPECT_EQ(fresh.locators.at("@" + id + ":e2").expiresAt, kNow + 5000);
    }
}

TEST_F(ReferenceStoreTest, LaterDuplicateInOneSaveWins) {
    ReferenceStore store = makeStore();
    const SessionRecord record = store.save({live("@s1:e1", 1), live("@s1:e1", 2)}, "s1");
    EXPECT_EQ(record.locators.at("@s1:e1").targetPid, 2);
}

TEST_F(ReferenceStoreTest, SaveOverExpiredOrUnreadableSessionStartsFresh) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    clock_.advance(901);
    ElementLocator fresh = testing::makeLocator("@s2:e9", clock_.now(), clock_.now() + 900);
    SessionRecord record = store.save({fresh}, "s1");
    EXPECT_EQ(record.createdAt, kNow + 901);
    EXPECT_EQ(std::vector<std::string>{"@s2:e9"}, [&] {
        std::vector<std::string> keys;
        for (const auto& [k, v] : record.locators) keys.push_back(k);
        return keys;
    }());

    testing::writeRaw(sessionFile("s1"), "{not json");
    clock_.advance(5);
    record = store.save({testing::makeLocator("@s3:e1", clock_.now(), clock_.now() + 900)}, "s1");
    EXPECT_EQ(record.createdAt, kNow + 906);
    EXPECT_EQ(record.locators.size(), 1u);
}

TEST_F(ReferenceStoreTest, SaveDropsExpiredLocatorsIncludingNewOnes) {
    ReferenceStore store = makeStore();
    ElementLocator shortLived = live("@s1:e1");
    shortLived.expiresAt = kNow + 10;
    store.save({shortLived, live("@s1:e2")}, "s1");
    clock_.advance(11);
    ElementLocator alreadyExpired = live("@s1:e3");
    alreadyExpired.expiresAt = kNow + 5;
    const SessionRecord record = store.save({alreadyExpired}, "s1");
    EXPECT_EQ(record.locators.count("@s1:e1"), 0u);
    EXPECT_EQ(record.locators.count("@s1:e3"), 0u);
    EXPECT_EQ(record.locators.count("@s1:e2"), 1u);
    // At exactly its expiry a locator is still live.
    ElementLocator edge = live("@s1:e4");
    edge.expiresAt = clock_.now();
    EXPECT_EQ(store.save({edge}, "s1").locators.count("@s1:e4"), 1u);
}

TEST_F(ReferenceStoreTest, EvictsOldestBeyondCapacity) {
    ReferenceStore store = makeStore(5);
    // createdAt in shuffled order; e1 is the oldest, e8 the newest.
    const int order[] = {5, 2, 8, 1, 7, 3, 6, 4};
    std::vector<ElementLocator> first;
    std::vector<ElementLocator> second;
    for (size_t i = 0; i < 8; ++i) {
        const int n = order[i];
        ElementLocator locator =
            testing::makeLocator("@s1:e" + std::to_string(n), kNow - 100 + n, kNow + 900);
        (i < 4 ? first : second).push_back(locator);
    }
    EXPECT_EQ(store.save(first, "s1").locators.size(), 4u);
    const SessionRecord record = store.save(second, "s1");
    std::set<std::string> kept;
    for (const auto& [refId, locator] : record.locators) kept.insert(refId);
    EXPECT_EQ(kept, (std::set<std::string>{"@s1:e4", "@s1:e5", "@s1:e6", "@s1:e7", "@s1:e8"}));

    ReferenceStore single = makeStore(0);  // clamped to 1
    EXPECT_EQ(single.save(first, "s2").locators.size(), 1u);
}

// A snapshot the user was handed keeps all its references while later
// captures (find, diff) come and go, even when it alone fills the session;
// the next user snapshot takes its place.
TEST_F(ReferenceStoreTest, TheUsersSnapshotIsNeverEvicted) {
    ReferenceStore store = makeStore(4);
    const auto capture = [&](const std::string& snapshot, int count) {
        clock_.advance(1);
        std::vector<ElementLocator> locators;
        for (int i = 1; i <= count; ++i) {
            locators.push_back(testing::makeLocator("@" + snapshot + ":e" + std::to_string(i), clock_.now(),
                                                    clock_.now() + 900));
        }
        return locators;
    };
    const auto kept = [&](const SessionRecord& record) {
        std::map<std::string, int> perSnapshot;
        for (const auto& [refId, locator] : record.locators) perSnapshot[refId.substr(1, refId.find(':') - 1)]++;
        return perSnapshot;
    };
    using Counts = std::map<std::string, int>;

    EXPECT_EQ(kept(store.save(capture("s1", 3), "d", std::nullopt, std::nullopt, "s1")), (Counts{{"s1", 3}}));
    EXPECT_EQ(kept(store.save(capture("s2", 3), "d")), (Counts{{"s1", 3}, {"s2", 1}}));
    // Older internal captures go first; the user's snapshot stays whole.
    EXPECT_EQ(kept(store.save(capture("s3", 2), "d")), (Counts{{"s1", 3}, {"s3", 1}}));
    // Larger than the capacity: the session holds it all, and nothing else.
    EXPECT_EQ(kept(store.save(capture("s4", 6), "d", std::nullopt, std::nullopt, "s4")), (Counts{{"s4", 6}}));
    // Another store (another process) keeps the same snapshot whole.
    ReferenceStore other = makeStore(4);
    EXPECT_EQ(other.loadSession("d").userSnapshotId, "s4");
    EXPECT_EQ(kept(other.save(capture("s5", 3), "d")), (Counts{{"s4", 6}}));
    EXPECT_TRUE(store.getLocator("@s4:e1", "d"));
    EXPECT_TRUE(store.getLocator("@s4:e6"));

    // An expired session forgets its user snapshot with its references.
    clock_.advance(1000);
    EXPECT_EQ(store.save(capture("s6", 1), "d").userSnapshotId, std::nullopt);
}

TEST_F(ReferenceStoreTest, SessionFileWithoutUserSnapshotOrLabelsIsRead) {
    ReferenceStore store = makeStore();
    store.save({live("@s9:e1")}, "other");  // makes the directory
    testing::writeRaw(sessionFile("old"),
                      R"({"createdAt":1700000000.0,"expiresAt":1700000900.0,"locators":{"@s1:e1":)"
                      R"({"createdAt":1700000000.0,"expiresAt":1700000900.0,"isSecure":false,"pathIndices":[0],)"
                      R"("processStartTime":0.0,"refId":"@s1:e1","role":"AXButton","rootKind":"application",)"
                      R"("targetPid":7,"titleHash":"00000000000000aa"}},"sessionId":"old","updatedAt":1700000000.0})");
    const SessionRecord record = store.loadSession("old");
    EXPECT_EQ(record.userSnapshotId, std::nullopt);
    EXPECT_EQ(record.locators.at("@s1:e1").label, std::nullopt);
    ElementLocator labelled = live("@s2:e1");
    labelled.label = "Dark Theme";
    EXPECT_EQ(store.save({labelled}, "old", std::nullopt, std::nullopt, "s2").locators.at("@s2:e1").label,
              "Dark Theme");
    EXPECT_EQ(makeStore().loadSession("old").locators.at("@s2:e1").label, "Dark Theme");
    EXPECT_EQ(makeStore().loadSession("old").userSnapshotId, "s2");
}

// Saves by two stores in turn, against the rules computed plainly: merge (a
// later locator wins), drop the expired, evict the oldest beyond capacity
// (equal ages in reference id order) but never one of the user's snapshot,
// renew the session. After every save the
// returned record, the file's bytes and what a fresh store reads must all be
// that record.
TEST_F(ReferenceStoreTest, SaveSequencesOfTwoStoresMatchThePlainRules) {
    constexpr int64_t kCapacity = 8;
    ReferenceStore ours = makeStore(kCapacity);
    ReferenceStore theirs = makeStore(kCapacity);
    std::mt19937 random(17);
    const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    std::optional<SessionRecord> model;
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        clock_.advance(below(10) == 0 ? 1000 : below(60));
        const double now = clock_.now();
        std::vector<ElementLocator> batch;
        for (int i = below(7); i > 0; --i) {
            ElementLocator locator =
                testing::makeLocator("@s" + std::to_string(1 + below(3)) + ":e" + std::to_string(below(20)),
                                     now - below(3), now + below(400), 4000 + below(5));
            batch.push_back(std::move(locator));
        }
        std::optional<int32_t> pid;
        if (below(4) == 0) pid = 100 + below(3);
        std::optional<std::string> userSnapshot;
        if (below(4) == 0) userSnapshot = "s" + std::to_string(1 + below(3));

        // The rules.
        if (model && model->isExpired(now)) model.reset();
        SessionRecord want;
        want.sessionId = "s1";
        want.createdAt = model ? model->createdAt : now;
        want.updatedAt = now;
        want.expiresAt = now + 900;
        want.appPid = pid ? pid : (model ? model->appPid : std::nullopt);
        want.userSnapshotId = userSnapshot ? userSnapshot : (model ? model->userSnapshotId : std::nullopt);
        if (model) want.locators = model->locators;
        for (const ElementLocator& locator : batch) want.locators.insert_or_assign(locator.refId, locator);
        std::erase_if(want.locators, [now](const auto& entry) { return entry.second.expiresAt < now; });
        const auto isUsers = [&](const std::string& refId) {
            return want.userSnapshotId && refId.rfind("@" + *want.userSnapshotId + ":", 0) == 0;
        };
        while (want.locators.size() > static_cast<size_t>(kCapacity)) {
            auto oldest = want.locators.end();
            for (auto it = want.locators.begin(); it != want.locators.end(); ++it) {
                if (isUsers(it->first)) continue;
                if (oldest == want.locators.end() || it->second.createdAt < oldest->second.createdAt) oldest = it;
            }
            if (oldest == want.locators.end()) break;
            want.locators.erase(oldest);
        }
        model = want;

        ReferenceStore& saver = below(3) == 0 ? theirs : ours;
        if (below(2) == 0) {
            EXPECT_EQ(saver.save(batch, "s1", pid, std::nullopt, userSnapshot), want);
        } else {
            saver.saveLocators(batch, "s1", pid, std::nullopt, userSnapshot);
        }
        ASSERT_EQ(testing::readRaw(sessionFile("s1")).value(), writeJson(toJson(want)));
        EXPECT_EQ(makeStore(kCapacity).loadSession("s1"), want);
        EXPECT_EQ(ours.loadSession("s1"), want);
        EXPECT_EQ(theirs.loadSession("s1"), want);
    }
}

// A save that fails leaves the file and what the store serves as they were,
// also though the failed save took the locators of the record it read.
TEST_F(ReferenceStoreTest, FailedSaveLeavesTheSessionAsItWas) {
    ReferenceStore store = makeStore();
    const SessionRecord before = store.save({live("@s1:e1"), live("@s1:e2")}, "s1", 42);
    const std::string bytes = testing::readRaw(sessionFile("s1")).value();

    ElementLocator broken = live("@s1:e3");
    broken.processStartTime = std::nan("");
    expectStoreError([&] { store.saveLocators({broken}, "s1"); }, Kind::serializationError);
    EXPECT_EQ(testing::readRaw(sessionFile("s1")).value(), bytes);
    EXPECT_EQ(store.loadSession("s1"), before);

    expectStoreError([&] { store.saveLocators({broken}, "s1"); }, Kind::serializationError);
    const SessionRecord after = store.save({live("@s1:e4")}, "s1");
    EXPECT_EQ(after.locators.size(), 3u);
    EXPECT_EQ(after.locators.count("@s1:e1"), 1u);
    EXPECT_EQ(after.appPid, 42);
    EXPECT_EQ(makeStore().loadSession("s1"), after);
}

// ---------------------------------------------------------------------------
// Lookup

TEST_F(ReferenceStoreTest, LookupWithoutSessionFollowsHintDefaultThenLiveSessions) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int32_t>> sessions;  // id, pid of its "@s1:e2"
        std::vector<std::string> expiredSessions;               // saved, then left to expire
        std::optional<int32_t> wantPid;
    };
    const Case cases[] = {
        {.name = "hinted session",
         .sessions = {{"s1", 1}, {"default", 2}, {"a", 3}},
         .expiredSessions = {},
         .wantPid = 1},
        {.name = "default next", .sessions = {{"default", 2}, {"a", 3}}, .expiredSessions = {}, .wantPid = 2},
        {.name = "then ascending ids", .sessions = {{"b", 4}, {"a", 3}}, .expiredSessions = {}, .wantPid = 3},
        {.name = "expired hint is skipped",
         .sessions = {{"default", 2}},
         .expiredSessions = {"s1"},
         .wantPid = 2},
        {.name = "nowhere", .sessions = {}, .expiredSessions = {"s1"}, .wantPid = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReferenceStore store(ReferenceStoreConfiguration(dir / "rt"), clock_, ::getuid());
        clock_.set(kNow - 1000);
        for (const std::string& id : c.expiredSessions) {
            store.save({testing::makeLocator("@s1:e2", kNow - 1000, kNow + 900, 99)}, id);
        }
        clock_.set(kNow);
        for (const auto& [id, pid] : c.sessions) store.save({live("@s1:e2", pid)}, id);

        const std::optional<ElementLocator> found = store.getLocator("@s1:e2");
        EXPECT_EQ(found ? std::optional<int32_t>(found->targetPid) : std::nullopt, c.wantPid);
        for (const std::string& id : c.expiredSessions) {
            EXPECT_FALSE(testing::exists(dir / "rt" + "/session-" + id + ".json"))
                << "expired session removed";
        }
    }
}

TEST_F(ReferenceStoreTest, FirstSessionHoldingTheReferenceDecidesEvenWhenExpired) {
    ReferenceStore store = makeStore();
    ElementLocator stale = live("@x:e2", 1);
    stale.expiresAt = kNow + 10;
    store.save({stale, live("@x:e3")}, "a");
    store.save({live("@x:e2", 2)}, "b");
    clock_.advance(11);
    const ReferenceStoreError error =
        expectStoreError([&] { (void)store.getLocator("@x:e2"); }, Kind::locatorExpired);
    EXPECT_EQ(error.refId, "@x:e2");
    EXPECT_EQ(error.expiredAt, kNow + 10);
    EXPECT_TRUE(testing::exists(sessionFile("a"))) << "the session stays";
}

TEST_F(ReferenceStoreTest, LookupInExplicitSession) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    EXPECT_EQ(store.getLocator("@s1:e1", "s1")->refId, "@s1:e1");
    EXPECT_EQ(store.getLocator("@s1:e9", "s1"), std::nullopt);
    const ReferenceStoreError missing =
        expectStoreError([&] { (void)store.getLocator("@s1:e1", "other"); }, Kind::sessionNotFound);
    EXPECT_EQ(missing.sessionId, "other");
    expectStoreError([&] { (void)store.getLocator("@s1:e1", "bad id"); }, Kind::invalidSessionId);

    clock_.advance(901);
    const ReferenceStoreError expired =
        expectStoreError([&] { (void)store.getLocator("@s1:e1", "s1"); }, Kind::sessionExpired);
    EXPECT_EQ(expired.expiredAt, kNow + 900);
    EXPECT_FALSE(testing::exists(sessionFile("s1")));
}

TEST_F(ReferenceStoreTest, ExpiryBoundariesUseTheInjectedClock) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    clock_.set(kNow + 900);  // equal is not expired
    EXPECT_TRUE(store.getLocator("@s1:e1", "s1").has_value());
    EXPECT_EQ(store.listActiveSessions(), std::vector<std::string>{"s1"});
    clock_.set(kNow + 900.001);
    EXPECT_EQ(store.listActiveSessions(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Extension

TEST_F(ReferenceStoreTest, ExtensionOnlyEverRaisesExpiries) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");

    clock_.advance(3);
    store.extendLocatorLifetime("@s1:e1", "s1", kNow + 100);  // earlier than both
    SessionRecord record = store.loadSession("s1");
    EXPECT_EQ(record.locators.at("@s1:e1").expiresAt, kNow + 900);
    EXPECT_EQ(record.expiresAt, kNow + 900);
    EXPECT_EQ(record.updatedAt, kNow + 3);

    store.extendLocatorLifetime("@s1:e1", "s1", kNow + 2000);
    record = store.loadSession("s1");
    EXPECT_EQ(record.locators.at("@s1:e1").expiresAt, kNow + 2000);
    EXPECT_EQ(record.expiresAt, kNow + 2000);
    EXPECT_EQ(record.createdAt, kNow);

    const ReferenceStoreError error = expectStoreError(
        [&] { store.extendLocatorLifetime("@s1:e7", "s1", kNow + 1); }, Kind::locatorNotFound);
    EXPECT_EQ(error.locatorSessionId, "s1");
    expectStoreError([&] { store.extendLocatorLifetime("@s1:e1", "nope", kNow + 1); }, Kind::sessionNotFound);
}

TEST_F(ReferenceStoreTest, ExtensionRevivesAnExpiredLocatorOfALiveSession) {
    ReferenceStore store = makeStore();
    ElementLocator shortLived = live("@s1:e1");
    shortLived.expiresAt = kNow + 10;
    store.save({shortLived, live("@s1:e2")}, "s1");
    clock_.advance(20);
    expectStoreError([&] { (void)store.getLocator("@s1:e1", "s1"); }, Kind::locatorExpired);
    store.extendLocatorLifetime("@s1:e1", "s1", kNow + 600);
    EXPECT_EQ(store.getLocator("@s1:e1", "s1")->expiresAt, kNow + 600);
}

// ---------------------------------------------------------------------------
// File and directory checks

TEST_F(ReferenceStoreTest, GroupReadableFileIsRepairedOnRead) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    ASSERT_EQ(::chmod(sessionFile("s1").c_str(), 0644), 0);
    EXPECT_EQ(store.loadSession("s1").locators.size(), 1u);
    EXPECT_EQ(testing::modeOf(sessionFile("s1")), 0600u);

    ASSERT_EQ(::chmod(sessionFile("s1").c_str(), 0400), 0);  // narrower modes pass unchanged
    EXPECT_EQ(store.loadSession("s1").locators.size(), 1u);
    EXPECT_EQ(testing::modeOf(sessionFile("s1")), 0400u);
}

TEST_F(ReferenceStoreTest, SymbolicLinkNamedLikeASessionIsRefusedThenReplaced) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    const std::string target = tmp_ / "elsewhere.json";
    testing::writeRaw(target, testing::readRaw(sessionFile("s1")).value());
    ASSERT_EQ(::unlink(sessionFile("s1").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), sessionFile("s1").c_str()), 0);

    const ReferenceStoreError error =
        expectStoreError([&] { (void)store.loadSession("s1"); }, Kind::insecureFileType);
    EXPECT_EQ(error.reason, "Session file is a symbolic link: " + sessionFile("s1"));

    const std::string before = testing::readRaw(target).value();
    store.save({live("@s1:e2")}, "s1");
    struct stat st {};
    ASSERT_EQ(::lstat(sessionFile("s1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testing::readRaw(target).value(), before) << "the link's target is never written";
    EXPECT_EQ(store.loadSession("s1").locators.count("@s1:e1"), 0u) << "the link was no existing record";
}

TEST_F(ReferenceStoreTest, FileOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to uid 65534";
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    ASSERT_EQ(::chown(sessionFile("s1").c_str(), 65534, 65534), 0);
    const ReferenceStoreError error =
        expectStoreError([&] { (void)store.loadSession("s1"); }, Kind::insecureFileOwner);
    EXPECT_EQ(error.expectedUid, ::getuid());
    EXPECT_EQ(error.actualUid, 65534u);
}

TEST_F(ReferenceStoreTest, DirectoryChecks) {
    {
        SCOPED_TRACE("mode 0755 is repaired");
        ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
        ReferenceStore store = makeStore();
        EXPECT_EQ(store.listActiveSessions(), std::vector<std::string>{});
        EXPECT_EQ(testing::modeOf(base_), 0700u);
        std::filesystem::remove_all(base_);
    }
    {
        SCOPED_TRACE("a regular file in its place");
        testing::writeRaw(base_, "x");
        ReferenceStore store = makeStore();
        const ReferenceStoreError error =
            expectStoreError([&] { store.save({live("@s1:e1")}, "s1"); }, Kind::insecureDirectoryType);
        EXPECT_EQ(error.reason, "Storage path is not a directory: " + base_);
        ASSERT_EQ(::unlink(base_.c_str()), 0);
    }
    {
        SCOPED_TRACE("a symbolic link in its place");
        const std::string real = tmp_ / "real";
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(::symlink(real.c_str(), base_.c_str()), 0);
        ReferenceStore store = makeStore();
        const ReferenceStoreError error =
            expectStoreError([&] { (void)store.listActiveSessions(); }, Kind::insecureDirectoryType);
        EXPECT_EQ(error.reason, "Storage directory path is a symbolic link: " + base_);
        EXPECT_TRUE(testing::directoryNames(real).empty()) << "nothing written through the link";
        ASSERT_EQ(::unlink(base_.c_str()), 0);
    }
    {
        SCOPED_TRACE("owned by another user");
        ReferenceStore store = makeStore(500, 900, testing::foreignUid());
        const ReferenceStoreError error =
            expectStoreError([&] { store.save({live("@s1:e1")}, "s1"); }, Kind::insecureDirectoryOwner);
        EXPECT_EQ(error.expectedUid, testing::foreignUid());
        EXPECT_EQ(error.actualUid, ::getuid());
        EXPECT_FALSE(testing::exists(sessionFile("s1")));
        // The session-less lookup reads it as "not found".
        EXPECT_EQ(store.getLocator("@s1:e1"), std::nullopt);
    }
}

// Failures the file system rarely gives (a stat right after mkdir failing, a
// chmod refused) are fed to the mapping directly.
TEST(ReferenceStoreDirectoryCheckTest, EachFailureHasItsOwnText) {
    using F = DirectoryCheckFailure;
    struct Case {
        std::string_view label;
        DirectoryCheck check;
        std::optional<std::string> description;
    };
    const std::string path = "/run/x/refs";
    const Case kCases[] = {
        {"passed", {.failure = F::none, .parent = {}, .reason = {}}, std::nullopt},
        {"mkdir failed", {.failure = F::createFailed, .error = EACCES, .parent = {}, .reason = {}},
         "Storage I/O error: Failed to create storage directory '/run/x/refs': errno 13"},
        {"stat after mkdir failed", {.failure = F::statFailed, .error = EIO, .created = true, .parent = {}, .reason = {}},
         "Storage I/O error: Failed to stat newly created directory: /run/x/refs"},
        {"chmod refused", {.failure = F::modeChangeFailed, .error = EPERM, .mode = 040755, .parent = {}, .reason = {}},
         "Insecure storage directory permissions: 0o0755 (expected 0700)."},
        {"first stat failed", {.failure = F::statFailed, .error = EACCES, .parent = {}, .reason = {}},
         "Storage I/O error: Failed to stat storage directory: /run/x/refs (errno 13)"},
        {"symbolic link", {.failure = F::symbolicLink, .parent = {}, .reason = {}},
         "Insecure storage directory: Storage directory path is a symbolic link: /run/x/refs"},
        {"not a directory", {.failure = F::notDirectory, .parent = {}, .reason = {}},
         "Insecure storage directory: Storage path is not a directory: /run/x/refs"},
        {"foreign owner", {.failure = F::foreignOwner, .actualUid = 0, .parent = {}, .reason = {}},
         "Insecure storage directory: expected UID 501, got 0."},
        {"unsafe parent",
         {.failure = F::unsafeParent, .parent = "/srv/shared", .reason = "is writable by others and not sticky"},
         "Insecure storage directory: Storage directory lies where other users can swap it: Directory "
         "'/srv/shared' is writable by others and not sticky. Next: make '/srv/shared' sticky (chmod +t) or "
         "writable by its owner only (chmod go-w), or set TMPDIR to a directory only this user can write, then "
         "retry."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const auto error = ReferenceStore::directoryCheckError(path, c.check, 501);
        ASSERT_EQ(error.has_value(), c.description.has_value());
        if (error) {
            EXPECT_EQ(error->description(), *c.description);
        }
    }
}

TEST_F(ReferenceStoreTest, CorruptFileIsRemovedOnFirstRead) {
    ReferenceStore store = makeStore();
    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    testing::writeRaw(sessionFile("s1"), R"({"sessionId":"s1","createdAt":1})");
    const ReferenceStoreError error =
        expectStoreError([&] { (void)store.loadSession("s1"); }, Kind::serializationError);
    EXPECT_EQ(error.reason.rfind("Corrupted session record at " + sessionFile("s1") + ": ", 0), 0u)
        << error.reason;
    EXPECT_FALSE(testing::exists(sessionFile("s1")));
    expectStoreError([&] { (void)store.loadSession("s1"); }, Kind::sessionNotFound);
}

TEST_F(ReferenceStoreTest, DamagedRecordTextsKeepThePositionWithoutTheLibraryPrefix) {
    ReferenceStore store = makeStore();
    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    testing::writeRaw(sessionFile("s1"), "{\"sessionId\":\n  x}");
    const ReferenceStoreError error =
        expectStoreError([&] { (void)store.loadSession("s1"); }, Kind::serializationError);
    EXPECT_EQ(
        error.reason.rfind(
            "Corrupted session record at " + sessionFile("s1") + ": parse error at line 2, column 3", 0),
        0u)
        << error.reason;
    EXPECT_EQ(error.reason.find("[json.exception"), std::string::npos) << error.reason;
}

// The store reads a locator of a session it wrote from the member's recorded
// place. Another process may rewrite the file in place after the store found
// its bytes unchanged; the member found there then belongs to another
// element, and is refused rather than acted on.
TEST_F(ReferenceStoreTest, AMemberShiftedInPlaceAfterTheCheckIsRefused) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1"), live("@s1:e2")}, "s1");
    const std::string path = sessionFile("s1");
    const std::string written = testing::readRaw(path).value();
    // The two members trade places: same length, so each recorded range now
    // holds the other's member.
    std::string swapped = written;
    for (size_t at = 0; (at = swapped.find("@s1:e", at)) != std::string::npos; at += 6) {
        char& digit = swapped[at + 5];
        digit = digit == '1' ? '2' : '1';
    }
    ASSERT_NE(swapped, written);
    ASSERT_EQ(swapped.size(), written.size());
    const auto shiftInPlace = [&swapped](const std::string& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, swapped.data(), swapped.size(), 0), static_cast<ssize_t>(swapped.size()));
        ::close(fd);
    };

    store.setCachedFileHookForTesting(shiftInPlace);
    const ReferenceStoreError lookup =
        expectStoreError([&] { (void)store.getLocator("@s1:e1", "s1"); }, Kind::serializationError);
    EXPECT_NE(lookup.reason.find("Locator '@s1:e1' is not where its session file had it"), std::string::npos)
        << lookup.reason;

    // A save copies the members it keeps from the file: a shifted one is not
    // copied under another key.
    testing::writeRaw(path, written);
    store.setCachedFileHookForTesting(shiftInPlace);
    expectStoreError([&] { (void)store.save({live("@s1:e3")}, "s1"); }, Kind::serializationError);
    EXPECT_EQ(testing::readRaw(path).value(), swapped);

    // Unchanged bytes still answer from their recorded places.
    testing::writeRaw(path, written);
    store.setCachedFileHookForTesting(nullptr);
    ReferenceStore fresh = makeStore();
    fresh.save({live("@s1:e1"), live("@s1:e2")}, "s1");
    const std::optional<ElementLocator> found = fresh.getLocator("@s1:e2", "s1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->refId, "@s1:e2");
}

TEST_F(ReferenceStoreTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    ReferenceStore store = makeStore();
    store.save({live("@s1:e1")}, "s1");
    const std::string before = testing::readRaw(sessionFile("s1")).value();
    ElementLocator broken = live("@s1:e2");
    broken.processStartTime = std::nan("");  // JSON cannot hold it
    expectStoreError([&] { store.save({broken}, "s1"); }, Kind::serializationError);
    EXPECT_EQ(testing::readRaw(sessionFile("s1")).value(), before);
    for (const std::string& name : testing::directoryNames(base_)) {
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    }
}

// ---------------------------------------------------------------------------
// Lock files of the session lock manager share the directory

TEST_F(ReferenceStoreTest, LockFilesSurviveEveryStoreOperation) {
    ReferenceStore store = makeStore();
    ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    const std::map<std::string, std::string> lockFiles{
        {"session-lock-demo.json", R"({"control_state":"human_takeover","session_id":"demo"})"},
        {"session-lock-x.json", "not a session record"},
        {"session-lock-demo.json.tmp-00ff", "{}"},
    };
    for (const auto& [name, content] : lockFiles) {
        testing::writeRaw(file(name), content);
        testing::setModificationTime(file(name), kNow - 100000);
    }

    for (const char* id : {"lock-demo", "lock-x"}) {
        expectStoreError([&] { store.save({live("@s1:e1")}, id); }, Kind::invalidSessionId);
        expectStoreError([&] { (void)store.loadSession(id); }, Kind::invalidSessionId);
        expectStoreError([&] { (void)store.getLocator("@s1:e1", id); }, Kind::invalidSessionId);
        expectStoreError([&] { store.extendLocatorLifetime("@s1:e1", id, kNow); }, Kind::invalidSessionId);
        expectStoreError([&] { store.deleteSession(id); }, Kind::invalidSessionId);
    }
    store.save({live("@s1:e1")}, "demo");
    EXPECT_EQ(store.listActiveSessions(), std::vector<std::string>{"demo"});
    EXPECT_EQ(store.getLocator("@lock-demo:e1"), std::nullopt);
    store.deleteSession("demo");
    clock_.advance(100000);
    EXPECT_EQ(store.sweepExpiredSessions(), 0);
    store.clearAllSessions();

    for (const auto& [name, content] : lockFiles) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::readRaw(file(name)), content);
    }
}

// ---------------------------------------------------------------------------
// Listing, sweeping, clearing, deleting

TEST_F(ReferenceStoreTest, ListingIsSortedAndSkipsExpiredAndUnreadable) {
    ReferenceStore store = makeStore();
    store.save({live("@a:e1")}, "b");
    store.save({live("@a:e1")}, "a");
    store.save({live("@a:e1")}, "\xC3\xA9t\xC3\xA9");  // sorts after ASCII
    clock_.set(kNow - 1000);
    store.save({live("@a:e1")}, "old");
    clock_.set(kNow);
    ASSERT_EQ(::symlink("/nonexistent", sessionFile("dangling").c_str()), 0);
    EXPECT_EQ(store.listActiveSessions(), (std::vector<std::string>{"a", "b", "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(ReferenceStoreTest, SweepRemovesDeadFilesAndCountsOnlyWhatIsGone) {
    ReferenceStore store = makeStore();
    store.save({live("@a:e1")}, "live");
    ElementLocator soon = live("@a:e1");
    soon.expiresAt = kNow + 10;
    store.save({soon, live("@a:e2")}, "half-live");  // one live locator left after the advance
    store.save({soon}, "all-locators-expired");
    store.save({}, "empty");
    clock_.set(kNow - 2000);
    store.save({testing::makeLocator("@a:e1", kNow - 2000, kNow + 900)}, "expired");
    clock_.set(kNow + 20);

    const double old = kNow + 20 - 901;
    const double young = kNow + 20 - 899;
    // Unreadable entries: gone once older than the lifetime.
    ASSERT_EQ(::symlink("/nonexistent", sessionFile("old-link").c_str()), 0);
    testing::setModificationTime(sessionFile("old-link"), old);
    ASSERT_EQ(::symlink("/nonexistent", sessionFile("young-link").c_str()), 0);
    testing::setModificationTime(sessionFile("young-link"), young);
    // A directory named like a session cannot be unlinked: not counted.
    ASSERT_EQ(::mkdir(sessionFile("stuck").c_str(), 0700), 0);
    testing::writeRaw(sessionFile("stuck") + "/keep", "x");
    testing::setModificationTime(sessionFile("stuck"), old);
    // Undecodable: removed by the read itself, not counted.
    testing::writeRaw(sessionFile("corrupt"), "[]");
    // Leftover temporaries.
    const std::string oldTemp = sessionFile("live") + ".tmp.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const std::string youngTemp = sessionFile("live") + ".tmp.1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    testing::writeRaw(oldTemp, "{");
    testing::setModificationTime(oldTemp, old);
    testing::writeRaw(youngTemp, "{");
    testing::setModificationTime(youngTemp, young);
    // Not ours at all.
    testing::writeRaw(file("notes.json"), "x");
    testing::setModificationTime(file("notes.json"), old);

    EXPECT_EQ(store.sweepExpiredSessions(), 4);  // expired, all-locators-expired, empty, old-link
    const std::vector<std::string> remaining = testing::directoryNames(base_);
    const std::set<std::string> names(remaining.begin(), remaining.end());
    for (const char* gone : {"session-expired.json", "session-all-locators-expired.json",
                             "session-empty.json", "session-old-link.json", "session-corrupt.json"}) {
        EXPECT_EQ(names.count(gone), 0u) << gone;
    }
    EXPECT_EQ(names.count(testing::lastName(oldTemp)), 0u);
    for (const char* kept : {"session-live.json", "session-half-live.json", "session-young-link.json",
                             "session-stuck.json", "notes.json"}) {
        EXPECT_EQ(names.count(kept), 1u) << kept;
    }
    EXPECT_EQ(names.count(testing::lastName(youngTemp)), 1u);
}

TEST_F(ReferenceStoreTest, ClearRemovesSessionsAndTemporariesOnly) {
    ReferenceStore store = makeStore();
    store.clearAllSessions();
    EXPECT_FALSE(testing::exists(base_)) << "clearing creates nothing";

    store.save({live("@a:e1")}, "a");
    store.save({live("@a:e1")}, "b");
    testing::writeRaw(sessionFile("a") + ".tmp.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "{");
    testing::writeRaw(file("session-lock-a.json"), "{}");
    testing::writeRaw(file("handover-consent.json"), "{}");
    store.clearAllSessions();
    EXPECT_EQ(testing::directoryNames(base_),
              (std::vector<std::string>{".reference-sessions.lock", "handover-consent.json",
                                        "session-lock-a.json"}));
}

TEST_F(ReferenceStoreTest, DeleteSession) {
    ReferenceStore store = makeStore();
    store.deleteSession("never");  // nothing there, nothing created
    EXPECT_FALSE(testing::exists(base_));
    store.save({live("@a:e1")}, "a");
    store.deleteSession("a");
    EXPECT_FALSE(testing::exists(sessionFile("a")));
    expectStoreError([&] { (void)store.loadSession("a"); }, Kind::sessionNotFound);
}

// ---------------------------------------------------------------------------
// Snapshot numbers

// Two store objects over one directory stand for two processes.
TEST_F(ReferenceStoreTest, SnapshotNumbersAreOneSequencePerSessionAcrossStores) {
    ReferenceStore server = makeStore();
    ReferenceStore commandLine = makeStore();
    server.save({live("@work:e1")}, "default");
    const std::string sessionBytes = testing::readRaw(sessionFile("default")).value();

    EXPECT_EQ(server.reserveSnapshotNumber("default"), 1);
    EXPECT_EQ(commandLine.reserveSnapshotNumber("default"), 2);
    EXPECT_EQ(server.reserveSnapshotNumber("default"), 3);
    EXPECT_EQ(commandLine.reserveSnapshotNumber("work"), 1) << "each session has its own sequence";

    EXPECT_EQ(testing::readRaw(file("session-default.counter")), "3\n");
    EXPECT_EQ(testing::modeOf(file("session-default.counter")), 0600u);
    EXPECT_EQ(testing::readRaw(sessionFile("default")), sessionBytes) << "the session file is untouched";
}

TEST_F(ReferenceStoreTest, SnapshotNumbersStayAboveEveryReferenceTheSessionHolds) {
    struct Case {
        std::string name;
        std::optional<std::string> counter;
        std::vector<std::string> refs;
        int64_t want;
    };
    const Case cases[] = {
        {"no counter yet: the session file decides", std::nullopt, {"@s7:e1", "@s2:e5", "@work:e1"}, 8},
        {"a counter behind the session file", "3\n", {"@s7:e1"}, 8},
        {"a counter ahead of the session file", "12\n", {"@s7:e1"}, 13},
        {"a counter without its line feed", "4", {}, 5},
        {"numbers beyond int64 are no snapshot numbers", std::nullopt, {"@s99999999999999999999:e1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(base_);
        ReferenceStore store = makeStore();
        std::vector<ElementLocator> locators;
        for (const std::string& ref : c.refs) locators.push_back(live(ref));
        store.save(locators, "default");
        if (c.counter) testing::writeRaw(file("session-default.counter"), *c.counter);
        EXPECT_EQ(store.reserveSnapshotNumber("default"), c.want);
        EXPECT_EQ(store.reserveSnapshotNumber("default"), c.want + 1);
    }
}

TEST_F(ReferenceStoreTest, SnapshotCounterOutlivesItsSession) {
    ReferenceStore store = makeStore();
    EXPECT_EQ(store.reserveSnapshotNumber("a"), 1);
    store.save({live("@s1:e3")}, "a");
    store.deleteSession("a");
    EXPECT_EQ(store.reserveSnapshotNumber("a"), 2);
    store.save({live("@s2:e3")}, "a");
    clock_.advance(100000);
    EXPECT_EQ(store.sweepExpiredSessions(), 1);
    store.clearAllSessions();
    EXPECT_FALSE(testing::exists(sessionFile("a")));
    EXPECT_EQ(store.reserveSnapshotNumber("a"), 3) << "@s1:e3 and @s2:e3 are never handed out again";
}

// A session at the largest number: retrying and `cleanup` change nothing,
// so the text names the file or files that hold it; moving them aside, as it
// says, frees the session.
TEST_F(ReferenceStoreTest, ASessionAtTheLargestSnapshotNumberNamesTheFilesThatHoldIt) {
    const std::string largest = "9223372036854775807";
    struct Case {
        std::string name;
        std::string counter;        // "" for none
        std::string ref;            // the session file's one reference
        bool counterNamed, sessionNamed;
        int64_t after;              // the number reserved once the named files are aside
    };
    const Case cases[] = {
        {"the counter", largest + "\n", "@s4:e1", true, false, 5},
        {"the session file", "12\n", "@s" + largest + ":e1", false, true, 13},
        {"both", largest + "\n", "@s" + largest + ":e1", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(base_);
        ReferenceStore store = makeStore();
        store.save({live(c.ref)}, "default");
        testing::writeRaw(file("session-default.counter"), c.counter);
        const std::string counterFile = file("session-default.counter");
        const std::string session = sessionFile("default");
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ReferenceStoreError error =
                expectStoreError([&] { (void)store.reserveSnapshotNumber("default"); }, Kind::serializationError);
            EXPECT_NE(error.reason.find("Session 'default' has reached the largest snapshot number (" + largest +
                                        ")"),
                      std::string::npos)
                << error.reason;
            std::string step = "Next: move ";
            if (c.counterNamed) step += "'" + counterFile + "'";
            if (c.counterNamed && c.sessionNamed) step += " and ";
            if (c.sessionNamed) step += "'" + session + "'";
            EXPECT_NE(error.reason.find(step + " aside; "), std::string::npos) << error.reason;
            EXPECT_EQ(error.reason.find("cleanup"), std::string::npos) << error.reason;
            EXPECT_EQ(error.reason.find("retry"), std::string::npos) << error.reason;
            // `cleanup` keeps both: the number is sound, only used up.
            (void)store.sweepExpiredSessions();
            EXPECT_EQ(testing::readRaw(counterFile), c.counter);
            EXPECT_TRUE(testing::exists(session));
        }
        for (const auto& [named, path] : {std::pair{c.counterNamed, counterFile}, std::pair{c.sessionNamed, session}}) {
            if (named) {
                ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0);
            }
        }
        EXPECT_EQ(store.reserveSnapshotNumber("default"), c.after);
    }
}

TEST_F(ReferenceStoreTest, DamagedOrPlantedCounterIsRefusedAndLeftAlone) {
    const char* const damaged[] = {"", "\n", "abc", "-1", "+3", "1.5", " 3", "3\n\n",
                                   "99999999999999999999", "9223372036854775807"};
    for (const char* content : damaged) {
        SCOPED_TRACE(content);
        std::filesystem::remove_all(base_);
        ReferenceStore store = makeStore();
        store.save({live("@s4:e1")}, "default");
        testing::writeRaw(file("session-default.counter"), content);
        const ReferenceStoreError error =
            expectStoreError([&] { (void)store.reserveSnapshotNumber("default"); }, Kind::serializationError);
        EXPECT_NE(error.reason.find(file("session-default.counter")), std::string::npos) << error.reason;
        EXPECT_EQ(testing::readRaw(file("session-default.counter")), content);
        // `cleanup` sweeps a damaged counter (its text says so, and what it
        // costs); one at the largest number is sound, only used up.
        const bool usedUp = std::string_view(content) == "9223372036854775807";
        if (!usedUp) {
            EXPECT_NE(
                error.reason.find("Next: run kestrane cleanup, which removes a damaged counter, or move the "
                                  "file aside; the session's snapshot numbers then start again above the "
                                  "ones its session file still holds"),
                std::string::npos)
                << error.reason;
        }
        (void)store.sweepExpiredSessions();
        EXPECT_EQ(testing::exists(file("session-default.counter")), usedUp);
        if (!usedUp) {
            EXPECT_EQ(store.reserveSnapshotNumber("default"), 5) << "above @s4:e1 of the session file";
        }
    }

    std::filesystem::remove_all(base_);
    ReferenceStore store = makeStore();
    store.save({}, "default");
    const std::string target = tmp_ / "elsewhere";
    testing::writeRaw(target, "1\n");
    ASSERT_EQ(::symlink(target.c_str(), file("session-default.counter").c_str()), 0);
    const ReferenceStoreError error =
        expectStoreError([&] { (void)store.reserveSnapshotNumber("default"); }, Kind::insecureFileType);
    EXPECT_EQ(error.reason, "Snapshot counter file is a symbolic link: " + file("session-default.counter"));
    EXPECT_EQ(testing::readRaw(target), "1\n") << "nothing written through the link";

    expectStoreError([&] { (void)store.reserveSnapshotNumber("lock-x"); }, Kind::invalidSessionId);
}

TEST_F(ReferenceStoreTest, ConcurrentReservationsFromSeveralProcessesNeverRepeat) {
    constexpr int kProcesses = 6;
    constexpr int kPerProcess = 20;
    const std::vector<int> codes = testing::raceInChildren(kProcesses, [&](int p) {
        ReferenceStore store = makeStore();
        std::string numbers;
        for (int i = 0; i < kPerProcess; ++i) numbers += std::to_string(store.reserveSnapshotNumber("shared")) + " ";
        testing::writeRaw(tmp_ / ("numbers-" + std::to_string(p)), numbers);
        return 0;
    });
    for (const int code : codes) EXPECT_EQ(code, 0);

    std::set<int64_t> seen;
    for (int p = 0; p < kProcesses; ++p) {
        std::istringstream in(testing::readRaw(tmp_ / ("numbers-" + std::to_string(p))).value());
        for (int64_t n = 0; in >> n;) EXPECT_TRUE(seen.insert(n).second) << n << " handed out twice";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kPerProcess));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), kProcesses * kPerProcess);
}

// ---------------------------------------------------------------------------
// Several processes

TEST_F(ReferenceStoreTest, ConcurrentSavesFromSeveralProcessesAllSurvive) {
    constexpr int kProcesses = 6;
    constexpr int kPerProcess = 5;
    const std::vector<int> codes = testing::raceInChildren(kProcesses, [&](int p) {
        ReferenceStore store = makeStore();
        for (int i = 0; i < kPerProcess; ++i) {
            store.save({live("@p" + std::to_string(p) + ":e" + std::to_string(i))}, "shared");
        }
        return 0;
    });
    for (const int code : codes) EXPECT_EQ(code, 0);

    ReferenceStore store = makeStore();
    EXPECT_EQ(store.loadSession("shared").locators.size(), static_cast<size_t>(kProcesses * kPerProcess));
}

}  // namespace
}  // namespace kestrane
