#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "GovernanceTestFiles.h"
#include "TestSupport/ChildProcess.h"
#include "core/ElementLocator.h"
#include "governance/AuditEmitter.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/StoredRecord.h"
#include "support/Time.h"

namespace kestrane {
namespace {

using testing::joinLines;
using testing::readFile;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;

}  // namespace

// Readable failure output for verification results.
void PrintTo(const AuditVerification& v, std::ostream* out) {
    *out << "{isValid=" << v.isValid << ", eventCount=" << v.eventCount
         << ", error=" << (v.error ? "\"" + *v.error + "\"" : std::string("none")) << "}";
}

namespace {

AuditRecord record(std::string toolName = "desktop_click", std::string outcome = "ok") {
    AuditRecord r;
    r.eventType = AuditEventType::toolCompleted;
    r.toolName = std::move(toolName);
    r.action = "click";
    r.outcome = std::move(outcome);
    return r;
}

template <typename F>
AuditError catchAuditError(F&& body) {
    try {
        body();
    } catch (const AuditError& error) {
        return error;
    }
    ADD_FAILURE() << "no AuditError";
    return AuditError::auditWriteFailed("none");
}

class AuditEmitterTest : public ::testing::Test {
  protected:
    std::string logDir() const { return dir_ / "logs"; }
    std::string logPath() const { return logDir() + "/audit.jsonl"; }
    std::unique_ptr<AuditEmitter> emitter() {
        return std::make_unique<AuditEmitter>(logPath(), ::getuid(), clock_, env_);
    }
    // A log of `count` good events, written by the emitter.
    std::vector<std::string> writeLog(int count) {
        auto e = emitter();
        for (int i = 0; i < count; ++i) {
            clock_.advance(1.5);
            (void)e->emit(record("tool_" + std::to_string(i)));
        }
        return splitLines(readFile(logPath()));
    }
    AuditVerification verify() { return emitter()->verifyAuditLogIntegrity(); }

    TempDir dir_;
    ManualClock clock_{1'718'000'000.5};
    MapEnvironment env_;
};

// ---------------------------------------------------------------------------
// Appending

TEST_F(AuditEmitterTest, FirstEventsStartAndContinueTheChain) {
    auto e = emitter();
    EXPECT_EQ(testing::modeOf(logDir()), 0700);
    const AuditEvent first = e->emit(record());
    EXPECT_EQ(testing::modeOf(logPath()), 0600);
    EXPECT_EQ(first.sequenceNumber, 0u);
    EXPECT_EQ(first.previousEventHash, std::string(64, '0'));
    EXPECT_EQ(first.timestamp, 1'718'000'000.5);
    EXPECT_EQ(first.timestampIso, "2024-06-10T06:13:20Z");
    EXPECT_EQ(first.eventHash, first.computedHash());
    EXPECT_EQ(first.eventId.size(), 36u);
    EXPECT_EQ(first.eventId.find_first_of("abcdef"), std::string::npos) << "upper-case UUID";

    // No broker context: the operator identity, correlated with the event itself.
    EXPECT_EQ(first.tenantId, "system_operator");
    EXPECT_EQ(first.spaceId, "operator_space");
    EXPECT_EQ(first.conversationId, "operator_session");
    EXPECT_EQ(first.turnId, "0");
    EXPECT_EQ(first.runId, "0");
    EXPECT_EQ(first.agentId, "operator");
    EXPECT_EQ(first.correlationId, first.eventId);
    EXPECT_EQ(first.fencingToken, std::nullopt);

    const AuditEvent second = e->emit(record());
    EXPECT_EQ(second.sequenceNumber, 1u);
    EXPECT_EQ(second.previousEventHash, first.eventHash);

    // One compact, key-sorted line per event.
    EXPECT_EQ(readFile(logPath()), writeJson(toJson(first)) + "\n" + writeJson(toJson(second)) + "\n");
    EXPECT_EQ(e->verifyAuditLogIntegrity(), (AuditVerification{true, 2, std::nullopt}));
}

TEST_F(AuditEmitterTest, BrokerContextSuppliesTheIdentity) {
    const BrokerContext context = BrokerContext::make(
        "tenant", "space", "0b7f3c2e-1d2a-4f5b-9c8d-7e6f5a4b3c2d", "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d",
        "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "agent", "99999999-8888-4777-a666-555555555555", "42");
    AuditRecord r = record();
    r.context = context;
    r.refId = "e7";
    r.targetDigest = "td";
    r.errorCode = "NOPE";
    r.executionTimeMs = 3.25;
    const AuditEvent event = emitter()->emit(r);
    EXPECT_EQ(event.tenantId, "tenant");
    EXPECT_EQ(event.turnId, context.turnId);
    EXPECT_EQ(event.correlationId, context.correlationId);
    EXPECT_EQ(event.fencingToken, "42");
    EXPECT_EQ(event.refId, "e7");
    EXPECT_EQ(event.targetDigest, "td");
    EXPECT_EQ(event.errorCode, "NOPE");
    EXPECT_EQ(event.executionTimeMs, 3.25);
    EXPECT_EQ(auditEventFromJson(parseJson(readFile(logPath()))), event);
}

TEST_F(AuditEmitterTest, ArgumentsAreScrubbedBeforeTheyReachTheLog) {
    AuditRecord r = record();
    r.arguments = AuditScrubbing::Arguments{{"text", AnyCodable("my password is hunter2")},
                                            {"limit", AnyCodable(int64_t{10})}};
    r.sanitizedSummary = std::map<std::string, std::string>{{"limit", "11"}};
    const AuditEvent event = emitter()->emit(r);
    const std::map<std::string, std::string> scrubbed{{"limit", "10"}, {"text", "[REDACTED]"}};
    EXPECT_EQ(event.argumentsDigest, computeArgumentsDigest(scrubbed));
    EXPECT_EQ(event.sanitizedSummary,
              (std::map<std::string, std::string>{{"limit", "11"}, {"text", "[REDACTED]"}}));
    EXPECT_EQ(readFile(logPath()).find("hunter2"), std::string::npos);

    AuditRecord empty = record();
    empty.arguments = AuditScrubbing::Arguments{};
    const AuditEvent bare = emitter()->emit(empty);
    EXPECT_EQ(bare.argumentsDigest, std::nullopt);
    EXPECT_EQ(bare.sanitizedSummary, std::nullopt);
}

TEST_F(AuditEmitterTest, TrailingBlankLinesAreSkipped) {
    writeLog(2);
    writeFile(logPath(), readFile(logPath()) + "\n   \n\t\n\n");
    const AuditEvent next = emitter()->emit(record());
    EXPECT_EQ(next.sequenceNumber, 2u);
    EXPECT_EQ(verify(), (AuditVerification{true, 3, std::nullopt}));
}

TEST_F(AuditEmitterTest, LastLineLongerThanTheTailWindowContinuesTheChain) {
    struct Case {
        std::string label;
        std::string toolName;
    };
    std::string accented;
    for (int i = 0; i < 3001; ++i) accented += "\xC3\xA9";  // the window starts inside a character
    const Case kCases[] = {
        {"ascii, just over the window", std::string(4200, 'a')},
        {"two-byte characters", accented},
        {"several windows long", std::string(40000, 'z')},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        ::unlink(logPath().c_str());
        auto e = emitter();
        (void)e->emit(record());
        const AuditEvent longOne = e->emit(record(c.toolName));
        ASSERT_GT(splitLines(readFile(logPath())).back().size(), 4096u);
        const AuditEvent next = e->emit(record());
        EXPECT_EQ(next.sequenceNumber, 2u);
        EXPECT_EQ(next.previousEventHash, longOne.eventHash);
        EXPECT_EQ(e->verifyAuditLogIntegrity(), (AuditVerification{true, 3, std::nullopt}));
    }
}

TEST_F(AuditEmitterTest, LogWithoutFinalLineFeedGetsOneBeforeTheNextEvent) {
    const auto lines = writeLog(3);
    std::string text = joinLines(lines);
    text.pop_back();
    writeFile(logPath(), text);
    EXPECT_EQ(verify(), (AuditVerification{true, 3, std::nullopt}));

    const AuditEvent next = emitter()->emit(record());
    EXPECT_EQ(next.sequenceNumber, 3u);
    EXPECT_EQ(readFile(logPath()), text + "\n" + writeJson(toJson(next)) + "\n");
    EXPECT_EQ(verify(), (AuditVerification{true, 4, std::nullopt}));
}

TEST_F(AuditEmitterTest, LastLineCutAtEveryLengthIsSetAsideAndTheChainContinues) {
    const auto lines = writeLog(3);
    const std::string head = lines[0] + "\n" + lines[1] + "\n";
    const std::string& last = lines[2];
    const AuditEvent second = auditEventFromJson(parseJson(lines[1]));
    const std::string tornPath = logPath() + ".torn";
    auto e = emitter();
    std::string setAside;
    for (size_t cut = 1; cut < last.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string torn = last.substr(0, cut);
        writeFile(logPath(), head + torn);
        ASSERT_EQ(e->verifyAuditLogIntegrity(),
                  (AuditVerification{false, 2,
                                     "Unfinished last line at line 2: an append was cut off before its line feed; "
                                     "the next append moves it to audit.jsonl.torn and continues the chain"}));

        // The next append keeps the torn bytes beside the log and continues
        // the chain from the last whole event.
        const AuditEvent next = e->emit(record());
        ASSERT_EQ(next.sequenceNumber, 2u);
        ASSERT_EQ(next.previousEventHash, second.eventHash);
        ASSERT_EQ(readFile(logPath()), head + writeJson(toJson(next)) + "\n");
        setAside += torn + "\n";
        ASSERT_EQ(readFile(tornPath), setAside);
        ASSERT_EQ(e->verifyAuditLogIntegrity(), (AuditVerification{true, 3, std::nullopt}));
    }
    EXPECT_EQ(testing::modeOf(tornPath), 0600);

    // A log that is one unfinished line starts its chain afresh.
    writeFile(logPath(), last.substr(0, 10));
    EXPECT_EQ(e->emit(record()).sequenceNumber, 0u);
    EXPECT_EQ(e->verifyAuditLogIntegrity(), (AuditVerification{true, 1, std::nullopt}));
}

TEST_F(AuditEmitterTest, DamagedLineThatEndsWithALineFeedStillBlocksAppends) {
    const auto lines = writeLog(3);
    const std::string expectedError =
        "Audit stream write failed: The last line of the audit log at '" + logPath() +
        "' is not a readable audit event (audit-verify shows where the damage is). Next: move the damaged log "
        "aside, for example mv '" + logPath() + "' '" + logPath() + ".damaged', then retry; the next call starts "
        "a new chain.";
    // Whole lines cut short and then ended: damage, not an unfinished append.
    const std::string damaged = lines[0] + "\n" + lines[1] + "\n" + lines[2].substr(0, 40) + "\n";
    writeFile(logPath(), damaged);
    EXPECT_EQ(verify(), (AuditVerification{false, 2, "Malformed JSON at line 2"}));
    const AuditError error = catchAuditError([&] { (void)emitter()->emit(record()); });
    EXPECT_EQ(error.errorDescription(), expectedError);
    EXPECT_EQ(readFile(logPath()), damaged);
    EXPECT_FALSE(testing::exists(logPath() + ".torn"));

    // The text carries its own step, so no caller adds a generic one after it.
    EXPECT_TRUE(error.hasOwnStep());

    // An unfinished line after a damaged one: set aside, then the damage stops the append.
    writeFile(logPath(), damaged + lines[2].substr(0, 7));
    EXPECT_EQ(catchAuditError([&] { (void)emitter()->emit(record()); }).errorDescription(), expectedError);
    EXPECT_EQ(readFile(logPath()), damaged);

    // The step followed: with the damaged log aside, the same emitter starts
    // a new chain, and the damaged log is kept as it was.
    ASSERT_EQ(::rename(logPath().c_str(), (logPath() + ".damaged").c_str()), 0);
    auto e = emitter();
    EXPECT_EQ(e->emit(record()).sequenceNumber, 0u);
    EXPECT_EQ(verify(), (AuditVerification{true, 1, std::nullopt}));
    EXPECT_EQ(readFile(logPath() + ".damaged"), damaged);
}

TEST_F(AuditEmitterTest, DamagedLastLineOfOtherKindsBlocksAppends) {
    const auto lines = writeLog(2);
    const std::string damagedTails[] = {
        "not json\n",
        "{\"eventId\":1}\n",  // JSON, not an event
        "\xff\xfe\n",         // not UTF-8
    };
    for (const auto& tail : damagedTails) {
        SCOPED_TRACE(tail);
        const std::string damaged = joinLines(lines) + tail;
        writeFile(logPath(), damaged);
        EXPECT_EQ(catchAuditError([&] { (void)emitter()->emit(record()); }).errorCase(),
                  AuditError::Case::auditWriteFailed);
        EXPECT_EQ(readFile(logPath()), damaged);
        EXPECT_FALSE(verify().isValid);
    }
}

TEST_F(AuditEmitterTest, FailedWriteTakesBackItsPartialLine) {
    writeLog(2);
    const std::string before = readFile(logPath());

    // A file-size limit just past the current end makes the append write a
    // few bytes and then fail with EFBIG.
    const int status = testing::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = before.size() + 100;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        try {
            AuditEmitter e(logPath(), ::getuid(), clock_, env_);
            (void)e.emit(record());
            return 11;
        } catch (const AuditError& error) {
            if (error.errorDescription() !=
                "Audit stream write failed: Incomplete write to audit file: errno " + std::to_string(EFBIG) +
                    " (" + errnoDescription(EFBIG) + "). " +
                    storageWriteNextStep(EFBIG, parentPath(logPath()))) {
                return 12;
            }
        } catch (...) {
            return 13;
        }
        return readFile(logPath()) == before ? 0 : 14;
    });
    ASSERT_EQ(status, 0);

    EXPECT_EQ(readFile(logPath()), before);
    EXPECT_EQ(emitter()->emit(record()).sequenceNumber, 2u);
    EXPECT_EQ(verify(), (AuditVerification{true, 3, std::nullopt}));
}

TEST_F(AuditEmitterTest, UnencodableEventWritesNothing) {
    writeLog(1);
    const std::string before = readFile(logPath());
    AuditRecord r = record();
    r.executionTimeMs = std::nan("");
    EXPECT_EQ(catchAuditError([&] { (void)emitter()->emit(r); }).errorDescription(),
              "Audit event serialization failed: Failed to encode audit event.");
    EXPECT_EQ(readFile(logPath()), before);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(AuditEmitterTest, TwoForkedWritersLeaveOneUnbrokenChain) {
    constexpr int kEvents = 50;
    (void)emitter();  // the directory exists before the writers start
    const auto writer = [&] {
        AuditEmitter e(logPath(), ::getuid(), clock_, env_);
        for (int i = 0; i < kEvents; ++i) (void)e.emit(record());
        return 0;
    };
    const pid_t children[2] = {testing::startChild(writer), testing::startChild(writer)};
    for (pid_t child : children) EXPECT_EQ(testing::waitChild(child), 0);
    EXPECT_EQ(verify(), (AuditVerification{true, 2 * kEvents, std::nullopt}));
}

// Each emitter remembers where its last append ended; a writer in another
// process appending in between must be noticed every time. The two take
// strict turns, so each append follows the other process's.
TEST_F(AuditEmitterTest, EmittersInTwoProcessesTakingTurnsKeepOneChain) {
    constexpr int kTurns = 20;
    auto ours = emitter();
    (void)ours->emit(record("first"));
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = testing::startChild([&] {
        ::close(toChild[1]);
        ::close(toParent[0]);
        AuditEmitter theirs(logPath(), ::getuid(), clock_, env_);
        char turn;
        for (int i = 0; i < kTurns; ++i) {
            if (::read(toChild[0], &turn, 1) != 1) return 1;
            const AuditEvent event = theirs.emit(record("child"));
            if (event.sequenceNumber != static_cast<uint64_t>(2 * i + 1)) return 2;
            if (::write(toParent[1], "x", 1) != 1) return 3;
        }
        return 0;
    });
    ::close(toChild[0]);
    ::close(toParent[1]);
    std::string previousHash;
    for (int i = 0; i < kTurns; ++i) {
        ASSERT_EQ(::write(toChild[1], "x", 1), 1);
        char turn;
        ASSERT_EQ(::read(toParent[0], &turn, 1), 1);
        const auto lines = splitLines(readFile(logPath()));
        const AuditEvent childEvent = auditEventFromJson(parseJson(lines.back()));
        const AuditEvent event = ours->emit(record("parent"));
        ASSERT_EQ(event.sequenceNumber, static_cast<uint64_t>(2 * i + 2));
        ASSERT_EQ(event.previousEventHash, childEvent.eventHash);
    }
    ::close(toChild[1]);
    ::close(toParent[0]);
    EXPECT_EQ(testing::waitChild(child), 0);
    EXPECT_EQ(verify(), (AuditVerification{true, 2 * kTurns + 1, std::nullopt}));
}

// The last line edited in place, at the same length, between two appends of
// one emitter: the file, its size and the offset are all unchanged, only the
// bytes differ. The next append must do what an emitter that never wrote to
// this log does.
TEST_F(AuditEmitterTest, LastLineEditedInPlaceAtTheSameLengthIsReadAgain) {
    struct EditCase {
        const char* label;
        std::function<void(std::string&)> edit;  // changes the last line, keeps its length
    };
    const auto replaceAfter = [](std::string& line, std::string_view key, char with) {
        const size_t at = line.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        char& c = line[at + key.size()];
        c = c == with ? static_cast<char>(with + 1) : with;
    };
    const EditCase cases[] = {
        {"another event hash", [&](std::string& l) { replaceAfter(l, "\"eventHash\":\"", 'a'); }},
        {"another sequence number", [&](std::string& l) { replaceAfter(l, "\"sequenceNumber\":", '7'); }},
        {"not an event", [&](std::string& l) { l.replace(0, 8, "garbage!"); }},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(logDir());
        auto e = emitter();
        (void)e->emit(record());
        (void)e->emit(record());
        const std::string text = readFile(logPath());
        const size_t lastStart = text.rfind('\n', text.size() - 2) + 1;
        std::string last = text.substr(lastStart, text.size() - 1 - lastStart);
        c.edit(last);
        {
            UniqueFd fd(::open(logPath().c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::pwrite(fd.get(), last.data(), last.size(), static_cast<off_t>(lastStart)),
                      static_cast<ssize_t>(last.size()));
        }
        const std::string edited = readFile(logPath());
        ASSERT_EQ(edited.size(), text.size());

        // What a fresh emitter does with a copy of the edited log, its texts
        // naming the original.
        const std::string copyPath = (dir_ / "reference") + "/audit.jsonl";
        std::filesystem::remove_all(dir_ / "reference");
        AuditEmitter reference(copyPath, ::getuid(), clock_, env_);
        writeFile(copyPath, edited);
        std::optional<AuditEvent> fresh;
        std::string freshError;
        try {
            fresh = reference.emit(record());
        } catch (const AuditError& error) {
            freshError = error.errorDescription();
            for (size_t at; (at = freshError.find(copyPath)) != std::string::npos;)
                freshError.replace(at, copyPath.size(), logPath());
        }

        std::optional<AuditEvent> next;
        std::string nextError;
        try {
            next = e->emit(record());
        } catch (const AuditError& error) {
            nextError = error.errorDescription();
        }
        EXPECT_EQ(nextError, freshError);
        ASSERT_EQ(next.has_value(), fresh.has_value());
        if (next) {
            EXPECT_EQ(next->sequenceNumber, fresh->sequenceNumber);
            EXPECT_EQ(next->previousEventHash, fresh->previousEventHash);
        }
    }
}

// The emitter keeps its directory and log open between appends; whatever
// is at the path when the next append comes is what it must write to.
TEST_F(AuditEmitterTest, LogOrDirectoryReplacedBetweenAppendsIsFollowedByPath) {
    struct ReplaceCase {
        const char* label;
        std::function<void(const std::string& aside)> replace;  // moves the old one to `aside`
    };
    const ReplaceCase cases[] = {
        {"log renamed away", [&](const std::string& aside) {
             ASSERT_EQ(::rename(logPath().c_str(), aside.c_str()), 0);
         }},
        {"log replaced by a new file", [&](const std::string& aside) {
             ASSERT_EQ(::rename(logPath().c_str(), aside.c_str()), 0);
             writeFile(logPath(), "");
         }},
        {"directory replaced by a new one", [&](const std::string& aside) {
             ASSERT_EQ(::rename(logDir().c_str(), (aside + ".dir").c_str()), 0);
             ASSERT_EQ(::mkdir(logDir().c_str(), 0700), 0);
         }},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(logDir());
        auto e = emitter();
        (void)e->emit(record());
        (void)e->emit(record());
        const std::string aside = dir_ / (std::string("aside-") + std::to_string(&c - cases));
        const std::string before = readFile(logPath());
        c.replace(aside);
        EXPECT_EQ(e->emit(record()).sequenceNumber, 0u);  // a new chain in the new file
        EXPECT_EQ(splitLines(readFile(logPath())).size(), 1u);
        EXPECT_EQ(verify(), (AuditVerification{true, 1, std::nullopt}));
        const std::string moved = testing::exists(aside) ? aside : aside + ".dir/audit.jsonl";
        EXPECT_EQ(readFile(moved), before);  // the old log got nothing more
    }
}

TEST_F(AuditEmitterTest, ThreadsWithTheirOwnEmittersShareTheChain) {
    constexpr int kThreads = 4;
    constexpr int kEvents = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            AuditEmitter e(logPath(), ::getuid(), clock_, env_);
            for (int i = 0; i < kEvents; ++i) (void)e.emit(record());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verify(), (AuditVerification{true, kThreads * kEvents, std::nullopt}));
}

TEST_F(AuditEmitterTest, ThreadsSharingOneEmitterGetEachTheirOwnPlaceInTheChain) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 25;
    auto e = emitter();
    std::vector<std::vector<uint64_t>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEvents; ++i) numbers[t].push_back(e->emit(record()).sequenceNumber);
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<uint64_t> all;
    for (const auto& own : numbers) {
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
        all.insert(all.end(), own.begin(), own.end());
    }
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
    EXPECT_EQ(verify(), (AuditVerification{true, kThreads * kEvents, std::nullopt}));
}

// Calls that arrive while an append is under way are written together by
// one of them: one write and one flush for the whole group, in arrival order
// of the chain, and each call gets its own event back.
TEST_F(AuditEmitterTest, WaitingCallsShareOneWriteAndFlush) {
    constexpr size_t kWaiting = 6;
    auto e = emitter();
    std::vector<std::pair<uint64_t, size_t>> groups;
    std::vector<std::thread> threads;
    std::vector<AuditEvent> returned(kWaiting);
    e->setAppendedHook([&](uint64_t first, size_t count) {
        groups.emplace_back(first, count);
        if (groups.size() != 1) return;
        // The first append holds the log until every other call waits.
        for (size_t i = 0; i < kWaiting; ++i) {
            threads.emplace_back([&, i] { returned[i] = e->emit(record("waiting_" + std::to_string(i))); });
        }
        for (long spins = 0; e->queuedEvents() < kWaiting && spins < 100'000'000; ++spins) {
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(e->emit(record("first")).sequenceNumber, 0u);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(groups, (std::vector<std::pair<uint64_t, size_t>>{{0, 1}, {1, kWaiting}}));
    const auto lines = splitLines(readFile(logPath()));
    ASSERT_EQ(lines.size(), kWaiting + 1);
    for (const AuditEvent& event : returned) {
        ASSERT_GE(event.sequenceNumber, 1u);
        EXPECT_EQ(lines[event.sequenceNumber], encodeAuditEvent(event));
    }
    EXPECT_EQ(verify(), (AuditVerification{true, static_cast<int64_t>(kWaiting + 1), std::nullopt}));
}

// Many calls at once, woken by groups: each call's event is flushed by the
// time the call returns, and every call returns.
TEST_F(AuditEmitterTest, EveryCallReturnsOnlyOnceItsOwnEventIsFlushed) {
    constexpr int kThreads = 16;
    constexpr int kEvents = 30;
    auto e = emitter();
    std::mutex lock;
    uint64_t flushedThrough = 0;  // events 0 … this - 1 are flushed
    size_t largestGroup = 0;
    e->setFlushedHook([&](uint64_t first, size_t count) {
        std::lock_guard guard(lock);
        EXPECT_EQ(first, flushedThrough) << "groups are flushed in order";
        flushedThrough = first + count;
        largestGroup = std::max(largestGroup, count);
    });
    std::atomic<int> early = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEvents; ++i) {
                const uint64_t number = e->emit(record()).sequenceNumber;
                std::lock_guard guard(lock);
                if (number >= flushedThrough) ++early;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(early.load(), 0) << "a call returned before the flush covering its event";
    EXPECT_EQ(flushedThrough, static_cast<uint64_t>(kThreads * kEvents));
    EXPECT_GT(largestGroup, 1u) << "no call ever waited for another's write";
    EXPECT_EQ(verify(), (AuditVerification{true, kThreads * kEvents, std::nullopt}));
}

// A process killed after a group's bytes are written and before they are
// flushed: no call of that group had returned, every call that returned is in
// the log, and the next emitter continues the chain.
TEST_F(AuditEmitterTest, KillBetweenAppendAndFlushLosesNoAcknowledgedEvent) {
    constexpr int kThreads = 4;
    constexpr int kEvents = 20;
    constexpr int kKilledGroup = 5;
    (void)emitter();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = testing::startChild([&] {
        ::close(report[0]);
        AuditEmitter e(logPath(), ::getuid(), clock_, env_);
        int groups = 0;
        e.setAppendedHook([&](uint64_t first, size_t) {
            if (++groups < kKilledGroup) return;
            const std::string line = "K " + std::to_string(first) + "\n";
            (void)!::write(report[1], line.data(), line.size());
            ::raise(SIGKILL);
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEvents; ++i) {
                    const std::string line = "A " + std::to_string(e.emit(record()).sequenceNumber) + "\n";
                    (void)!::write(report[1], line.data(), line.size());
                }
            });
        }
        for (auto& thread : threads) thread.join();
        return 1;  // never reached: the hook kills the process first
    });
    ::close(report[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    ::close(report[0]);
    ASSERT_EQ(testing::waitChild(child), 128);

    std::optional<uint64_t> killedFirst;
    std::vector<uint64_t> acknowledged;
    for (const std::string& line : splitLines(text)) {
        const uint64_t number = std::stoull(line.substr(2));
        if (line[0] == 'K') killedFirst = number;
        else acknowledged.push_back(number);
    }
    ASSERT_TRUE(killedFirst);
    ASSERT_FALSE(acknowledged.empty());
    const auto lines = splitLines(readFile(logPath()));
    for (uint64_t number : acknowledged) {
        EXPECT_LT(number, *killedFirst) << "returned before its flush";
        ASSERT_LT(number, lines.size());
        EXPECT_EQ(auditEventFromJson(parseJson(lines[number])).sequenceNumber, number);
    }
    const AuditEvent next = emitter()->emit(record("after"));
    EXPECT_EQ(next.sequenceNumber, lines.size());
    EXPECT_EQ(verify(), (AuditVerification{true, static_cast<int64_t>(lines.size() + 1), std::nullopt}));
}

// ---------------------------------------------------------------------------
// Verification

TEST_F(AuditEmitterTest, VerificationOfMissingEmptyAndBlankSeparatedLogs) {
    EXPECT_EQ(verify(), (AuditVerification{true, 0, std::nullopt}));
    writeFile(logPath(), "");
    EXPECT_EQ(verify(), (AuditVerification{true, 0, std::nullopt}));
    writeFile(logPath(), "\n \n\t\n");
    EXPECT_EQ(verify(), (AuditVerification{true, 0, std::nullopt}));

    ASSERT_EQ(::unlink(logPath().c_str()), 0);
    const auto lines = writeLog(3);
    writeFile(logPath(), "\n" + lines[0] + "\n\n  \n" + lines[1] + "\n\t\n" + lines[2] + "\n\n");
    EXPECT_EQ(verify(), (AuditVerification{true, 3, std::nullopt}));

    writeFile(logPath(), joinLines(lines) + "\xC3\n");
    EXPECT_EQ(verify(), (AuditVerification{false, 0, "Audit log file is not valid UTF-8."}));
}

TEST_F(AuditEmitterTest, VerificationReportsTheFirstBrokenLine) {
    const auto lines = writeLog(4);
    auto eventAt = [&](size_t i) { return auditEventFromJson(parseJson(lines[i])); };
    auto edited = [&](size_t i, const std::function<void(Json&)>& change) {
        Json json = parseJson(lines[i]);
        change(json);
        return writeJson(json);
    };

    // Line 1 re-chained to a foreign hash, with its own hash made consistent.
    AuditEvent rechained = eventAt(1);
    rechained.previousEventHash = std::string(64, 'a');
    rechained.eventHash = rechained.computedHash();
    const std::string tamperedOutcome = edited(0, [](Json& j) { j["outcome"] = "denied"; });
    const std::string recomputed = auditEventFromJson(parseJson(tamperedOutcome)).computedHash();

    struct Case {
        std::string label;
        std::vector<std::string> lines;
        AuditVerification result;
    };
    const Case kCases[] = {
        {"third line deleted",
         {lines[0], lines[1], lines[3]},
         {false, 2, "Sequence gap at line 2: expected 2, got 3"}},
        {"outcome of the first line edited",
         {tamperedOutcome, lines[1], lines[2], lines[3]},
         {false, 0,
          "Tampered eventHash at line 0: expected " + recomputed + ", got " + eventAt(0).eventHash}},
        {"pair reordered",
         {lines[0], lines[2], lines[1], lines[3]},
         {false, 1, "Sequence gap at line 1: expected 1, got 2"}},
        {"chain broken",
         {lines[0], writeJson(toJson(rechained)), lines[2], lines[3]},
         {false, 1,
          "Hash chain broken at line 1: expected " + eventAt(0).eventHash + ", got " + std::string(64, 'a')}},
        {"line not JSON", {lines[0], lines[1], "garbage", lines[3]}, {false, 2, "Malformed JSON at line 2"}},
        {"line without a required key",
         {lines[0], edited(1, [](Json& j) { j.erase("action"); }), lines[2], lines[3]},
         {false, 1, "Malformed JSON at line 1"}},
        {"unhashed fields edited",
         {edited(0,
                 [](Json& j) {
                     j["timestamp"] = 1.0;
                     j["refId"] = "r";
                     j["fencingToken"] = "f";
                     j["executionTimeMs"] = 9.5;
                     j["sanitizedSummary"] = Json{{"k", "v"}};
                 }),
          lines[1], lines[2], lines[3]},
         {true, 4, std::nullopt}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        writeFile(logPath(), joinLines(c.lines));
        EXPECT_EQ(verify(), c.result);
    }
}

TEST_F(AuditEmitterTest, VerificationAnswersTheSameWhereverReadsAndLineBoundsFall) {
    const auto lines = writeLog(3);
    const std::string ideographicSpace = "\xE3\x80\x80";  // U+3000, a space separator
    const std::string log = joinLines(lines);
    size_t longestEvent = 0;
    for (const auto& line : lines) longestEvent = std::max(longestEvent, line.size());
    // Longer than any event here, so only these lines pass the line bound.
    const size_t lineBound = longestEvent + 8;
    const std::string longBlank = [&] {
        std::string text;
        while (text.size() <= 3 * lineBound) text += " \t" + ideographicSpace + "\xC2\xA0";
        return text;
    }();
    const std::string unfinished3 =
        "Unfinished last line at line 3: an append was cut off before its line feed; the next append moves it "
        "to audit.jsonl.torn and continues the chain";
    const AuditVerification notUtf8{false, 0, "Audit log file is not valid UTF-8."};

    struct Case {
        std::string label;
        std::string bytes;
        AuditVerification result;
    };
    const Case kCases[] = {
        {"blank lines of multi-byte spaces",
         lines[0] + "\n" + ideographicSpace + "\t\n" + lines[1] + "\n\xC2\xA0\n" + lines[2] + "\n",
         {true, 3, std::nullopt}},
        {"last event without its line feed", lines[0] + "\n" + lines[1] + "\n" + lines[2], {true, 3, std::nullopt}},
        {"bad UTF-8 after a broken line decides first",
         lines[0] + "\ngarbage\n" + lines[1] + "\nx\xC3\n",
         notUtf8},
        {"bad UTF-8 only in the unfinished last piece", log + "{\"a\":\"\xE3\x80", {false, 3, unfinished3}},
        {"a blank line past the line bound is skipped",
         lines[0] + "\n" + longBlank + "\n" + lines[1] + "\n" + lines[2] + "\n",
         {true, 3, std::nullopt}},
        {"a text line past the line bound is no event",
         lines[0] + "\n" + std::string(3 * lineBound, 'x') + "\n" + lines[1] + "\n",
         {false, 1, "Malformed JSON at line 1"}},
        {"an unfinished last piece past the line bound", log + lines[0] + lines[1] + lines[2],
         {false, 3, unfinished3}},
        {"a blank unfinished last piece past the line bound", log + longBlank, {true, 3, std::nullopt}},
        {"bad UTF-8 ending a long blank line", log + longBlank + "\xE3\x80\n", notUtf8},
        {"bad UTF-8 inside a long text line after a broken line",
         lines[0] + "\ngarbage\n" + std::string(2 * lineBound, 'x') + "\xF5" + std::string(lineBound, 'x') + "\n",
         notUtf8},
        {"bad UTF-8 ending a long unfinished last piece", log + longBlank + "\xE3\x80", {false, 3, unfinished3}},
    };
    auto e = emitter();
    for (const auto& c : kCases) {
        writeFile(logPath(), c.bytes);
        for (const size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{64}, size_t{4096}}) {
            SCOPED_TRACE(c.label + ", reads of " + std::to_string(chunk) + " bytes");
            e->setVerificationLimits({.chunkBytes = chunk, .maxLineBytes = lineBound});
            EXPECT_EQ(e->verifyAuditLogIntegrity(), c.result);
        }
    }
}

// ---------------------------------------------------------------------------
// Files and directories

TEST_F(AuditEmitterTest, LooseLogModeIsTightened) {
    writeLog(1);
    ASSERT_EQ(::chmod(logPath().c_str(), 0644), 0);
    (void)emitter()->emit(record());
    EXPECT_EQ(testing::modeOf(logPath()), 0600);
}

// The emitter keeps the log open between appends; a mode loosened in
// between is still seen and tightened by the next append.
TEST_F(AuditEmitterTest, LogModeLoosenedBetweenAppendsIsTightened) {
    auto e = emitter();
    (void)e->emit(record());
    ASSERT_EQ(::chmod(logPath().c_str(), 0644), 0);
    (void)e->emit(record());
    EXPECT_EQ(testing::modeOf(logPath()), 0600);
}

TEST_F(AuditEmitterTest, LinkAtTheLogPathIsNeitherFollowedNorChanged) {
    auto e = emitter();
    const std::string target = dir_ / "elsewhere";
    writeFile(target, "precious\n", 0644);
    ASSERT_EQ(::symlink(target.c_str(), logPath().c_str()), 0);

    const std::string refusal =
        "Storage permission denied for audit path: Audit file at '" + logPath() + "' is a symbolic link.";
    EXPECT_EQ(catchAuditError([&] { (void)e->emit(record()); }).errorDescription(), refusal);
    EXPECT_EQ(catchAuditError([&] { (void)e->verifyAuditLogIntegrity(); }).errorDescription(), refusal);
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_EQ(testing::modeOf(target), 0644);
}

TEST_F(AuditEmitterTest, NonRegularLogIsRefused) {
    auto e = emitter();
    ASSERT_EQ(::mkfifo(logPath().c_str(), 0600), 0);
    EXPECT_EQ(catchAuditError([&] { (void)e->emit(record()); }).errorDescription(),
              "Storage permission denied for audit path: Audit target is not a regular file at '" +
                  logPath() + "'.");
    // Verification neither hangs on the FIFO nor reads it as a log.
    EXPECT_EQ(catchAuditError([&] { (void)e->verifyAuditLogIntegrity(); }).errorCase(),
              AuditError::Case::storagePermissionDenied);
}

TEST_F(AuditEmitterTest, LinkedDirectoryIsRefused) {
    const std::string real = dir_ / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), logDir().c_str()), 0);
    const std::string expected =
        "Storage permission denied for audit path: Directory is a symbolic link: " + logDir() + ".";
    EXPECT_EQ(catchAuditError([&] { (void)emitter(); }).errorDescription(), expected);

    // Replaced after construction: the next emit checks again.
    ASSERT_EQ(::unlink(logDir().c_str()), 0);
    auto e = emitter();
    ASSERT_EQ(::rmdir(logDir().c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), logDir().c_str()), 0);
    EXPECT_EQ(catchAuditError([&] { (void)e->emit(record()); }).errorDescription(), expected);
    EXPECT_FALSE(std::filesystem::exists(real + "/audit.jsonl"));
}

TEST_F(AuditEmitterTest, ForeignOwnerIsRefused) {
    if (!testing::isRoot()) GTEST_SKIP() << "changing an owner needs root";
    writeLog(1);
    const std::string before = readFile(logPath());
    const std::string mismatch =
        "Audit file ownership mismatch: expected UID " + std::to_string(::getuid()) + ", got 65534.";

    ASSERT_EQ(::chown(logPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(catchAuditError([&] { (void)emitter()->emit(record()); }).errorDescription(), mismatch);
    EXPECT_EQ(readFile(logPath()), before);
    // A consistent chain in someone else's file is refused by verification
    // too, with the append's text.
    EXPECT_EQ(catchAuditError([&] { (void)verify(); }).errorDescription(), mismatch);

    ASSERT_EQ(::chown(logPath().c_str(), ::getuid(), ::getgid()), 0);
    ASSERT_EQ(::chown(logDir().c_str(), 65534, 65534), 0);
    EXPECT_EQ(catchAuditError([&] { (void)emitter(); }).errorDescription(), mismatch);
}

TEST_F(AuditEmitterTest, OwnerIsComparedWithTheExpectedUid) {
    // Works unprivileged too: the expected uid is simply not ours.
    const uint32_t other = ::getuid() + 1;
    EXPECT_EQ(catchAuditError([&] { AuditEmitter e(logPath(), other, clock_, env_); }).errorCase(),
              AuditError::Case::fileOwnershipMismatch);
}

TEST_F(AuditEmitterTest, DefaultLocationIsTheCheckedRuntimeDirectory) {
    env_.set("TMPDIR", dir_.path());
    const std::string runtime = dir_ / ("orvanto-kestrane-" + std::to_string(::getuid()));
    ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);

    AuditEmitter e(std::nullopt, ::getuid(), clock_, env_);
    EXPECT_EQ(e.auditFilePath(), runtime + "/audit.jsonl");
    EXPECT_EQ(testing::modeOf(runtime), 0700);  // a shared /tmp must not expose the log's directory
    (void)e.emit(record());
    EXPECT_EQ(testing::modeOf(runtime + "/audit.jsonl"), 0600);

    // A link in place of the runtime directory keeps the symbolic-link text.
    const std::string moved = dir_ / "moved";
    ASSERT_EQ(::rename(runtime.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), runtime.c_str()), 0);
    EXPECT_EQ(catchAuditError([&] { (void)e.emit(record()); }).errorDescription(),
              "Storage permission denied for audit path: Directory is a symbolic link: " + runtime + ".");
}

TEST_F(AuditEmitterTest, VerificationRefusesWhatTheAppendRefusesWithItsTexts) {
    writeLog(1);
    const std::string target = dir_ / "elsewhere";
    writeFile(target, readFile(logPath()));
    const std::function<void()> plant[] = {
        [&] { ASSERT_EQ(::symlink(target.c_str(), logPath().c_str()), 0); },
        [&] { ASSERT_EQ(::mkfifo(logPath().c_str(), 0600), 0); },
    };
    for (const auto& planted : plant) {
        std::filesystem::remove_all(logPath());
        planted();
        auto e = emitter();
        const std::string byAppend = catchAuditError([&] { (void)e->emit(record()); }).errorDescription();
        SCOPED_TRACE(byAppend);
        EXPECT_EQ(catchAuditError([&] { (void)e->verifyAuditLogIntegrity(); }).errorDescription(), byAppend);
    }
}

TEST_F(AuditEmitterTest, DefaultLocationUnderADirectoryOthersCanSwapIsRefused) {
    const std::string shared = dir_ / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    env_.set("TMPDIR", shared);
    EXPECT_EQ(catchAuditError([&] { AuditEmitter e(std::nullopt, ::getuid(), clock_, env_); }).errorDescription(),
              "Storage permission denied for audit path: Unsafe parent of the audit directory: Directory '" + shared +
                  "' is writable by others and not sticky. Next: make '" + shared +
                  "' sticky (chmod +t) or writable by its owner only (chmod go-w), or set TMPDIR to a directory "
                  "only this user can write, then retry.");
    EXPECT_TRUE(testing::directoryNames(shared).empty());

    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // a sticky shared directory, as /tmp
    AuditEmitter e(std::nullopt, ::getuid(), clock_, env_);
    EXPECT_EQ(e.emit(record()).sequenceNumber, 0u);
}

TEST(AuditErrorTest, Descriptions) {
    struct Case {
        AuditError error;
        std::string_view text;
    };
    const Case kCases[] = {
        {AuditError::lockAcquisitionFailed(11), "Failed to acquire POSIX lock on audit file (errno: 11)."},
        {AuditError::storagePermissionDenied("x"), "Storage permission denied for audit path: x."},
        {AuditError::fileOwnershipMismatch(1, 2), "Audit file ownership mismatch: expected UID 1, got 2."},
        {AuditError::serializationFailed("x"), "Audit event serialization failed: x."},
        {AuditError::logVerificationFailed(7, "r"), "Audit log integrity check failed at line 7: r."},
        {AuditError::auditWriteFailed("x"), "Audit stream write failed: x."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
}

}  // namespace
}  // namespace kestrane
