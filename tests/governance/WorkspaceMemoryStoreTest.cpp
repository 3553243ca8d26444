#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "core/POSIXFileLock.h"
#include "core/ServiceError.h"
#include "governance/WorkspaceMemoryStore.h"
#include "support/Environment.h"
#include "support/Json.h"
#include "support/Time.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

constexpr double kNow = 1'718'000'000.5;
constexpr std::string_view kNowBackup = "workspace-memory.corrupt-1718000000500.bak";

using testing::overwriteFile;
using testing::readFile;

struct ErrorSeen {
    WorkspaceMemoryErrorCode code;
    std::string ruleId;
    std::string reason;
};

// The WorkspaceMemoryError `body` throws; fails the test on anything else.
ErrorSeen memoryError(const std::function<void()>& body) {
    try {
        body();
    } catch (const WorkspaceMemoryError& error) {
        return {error.code(), error.ruleId(), error.reason()};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

using testing::runInChild;

std::vector<std::string> keysOf(const std::vector<WorkspaceMemoryEntry>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.key);
    return keys;
}

class WorkspaceMemoryStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_);
        env_.set("HOME", home_);
    }

    WorkspaceMemoryStore makeStore() { return WorkspaceMemoryStore(base_, clock_, env_); }
    std::string file() const { return base_ + "/workspace-memory.json"; }

    WorkspaceMemoryEntry put(WorkspaceMemoryStore& store, std::string_view key,
                             std::string_view value = "make test", std::string_view scope = "global",
                             std::vector<std::string> tags = {}) {
        return store.upsert(scope, key, value, tags, "tester", kNow);
    }

    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(base_)) {
            std::string name = entry.path().filename().string();
            if (name.find(".bak") != std::string::npos) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(base_)) {
            std::string name = entry.path().filename().string();
            if (name.find(".tmp.") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    // An entry object as the file holds it.
    static Json entryJson(std::string key, std::string value, std::string scope = "global") {
        return toJson(
            WorkspaceMemoryEntry::make(std::move(key), std::move(value), {}, std::move(scope), "hand", 1.0));
    }
    void writeEnvelope(const Json& entriesByScope) const {
        fs::create_directories(base_);
        Json envelope = {
            {"schemaVersion", "kestrane.memory.v1"}, {"updatedAt", 5.0}, {"entriesByScope", entriesByScope}};
        overwriteFile(file(), writeJson(envelope, JsonStyle::pretty));
    }

    testing::TempDir tmp_{"memory"};
    std::string root_ = tmp_.path();
    std::string home_ = root_ + "/home";
    std::string base_ = root_ + "/config";
    MapEnvironment env_;
    ManualClock clock_{kNow};
};

TEST_F(WorkspaceMemoryStoreTest, MissingFileIsAnEmptyStoreUntilTheFirstWrite) {
    auto store = makeStore();
    EXPECT_TRUE(fs::is_directory(base_));
    EXPECT_FALSE(fs::exists(base_ + "/.memory.lock")) << "construction touches no file";
    EXPECT_TRUE(store.listVerified().empty());
    EXPECT_FALSE(store.remove("global", "anything", kNow));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(base_ + "/.memory.lock"));

    WorkspaceMemoryEntry stored =
        store.upsert(" ", "  test_cmd ", "\t make test \n", {"ci"}, " agent ", kNow);
    EXPECT_EQ(stored, WorkspaceMemoryEntry::make("test_cmd", "make test", {"ci"}, "global", " agent ", kNow));
    EXPECT_FALSE(stored.authoritative);
    EXPECT_EQ(store.listVerified(), std::vector<WorkspaceMemoryEntry>{stored});

    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = readFile(file());
    EXPECT_LT(text.find("\"entriesByScope\""), text.find("\"schemaVersion\""));
    EXPECT_LT(text.find("\"schemaVersion\""), text.rfind("\"updatedAt\""));
    EXPECT_LT(text.find("\"authoritative\" : false"), text.find("\"key\""));
    EXPECT_LT(text.find("\"tags\""), text.find("\"updatedBy\""));
    EXPECT_LT(text.find("\"value\""), text.find("\"workspaceScope\""));
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";

    Json json = parseJson(text);
    EXPECT_EQ(json["schemaVersion"], "kestrane.memory.v1");
    EXPECT_EQ(json["updatedAt"].get<double>(), kNow);
    ASSERT_EQ(json["entriesByScope"].size(), 1u);
    EXPECT_EQ(workspaceMemoryEntryFromJson(json["entriesByScope"]["global"][0]), stored);
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(WorkspaceMemoryStoreTest, UpsertReplacesTheWholeNoteOfAnEquivalentKey) {
    auto store = makeStore();
    store.upsert("global", "caf\u00e9", "one", {"a", "b"}, "first", kNow);
    WorkspaceMemoryEntry second = store.upsert("global", "cafe\u0301", "two", {}, "second", kNow + 5);
    auto entries = store.listVerified("global");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], second);
    EXPECT_EQ(entries[0].key, "cafe\u0301");
    EXPECT_TRUE(entries[0].tags.empty());
    EXPECT_EQ(entries[0].updatedBy, "second");
}

TEST_F(WorkspaceMemoryStoreTest, KeysSortByCodePointAfterNormalisation) {
    auto store = makeStore();
    for (std::string_view key : {"b", "e\u0301x", "alpha", "Zeta", "f", "B"}) put(store, key);
    // Decomposed "éx" sorts as U+00E9, after every ASCII letter.
    const std::vector<std::string> expected = {"B", "Zeta", "alpha", "b", "f", "e\u0301x"};
    EXPECT_EQ(keysOf(store.listVerified("global")), expected);
    Json json = parseJson(readFile(file()));
    std::vector<std::string> stored;
    for (const auto& entry : json["entriesByScope"]["global"]) stored.push_back(entry["key"]);
    EXPECT_EQ(stored, expected);
}

TEST_F(WorkspaceMemoryStoreTest, TagsAreTrimmedAndCappedAtEight) {
    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"blanks dropped", {" build ", "", "   ", "ci"}, {"build", "ci"}},
        {"first eight kept",
         {"", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
         {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"duplicates kept", {"x", "x"}, {"x", "x"}},
        {"none", {}, {}},
    };
    auto store = makeStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.upsert("global", "tagged", "v", c.given, "t", kNow).tags, c.stored);
        EXPECT_EQ(store.listVerified("global")[0].tags, c.stored);
    }
}

TEST_F(WorkspaceMemoryStoreTest, GuardRefusalsTouchNoFile) {
    auto store = makeStore();
    struct Case {
        const char* key;
        std::string value;
        WorkspaceMemoryErrorCode code;
        const char* rule;
    };
    const Case cases[] = {
        {"api_key", "x", WorkspaceMemoryErrorCode::secretRejected, "key1_forbidden_key_name:key"},
        {"note", " " + std::string(2048, 'a'), WorkspaceMemoryErrorCode::invalidMemoryInput, "value_bounds"},
        {"note", "ghp_0123456789", WorkspaceMemoryErrorCode::secretRejected, "key1_token_prefix"},
        {"a b", "x", WorkspaceMemoryErrorCode::invalidMemoryInput, "key_charset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ErrorSeen error = memoryError([&] { put(store, c.key, c.value); });
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.ruleId, c.rule);
    }
    EXPECT_TRUE(fs::is_empty(base_)) << "not even the lock file";
    EXPECT_EQ(put(store, "note", std::string(2047, 'a') + " ").value, std::string(2047, 'a'));
}

TEST_F(WorkspaceMemoryStoreTest, ScopesNameOneDirectoryHoweverSpelled) {
    fs::create_directories(home_ + "/proj");
    fs::create_symlink(home_ + "/proj", root_ + "/proj-link");
    for (std::string_view global : {"", "  \n", "global", " global "}) {
        SCOPED_TRACE(global);
        EXPECT_EQ(WorkspaceMemoryStore::normalizeScope(global, env_), "global");
    }
    EXPECT_EQ(WorkspaceMemoryStore::normalizeScope("GLOBAL", env_),
              POSIXFileLock::canonicalizePathPreservingMissingLeaf(fs::current_path().string() + "/GLOBAL"));
    for (const std::string& spelled : {std::string("~/proj"), home_ + "/proj/", home_ + "/x/../proj",
                                       root_ + "/proj-link", std::string("~/proj/.")}) {
        SCOPED_TRACE(spelled);
        EXPECT_EQ(WorkspaceMemoryStore::normalizeScope(spelled, env_), home_ + "/proj");
    }
    EXPECT_EQ(WorkspaceMemoryStore::normalizeScope("~/missing/leaf/", env_), home_ + "/missing/leaf");

    auto store = makeStore();
    put(store, "python_path", "/usr/bin/python3", "~/proj");
    put(store, "test_cmd", "pytest", root_ + "/proj-link/");
    put(store, "build_cmd", "make", "global");
    EXPECT_EQ(keysOf(store.listVerified(home_ + "/proj")),
              (std::vector<std::string>{"python_path", "test_cmd"}));
    EXPECT_EQ(store.listVerified(home_ + "/proj")[0].workspaceScope, home_ + "/proj");
    EXPECT_EQ(keysOf(store.listVerified("global")), (std::vector<std::string>{"build_cmd"}));
    EXPECT_TRUE(store.listVerified(home_ + "/other").empty());
}

TEST_F(WorkspaceMemoryStoreTest, ScopeHoldsAtMostSixtyFourNotes) {
    auto store = makeStore();
    for (int i = 0; i < 64; ++i) put(store, "note_" + std::to_string(100 + i));
    const std::string full = readFile(file());
    ErrorSeen error = memoryError([&] { put(store, "note_999"); });
    EXPECT_EQ(error.code, WorkspaceMemoryErrorCode::capacityExceeded);
    EXPECT_EQ(error.ruleId, "max_entries");
    EXPECT_EQ(error.reason, "Workspace memory limit (64 notes) reached for scope 'global'.");
    EXPECT_EQ(readFile(file()), full);

    EXPECT_EQ(put(store, "note_110", "replaced").value, "replaced");
    put(store, "note_999", "elsewhere", home_);
    EXPECT_EQ(store.listVerified("global").size(), 64u);
    EXPECT_EQ(store.listVerified(home_).size(), 1u);
}

TEST_F(WorkspaceMemoryStoreTest, RefusedStoredNotesAreHiddenButStillCount) {
    Json global = Json::array();
    for (int i = 0; i < 63; ++i) global.push_back(entryJson("note_" + std::to_string(100 + i), "make"));
    global.push_back(entryJson("ghost", "ghp_ABCDEFGH12345678"));
    global.push_back(entryJson("cloud_token", "benign"));  // a key the guard refuses now
    Json scopes = Json::object();
    scopes["global"] = global;
    writeEnvelope(scopes);
    auto store = makeStore();

    EXPECT_EQ(store.listVerified().size(), 63u);
    EXPECT_EQ(store.listVerified("global").size(), 63u);
    EXPECT_EQ(memoryError([&] { put(store, "note_999"); }).ruleId, "max_entries");
    EXPECT_TRUE(store.remove("global", "cloud_token", kNow));
    EXPECT_EQ(put(store, "ghost", "fine now").value, "fine now");
    EXPECT_EQ(store.listVerified("global").size(), 64u);
    EXPECT_TRUE(store.remove("global", " ghost ", kNow));
    EXPECT_EQ(store.listVerified("global").size(), 63u);
}

TEST_F(WorkspaceMemoryStoreTest, ListingAcrossScopesAndByTag) {
    Json file = Json::object();
    file["global"] = Json::array({entryJson("zeta", "1"), entryJson("Alpha", "2")});
    file[home_] = Json::array({entryJson("mid", "3", home_)});
    Json trusted = entryJson("flagged", "4", home_);
    trusted["authoritative"] = true;  // whatever the file says is kept
    trusted["tags"] = Json::array({"CI", "lint"});
    file[home_].push_back(trusted);
    file["global"][0]["tags"] = Json::array({"ci"});
    writeEnvelope(file);
    auto store = makeStore();

    struct Case {
        std::optional<std::string> scope;
        std::optional<std::string> tag;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"Alpha", "flagged", "mid", "zeta"}},
        {"   ", " ", {"Alpha", "flagged", "mid", "zeta"}},
        {std::nullopt, " Ci ", {"flagged", "zeta"}},
        {home_, std::nullopt, {"mid", "flagged"}},  // one scope: stored order
        {home_, "LINT", {"flagged"}},
        {"global", "lint", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.value_or("<none>") + " / " + c.tag.value_or("<none>"));
        std::optional<std::string_view> scope, tag;
        if (c.scope) scope = *c.scope;
        if (c.tag) tag = *c.tag;
        EXPECT_EQ(keysOf(store.listVerified(scope, tag)), c.keys);
    }
    auto flagged = store.listVerified(home_, "lint");
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_TRUE(flagged[0].authoritative);
}

TEST_F(WorkspaceMemoryStoreTest, DeleteKeepsTheEmptyScopeAndWritesOnlyOnChange) {
    auto store = makeStore();
    put(store, "caf\u00e9", "x", home_);
    EXPECT_FALSE(store.remove(home_, "other", kNow + 1));
    EXPECT_FALSE(store.remove("global", "caf\u00e9", kNow + 1));
    const std::string before = readFile(file());
    EXPECT_FALSE(store.remove(home_ + "/", "absent", kNow + 2));
    EXPECT_EQ(readFile(file()), before);

    EXPECT_TRUE(store.remove(home_ + "/", " cafe\u0301 ", kNow + 3));
    Json json = parseJson(readFile(file()));
    EXPECT_EQ(json["entriesByScope"][home_], Json::array());
    EXPECT_EQ(json["updatedAt"].get<double>(), kNow + 3);
    EXPECT_TRUE(store.listVerified(home_).empty());
}

TEST_F(WorkspaceMemoryStoreTest, CorruptFileIsPreservedNeverOverwritten) {
    auto store = makeStore();
    put(store, "note", "x");
    overwriteFile(file(), "{");
    const std::string expectedReason = "Malformed workspace-memory.json preserved cleanly at '" +
                                       std::string(kNowBackup) +
                                       "' without overwriting; inspect or repair before modifying notes.";

    ErrorSeen error = memoryError([&] { (void)store.listVerified(); });
    EXPECT_EQ(error.code, WorkspaceMemoryErrorCode::corruptStore);
    EXPECT_EQ(error.ruleId, "corrupt_json_preserved");
    EXPECT_EQ(error.reason, expectedReason);
    EXPECT_EQ(backups(), std::vector<std::string>{std::string(kNowBackup)});
    EXPECT_EQ(readFile(base_ + "/" + std::string(kNowBackup)), "{");
    struct stat st {};
    ASSERT_EQ(::lstat((base_ + "/" + std::string(kNowBackup)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Every later operation fails the same way and names the same backup.
    clock_.advance(10);
    EXPECT_EQ(memoryError([&] { put(store, "other", "y"); }).reason, expectedReason);
    EXPECT_EQ(memoryError([&] { (void)store.remove("global", "note", kNow); }).reason, expectedReason);
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_EQ(readFile(file()), "{");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(WorkspaceMemoryStoreTest, DifferentCorruptContentsNeverShareABackup) {
    auto store = makeStore();
    struct Step {
        const char* content;
        double clock;
        std::string backup;
    };
    const std::string ms = "workspace-memory.corrupt-1718000000500";
    const Step steps[] = {
        {"{", kNow, ms + ".bak"},
        {"[", kNow, ms + "-1.bak"},  // same millisecond, other bytes
        {"{", kNow, ms + ".bak"},    // identical bytes: the existing backup
        {"[", kNow, ms + "-1.bak"},
        {"x", kNow, ms + "-2.bak"},
        {"y", kNow - 1, "workspace-memory.corrupt-1717999999500.bak"},
        {"z", kNow, ms + "-3.bak"},  // the clock back on a taken name
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.content);
        overwriteFile(file(), step.content);
        clock_.set(step.clock);
        ErrorSeen error = memoryError([&] { (void)store.listVerified(); });
        EXPECT_EQ(error.ruleId, "corrupt_json_preserved");
        EXPECT_NE(error.reason.find("'" + step.backup + "'"), std::string::npos) << error.reason;
        EXPECT_EQ(readFile(base_ + "/" + step.backup), step.content);
    }
    EXPECT_EQ(backups().size(), 5u);
    EXPECT_EQ(readFile(base_ + "/" + ms + ".bak"), "{");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(WorkspaceMemoryStoreTest, UndecodableContentsTakeTheCorruptPath) {
    Json missingAuthoritative = entryJson("note", "x");
    missingAuthoritative.erase("authoritative");
    Json wrongTags = entryJson("note", "x");
    wrongTags["tags"] = "ci";
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"other schema", R"({"schemaVersion":"kestrane.memory.v2","updatedAt":1,"entriesByScope":{}})"},
        {"missing updatedAt", R"({"schemaVersion":"kestrane.memory.v1","entriesByScope":{}})"},
        {"scope not a list",
         R"({"schemaVersion":"kestrane.memory.v1","updatedAt":1,"entriesByScope":{"global":{}}})"},
        {"entry without authoritative",
         writeJson(Json{{"schemaVersion", "kestrane.memory.v1"},
                        {"updatedAt", 1},
                        {"entriesByScope", {{"global", Json::array({missingAuthoritative})}}}})},
        {"tags not a list", writeJson(Json{{"schemaVersion", "kestrane.memory.v1"},
                                           {"updatedAt", 1},
                                           {"entriesByScope", {{"global", Json::array({wrongTags})}}}})},
        {"invalid UTF-8", "{\"schemaVersion\":\"\xff\"}"},
    };
    auto store = makeStore();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        clock_.set(kNow + static_cast<double>(i));
        overwriteFile(file(), cases[i].content);
        EXPECT_EQ(memoryError([&] { (void)store.listVerified(); }).ruleId, "corrupt_json_preserved");
        EXPECT_EQ(readFile(file()), cases[i].content);
    }
    EXPECT_EQ(backups().size(), std::size(cases));

    // Unknown members are no reason to refuse a file.
    Json extra = entryJson("note", "x");
    extra["color"] = "blue";
    overwriteFile(file(), writeJson(Json{{"schemaVersion", "kestrane.memory.v1"},
                                         {"updatedAt", 1},
                                         {"more", 1},
                                         {"entriesByScope", {{"global", Json::array({extra})}}}}));
    EXPECT_EQ(keysOf(store.listVerified()), std::vector<std::string>{"note"});
}

TEST_F(WorkspaceMemoryStoreTest, FileMustBeARegularFileOfOurs) {
    auto store = makeStore();
    const char* check = "workspace-memory.json failed regular-file or UID check.";
    overwriteFile(root_ + "/target.json", "{");
    fs::create_symlink(root_ + "/target.json", file());
    ErrorSeen error = memoryError([&] { (void)store.listVerified(); });
    EXPECT_EQ(error.ruleId, "symlink_or_uid");
    EXPECT_EQ(error.reason, check);
    EXPECT_TRUE(backups().empty());
    fs::remove(file());

    fs::create_directory(file());
    EXPECT_EQ(memoryError([&] { put(store, "note", "x"); }).ruleId, "symlink_or_uid");
    fs::remove(file());

    // The mode is not checked on reading.
    put(store, "note", "x");
    ::chmod(file().c_str(), 0644);
    EXPECT_EQ(store.listVerified().size(), 1u);
}

TEST_F(WorkspaceMemoryStoreTest, ForeignOwnedFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    auto store = makeStore();
    put(store, "note", "x");
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    EXPECT_EQ(memoryError([&] { (void)store.listVerified(); }).ruleId, "symlink_or_uid");
}

TEST_F(WorkspaceMemoryStoreTest, UnreadableFileIsReportedWithoutABackup) {
    auto store = makeStore();
    put(store, "note", "x");
    // Root reads any file, so the check runs as an unprivileged user in a child.
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::lchown(root_.c_str(), 65534, 65534), 0);
    }
    int status = runInChild([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        if (::chmod(file().c_str(), 0) != 0) return 11;
        WorkspaceMemoryStore child(base_, clock_, env_);
        try {
            (void)child.listVerified();
            return 12;
        } catch (const WorkspaceMemoryError& error) {
            if (error.ruleId() != "read_failed") return 13;
            if (error.reason() != "Unable to read workspace-memory.json.") return 14;
            if (error.code() != WorkspaceMemoryErrorCode::corruptStore) return 15;
        }
        return child.list().empty() ? 0 : 16;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(backups().empty());
}

TEST_F(WorkspaceMemoryStoreTest, FailedBackupIsAnErrorOfItsOwn) {
    auto store = makeStore();
    const std::string corrupt = "{" + std::string(200, ' ');
    overwriteFile(file(), corrupt);
    // A file-size limit makes the copy's write fail, for root too.
    int status = runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            16, 16
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        try {
            (void)store.listVerified();
            return 11;
        } catch (const WorkspaceMemoryError& error) {
            if (error.ruleId() != "backup_failed") return 12;
            if (error.reason() !=
                "Malformed workspace-memory.json was left untouched, but no backup could be "
                "written; inspect or repair before modifying notes.") {
                return 13;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(readFile(file()), corrupt);

    // Without the limit the backup is made.
    EXPECT_EQ(memoryError([&] { (void)store.listVerified(); }).ruleId, "corrupt_json_preserved");
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(WorkspaceMemoryStoreTest, FailedWriteLeavesTheFileAndNoTemporary) {
    auto store = makeStore();
    put(store, "note", "x");
    const std::string before = readFile(file());
    int status = runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            64, 64
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        try {
            put(store, "other", std::string(500, 'b'));
            return 11;
        } catch (const ServiceError& error) {
            // A failed write is the storage error naming the file, never a damaged store.
            if (error.kind() != ServiceError::Case::storageIOError) return 12;
            if (std::string(error.what()).find("Unable to write workspace memory file '" + file() + "'") ==
                std::string::npos) {
                return 13;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(file()), before);
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(WorkspaceMemoryStoreTest, LockAndDirectoryFailures) {
    auto store = makeStore();
    fs::create_symlink(root_ + "/elsewhere", base_ + "/.memory.lock");
    ErrorSeen error = memoryError([&] { (void)store.listVerified(); });
    EXPECT_EQ(error.code, WorkspaceMemoryErrorCode::corruptStore);
    EXPECT_EQ(error.ruleId, "lock_io");
    EXPECT_EQ(error.reason, "Unable to open lock file '.memory.lock' (errno 40).");
    EXPECT_TRUE(store.list().empty());
    fs::remove(base_ + "/.memory.lock");

    // The constructor passes the directory check's own error out unchanged.
    fs::create_directories(root_ + "/real");
    fs::create_symlink(root_ + "/real", root_ + "/link");
    try {
        WorkspaceMemoryStore linked(root_ + "/link", clock_, env_);
        ADD_FAILURE() << "a linked directory was accepted";
    } catch (const POSIXFileLock::LockError& lockError) {
        EXPECT_EQ(lockError.reason(), "Config directory failed symlink or UID check.");
    }

    MapEnvironment withConfig;
    withConfig.set("HOME", home_);
    withConfig.set("KESTRANE_CONFIG_DIR", "~/cfg");
    WorkspaceMemoryStore defaulted(std::nullopt, clock_, withConfig);
    EXPECT_EQ(defaulted.baseDirectory(), home_ + "/cfg");
    EXPECT_EQ(defaulted.filePath(), home_ + "/cfg/workspace-memory.json");
}

TEST_F(WorkspaceMemoryStoreTest, ConcurrentProcessesKeepEveryNote) {
    constexpr int kProcesses = 4;
    constexpr int kNotesEach = 5;
    { auto store = makeStore(); }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(testing::startChild([&, p] {
            WorkspaceMemoryStore store(base_, clock_, env_);
            for (int i = 0; i < kNotesEach; ++i) {
                store.upsert("global", "n" + std::to_string(p) + "_" + std::to_string(i), "v", {}, "p", kNow);
            }
            return 0;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(testing::waitChild(pid), 0);
    auto store = makeStore();
    EXPECT_EQ(store.listVerified().size(), static_cast<size_t>(kProcesses * kNotesEach));
}

}  // namespace
}  // namespace kestrane
