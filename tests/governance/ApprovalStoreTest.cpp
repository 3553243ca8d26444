#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "core/KestraneIdentity.h"
#include "governance/ApprovalStore.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Text.h"
#include "support/Time.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr double kStart = 1'700'000'000.0;  // 2023-11-14T22:13:20Z
constexpr uid_t kForeignUid = 65534;

using testing::modeOf;
using testing::overwriteFile;
using testing::readFile;

ElementLocator locatorFor(std::string refId, double expiresAt = kStart + 60) {
    return ElementLocator::make(std::move(refId), 4242, std::string("com.example.editor"), 5.0,
                                std::string("w-1"), std::nullopt, {0, 3}, "AXButton", std::nullopt,
                                std::string("save"), std::string("h1"), false, kStart, expiresAt);
}

// Runs `body`, which must throw an ApprovalError, and returns that error.
ApprovalError approvalErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ApprovalError& error) {
        return error;
    }
    ADD_FAILURE() << "no ApprovalError was thrown";
    return ApprovalError::ticketNotFound("<nothing thrown>");
}

class ApprovalStoreTest : public ::testing::Test {
  protected:
    ApprovalStore makeStore(double ttl = 900) {
        return ApprovalStore(ApprovalStore::Location::explicitDirectory(base_), ttl, clock_, ::getuid());
    }

    ApprovalTicket create(ApprovalStore& store, const std::string& refId = "r1") {
        return store.createTicket("click", locatorFor(refId), {{"x", "1"}}, {}, "s1", std::nullopt,
                                  std::nullopt);
    }

    std::string ticketPath(const ApprovalTicket& ticket) const {
        return base_ + "/ticket-" + ticket.ticketId + ".json";
    }
    Json storedJson(const ApprovalTicket& ticket) const { return parseJson(readFile(ticketPath(ticket))); }
    std::string storedStatus(const ApprovalTicket& ticket) const {
        return storedJson(ticket)["status"].get<std::string>();
    }
    void editStored(const ApprovalTicket& ticket, const std::function<void(Json&)>& edit) const {
        Json json = storedJson(ticket);
        edit(json);
        overwriteFile(ticketPath(ticket), writeJson(json));
    }

    testing::TempDir tmp_{"approvals"};
    std::string root_ = tmp_.path();
    std::string base_ = root_ + "/approvals";
    ManualClock clock_{kStart};
};

// --- files and directories ---------------------------------------------------

TEST_F(ApprovalStoreTest, TicketFilesAreCompactSortedPrivateJsonInTheRuntimeDirectory) {
    MapEnvironment env({{"TMPDIR", root_}});
    const uid_t uid = ::getuid();
    ApprovalStore store(ApprovalStore::Location::runtimeDirectory(env, uid), 900, clock_, uid);

    const std::string runtime = root_ + "/orvanto-kestrane-" + std::to_string(uid);
    EXPECT_EQ(store.baseDirectory(), runtime + "/approvals");
    EXPECT_EQ(modeOf(runtime), 0700u);
    EXPECT_EQ(modeOf(runtime + "/approvals"), 0700u);

    auto ticket =
        store.createTicket("click", locatorFor("r1"), {{"b", "2"}, {"a", "1"}},
                           {{"zeta", "z"}, {"Alpha", "a/b"}}, "s1", std::string("c1"), std::nullopt);
    EXPECT_TRUE(std::regex_match(
        ticket.ticketId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));

    const std::string path = runtime + "/approvals/ticket-" + ticket.ticketId + ".json";
    EXPECT_EQ(modeOf(path), 0600u);
    const std::string content = readFile(path);
    EXPECT_EQ(content.find('\n'), std::string::npos);
    EXPECT_EQ(content.find_first_of(" \t\r"), std::string::npos);
    EXPECT_EQ(content, writeJson(toJson(ticket)));  // the one compact, key-sorted form
    EXPECT_EQ(content.substr(0, 20), R"({"action":"click","a)");
    EXPECT_THAT(content, HasSubstr(R"("metadata":{"Alpha":"a\/b","callerId":"c1","createdAtIso")"));

    // Only the ticket file is left: the temporary was renamed into place.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime + "/approvals")) {
        names.push_back(entry.path().filename());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("ticket-" + ticket.ticketId + ".json"));
}

TEST_F(ApprovalStoreTest, ExistingDirectoryIsTightenedTo0700) {
    ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    auto store = makeStore();
    EXPECT_EQ(modeOf(base_), 0700u);
}

TEST_F(ApprovalStoreTest, RefusedDirectories) {
    const std::string elsewhere = root_ + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);

    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), base_.c_str()), 0); },
         "Directory is a symbolic link."},
        {"file", [&] { overwriteFile(base_, "x"); }, "Path is not a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(base_, ignored);
        c.plant();
        auto error = approvalErrorOf([&] { (void)makeStore(); });
        EXPECT_EQ(error.kind(), ApprovalError::Case::storagePermissionDenied);
        EXPECT_EQ(error.path(), base_);
        EXPECT_EQ(error.reason(), c.reason);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ApprovalStoreTest, RuntimeDirectoryOwnedByAnotherUserIsRefusedAndLeftUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    const uid_t uid = ::getuid();
    const std::string runtime = root_ + "/orvanto-kestrane-" + std::to_string(uid);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);  // past the umask
    ASSERT_EQ(::chown(runtime.c_str(), kForeignUid, kForeignUid), 0);

    MapEnvironment env({{"TMPDIR", root_}});
    auto error = approvalErrorOf(
        [&] { ApprovalStore(ApprovalStore::Location::runtimeDirectory(env, uid), 900, clock_, uid); });
    EXPECT_EQ(error.kind(), ApprovalError::Case::storageDirectoryOwnershipMismatch);
    EXPECT_EQ(error.path(), runtime);
    EXPECT_EQ(error.expectedUid(), uid);
    EXPECT_EQ(error.actualUid(), kForeignUid);
    EXPECT_TRUE(fs::is_empty(runtime));
    EXPECT_EQ(modeOf(runtime), 0777u);
}

TEST_F(ApprovalStoreTest, RuntimeDirectoryThatIsALinkIsRefused) {
    const uid_t uid = ::getuid();
    const std::string runtime = root_ + "/orvanto-kestrane-" + std::to_string(uid);
    const std::string target = root_ + "/planted";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), runtime.c_str()), 0);

    MapEnvironment env({{"TMPDIR", root_}});
    auto error = approvalErrorOf(
        [&] { ApprovalStore(ApprovalStore::Location::runtimeDirectory(env, uid), 900, clock_, uid); });
    EXPECT_EQ(error.kind(), ApprovalError::Case::storagePermissionDenied);
    EXPECT_EQ(error.path(), runtime);
    EXPECT_EQ(error.reason(), "Directory is a symbolic link.");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ApprovalStoreTest, RuntimeDirectoryIsCheckedAgainBeforeEachCreation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    const uid_t uid = ::getuid();
    MapEnvironment env({{"TMPDIR", root_}});
    ApprovalStore store(ApprovalStore::Location::runtimeDirectory(env, uid), 900, clock_, uid);
    const std::string runtime = root_ + "/orvanto-kestrane-" + std::to_string(uid);

    // Removed (by a temporary-file cleaner) and taken by another user.
    fs::remove_all(runtime);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0777), 0);
    ASSERT_EQ(::chown(runtime.c_str(), kForeignUid, kForeignUid), 0);
    auto error = approvalErrorOf([&] { (void)create(store); });
    EXPECT_EQ(error.kind(), ApprovalError::Case::storageDirectoryOwnershipMismatch);
    EXPECT_TRUE(fs::is_empty(runtime));
}

TEST_F(ApprovalStoreTest, ForeignOwnedTicketFileIsRefusedAndNotListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    auto store = makeStore();
    auto ticket = create(store);
    ASSERT_EQ(::chown(ticketPath(ticket).c_str(), kForeignUid, kForeignUid), 0);

    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"get", [&] { (void)store.getTicket(ticket.ticketId); }},
        {"approve", [&] { (void)store.approveTicket(ticket.ticketId); }},
        {"invalidate", [&] { (void)store.invalidateTicket(ticket.ticketId, "x"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto error = approvalErrorOf(operation);
        EXPECT_EQ(error.kind(), ApprovalError::Case::storageDirectoryOwnershipMismatch);
        EXPECT_EQ(error.actualUid(), kForeignUid);
        EXPECT_EQ(error.path(), ticketPath(ticket));
    }
    EXPECT_TRUE(store.listTickets().empty());
    EXPECT_EQ(storedStatus(ticket), "pending");
}

// --- ticket ids --------------------------------------------------------------

TEST_F(ApprovalStoreTest, TicketIdValidation) {
    std::string combining;  // 64 user-perceived characters of two scalars each
    for (int i = 0; i < 64; ++i) combining += "e\xCC\x81";
    struct Case {
        std::string id;
        std::string reason;  // empty: accepted
    };
    const std::string traversal = "Path traversal or illegal characters detected in ticket ID: '";
    const Case cases[] = {
        {"", "Ticket ID cannot be empty."},
        {std::string(64, 'a'), ""},
        {std::string(65, 'a'), "Ticket ID exceeds maximum length of 64 characters."},
        {combining, ""},
        {combining + "e", "Ticket ID exceeds maximum length of 64 characters."},
        {"Ünïcödé-\xD9\xA3_x", ""},  // accented letters, an Arabic-Indic digit
        {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
        {"a/b", traversal + "a/b'."},
        {"..", traversal + "..'."},
        {"a.b", traversal + "a.b'."},
        {"a b", traversal + "a b'."},
        {"a\nb", traversal + "a\nb'."},
        {"a\\b", traversal + "a\\b'."},
        {"a\xFF", traversal + "a\xFF'."},
        {std::string(65, '/'),
         "Ticket ID exceeds maximum length of 64 characters."},  // length before characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.reason.empty()) {
            EXPECT_NO_THROW(ApprovalStore::validateTicketId(c.id));
            continue;
        }
        auto error = approvalErrorOf([&] { ApprovalStore::validateTicketId(c.id); });
        EXPECT_EQ(error.kind(), ApprovalError::Case::serializationError);
        EXPECT_EQ(error.ticketId(), c.id);
        EXPECT_EQ(error.reason(), c.reason);
    }
}

TEST_F(ApprovalStoreTest, EveryIdTakingOperationValidatesFirst) {
    // A ticket reachable through a traversing id: base/ticket-x/../../outside.json.
    auto store = makeStore();
    auto real = create(store);
    (void)store.approveTicket(real.ticketId);
    ASSERT_EQ(::mkdir((base_ + "/ticket-x").c_str(), 0700), 0);
    const std::string outside = root_ + "/outside.json";
    const std::string planted = readFile(ticketPath(real));
    overwriteFile(outside, planted);
    const std::string id = "x/../../outside";

    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"path", [&] { (void)store.ticketFilePath(id); }},
        {"get", [&] { (void)store.getTicket(id); }},
        {"approve", [&] { (void)store.approveTicket(id, std::string("a")); }},
        {"reject", [&] { (void)store.rejectTicket(id, std::nullopt, std::nullopt); }},
        {"consume", [&] { (void)store.consumeTicket(id); }},
        {"invalidate", [&] { (void)store.invalidateTicket(id, "r"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto error = approvalErrorOf(operation);
        EXPECT_EQ(error.kind(), ApprovalError::Case::serializationError);
        EXPECT_EQ(error.ticketId(), id);
    }
    EXPECT_EQ(readFile(outside), planted);

    // An empty id is refused, not "not found".
    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(""); }).reason(), "Ticket ID cannot be empty.");
}

// --- creation ----------------------------------------------------------------

TEST_F(ApprovalStoreTest, CreationRecordsDigestsScopesAndMetadata) {
    auto store = makeStore();
    auto ticket = store.createTicket("type", locatorFor("r7"), {{"text", "hi"}},
                                     {{"sessionId", "caller's"}, {"callerId", "kept"}, {"note", "n"}}, "s9",
                                     std::nullopt, std::string("space-1"));
    EXPECT_EQ(ticket.status, TicketStatus::pending);
    EXPECT_EQ(ticket.refId, "r7");
    EXPECT_EQ(ticket.targetDigest, computeTargetDigest(locatorFor("r7")));
    EXPECT_EQ(ticket.argumentsDigest, computeArgumentsDigest({{"text", "hi"}}));
    EXPECT_EQ(ticket.createdAt, kStart);
    EXPECT_EQ(ticket.expiresAt, kStart + 900);
    EXPECT_EQ(ticket.sessionId, "s9");
    EXPECT_EQ(ticket.callerId, std::nullopt);
    EXPECT_EQ(ticket.spaceId, "space-1");
    EXPECT_EQ(ticket.metadata, (std::map<std::string, std::string>{
                                   {"callerId", "kept"},  // survives: no callerId argument
                                   {"createdAtIso", "2023-11-14T22:13:20Z"},
                                   {"createdPid", std::to_string(::getpid())},
                                   {"note", "n"},
                                   {"sessionId", "s9"},  // the argument wins
                                   {"spaceId", "space-1"},
                               }));
    EXPECT_EQ(store.getTicket(ticket.ticketId), ticket);

    auto noArgs = store.createTicket("click", locatorFor("r1"), {}, {});
    EXPECT_EQ(noArgs.argumentsDigest, "");
    EXPECT_EQ(noArgs.sessionId, "default");
}

TEST_F(ApprovalStoreTest, LocatorIsProlongedToTheTicketsExpiryButNeverShortened) {
    auto store = makeStore();
    auto shortLived = store.createTicket("click", locatorFor("r1", kStart + 10), {}, {});
    EXPECT_EQ(shortLived.locator.expiresAt, kStart + 900);
    auto longLived = store.createTicket("click", locatorFor("r1", kStart + 5000), {}, {});
    EXPECT_EQ(longLived.locator.expiresAt, kStart + 5000);
    EXPECT_EQ(longLived.locator.createdAt, kStart);
}

TEST_F(ApprovalStoreTest, NegativeOrNanLifetimeIsZero) {
    for (double ttl : {-5.0, std::nan("")}) {
        SCOPED_TRACE(ttl);
        auto store = makeStore(ttl);
        EXPECT_EQ(store.defaultTTL(), 0.0);
        auto ticket = create(store);
        EXPECT_EQ(ticket.expiresAt, ticket.createdAt);
    }
}

TEST_F(ApprovalStoreTest, CreationHandlerRunsAfterTheFileExistsAndOutsideTheLock) {
    auto store = makeStore();
    std::vector<std::string> seen;
    store.setOnTicketCreated([&](const ApprovalTicket& ticket) {
        // The store may be used (and the handler replaced) from inside.
        auto stored = store.getTicket(ticket.ticketId);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, ticket);
        seen.push_back(ticket.ticketId);
        store.setOnTicketCreated(
            [&](const ApprovalTicket& next) { seen.push_back("second:" + next.ticketId); });
    });
    auto first = create(store);
    auto second = create(store);
    EXPECT_THAT(seen, ::testing::ElementsAre(first.ticketId, "second:" + second.ticketId));

    store.setOnTicketCreated({});
    (void)create(store);
    EXPECT_EQ(seen.size(), 2u);

    // Not called when creation fails.
    store.setOnTicketCreated([&](const ApprovalTicket&) { seen.push_back("unexpected"); });
    fs::remove_all(base_);
    overwriteFile(base_, "not a directory");
    EXPECT_EQ(approvalErrorOf([&] { (void)create(store); }).reason(), "Path is not a directory.");
    EXPECT_EQ(seen.size(), 2u);
}

// --- reading -----------------------------------------------------------------

TEST_F(ApprovalStoreTest, GetTicketReportsExpiryWithoutWritingWhileListingShowsTheStoredStatus) {
    auto store = makeStore();
    EXPECT_EQ(store.getTicket("NO-SUCH-TICKET"), std::nullopt);

    auto ticket = create(store);
    const std::string before = readFile(ticketPath(ticket));
    clock_.set(ticket.expiresAt);
    EXPECT_EQ(store.getTicket(ticket.ticketId)->status, TicketStatus::pending);
    clock_.set(std::nextafter(ticket.expiresAt, INFINITY));
    EXPECT_EQ(store.getTicket(ticket.ticketId)->status, TicketStatus::expired);
    EXPECT_EQ(readFile(ticketPath(ticket)), before);

    auto pending = store.listTickets(TicketStatus::pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].status, TicketStatus::pending);
    EXPECT_TRUE(store.listTickets(TicketStatus::expired).empty());
}

TEST_F(ApprovalStoreTest, StoredFileWithoutDefaultedKeysStillWorks) {
    auto store = makeStore();
    auto ticket = create(store);
    editStored(ticket, [](Json& j) {
        j.erase("argumentsDigest");
        j.erase("metadata");
        j["sessionId"] = nullptr;
    });
    auto read = store.getTicket(ticket.ticketId);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->argumentsDigest, "");
    EXPECT_EQ(read->sessionId, "default");
    EXPECT_TRUE(read->metadata.empty());

    auto approved = store.approveTicket(ticket.ticketId);
    EXPECT_EQ(approved.metadata.size(), 1u);  // approvedAt only
    const Json stored = storedJson(ticket);
    EXPECT_EQ(stored["argumentsDigest"], "");
    EXPECT_EQ(stored["sessionId"], "default");
}

TEST_F(ApprovalStoreTest, UnreadableTicketFilesAreSerializationErrorsForEveryRead) {
    auto store = makeStore();
    auto ticket = create(store);
    // `cleanup` removes such a file (purgeExpiredTickets): the step names it.
    const std::string next =
        "Next: run kestrane cleanup, which removes the damaged ticket file, or move the file aside; the "
        "ticket is "
        "lost either way, so request the action again.";
    const struct {
        std::string content;
        std::string reasonStart;
    } cases[] = {
        {"", "Ticket file was empty. "},
        {"{", "Ticket file '" + ticketPath(ticket) + "' cannot be read ("},
        {"{}", "Ticket file '" + ticketPath(ticket) + "' cannot be read ("},
        {R"({"ticketId":"x"})", "Ticket file '" + ticketPath(ticket) + "' cannot be read ("},
        {R"({"ticketId":7,"status":[]})", "Ticket file '" + ticketPath(ticket) + "' cannot be read ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        overwriteFile(ticketPath(ticket), c.content);
        const std::function<void()> reads[] = {
            [&] { (void)store.getTicket(ticket.ticketId); },
            [&] { (void)store.approveTicket(ticket.ticketId); },
            [&] { (void)store.consumeTicket(ticket.ticketId); },
        };
        for (const auto& read : reads) {
            const auto error = approvalErrorOf(read);
            EXPECT_EQ(error.kind(), ApprovalError::Case::serializationError);
            EXPECT_EQ(error.ticketId(), ticket.ticketId);
            EXPECT_EQ(error.reason().value_or("").rfind(c.reasonStart, 0), 0u) << error.reason().value_or("");
            EXPECT_TRUE(Text::endsWith(error.reason().value_or(""), next));
        }
    }
}

// --- transitions -------------------------------------------------------------

TEST_F(ApprovalStoreTest, UnknownTicketIsNotFoundForEveryUpdate) {
    auto store = makeStore();
    const std::vector<std::function<void()>> operations = {
        [&] { (void)store.approveTicket("NOPE"); },
        [&] { (void)store.rejectTicket("NOPE"); },
        [&] { (void)store.consumeTicket("NOPE"); },
        [&] { (void)store.invalidateTicket("NOPE", "r"); },
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(approvalErrorOf(operation), ApprovalError::ticketNotFound("NOPE"));
    }
}

TEST_F(ApprovalStoreTest, ApprovalRecordsTheApproverAndTimeWithAFraction) {
    auto store = makeStore();
    auto a = create(store);
    auto b = create(store);
    auto approved = store.approveTicket(a.ticketId, std::string("ann"));
    EXPECT_EQ(approved.status, TicketStatus::approved);
    EXPECT_EQ(approved.approvedBy, "ann");
    EXPECT_EQ(approved.metadata.at("approvedAt"), "1700000000.0");
    EXPECT_EQ(approved.metadata.at("approvedBy"), "ann");
    EXPECT_EQ(store.getTicket(a.ticketId), approved);

    clock_.advance(0.25);
    auto anonymous = store.approveTicket(b.ticketId);
    EXPECT_EQ(anonymous.approvedBy, std::nullopt);
    EXPECT_EQ(anonymous.metadata.count("approvedBy"), 0u);
    EXPECT_EQ(anonymous.metadata.at("approvedAt"), "1700000000.25");
}

TEST_F(ApprovalStoreTest, ApprovalChecksTheStatusBeforeTheExpiry) {
    auto store = makeStore();
    auto approved = create(store);
    (void)store.approveTicket(approved.ticketId);
    EXPECT_EQ(approvalErrorOf([&] { (void)store.approveTicket(approved.ticketId); }).message(),
              "INVALID_STATUS_TRANSITION: Cannot transition ticket '" + approved.ticketId +
                  "' from 'approved' to 'approved'.");

    auto rejected = create(store);
    (void)store.rejectTicket(rejected.ticketId);
    auto pending = create(store);
    const std::string rejectedBytes = readFile(ticketPath(rejected));

    clock_.set(pending.expiresAt + 1);
    // A rejected ticket past its expiry is a bad transition, not an expiry, and stays as it was.
    EXPECT_EQ(approvalErrorOf([&] { (void)store.approveTicket(rejected.ticketId); }),
              ApprovalError::invalidStatusTransition(rejected.ticketId, TicketStatus::rejected,
                                                     TicketStatus::approved));
    EXPECT_EQ(readFile(ticketPath(rejected)), rejectedBytes);

    // A pending one is written back as expired.
    EXPECT_EQ(approvalErrorOf([&] { (void)store.approveTicket(pending.ticketId); }),
              ApprovalError::ticketExpired(pending.ticketId, pending.expiresAt));
    EXPECT_EQ(storedStatus(pending), "expired");
    EXPECT_EQ(store.listTickets(TicketStatus::expired).size(), 1u);
}

TEST_F(ApprovalStoreTest, RejectionIgnoresExpiryAndRefusesFinishedTickets) {
    auto store = makeStore();
    auto pending = create(store);
    auto consumed = create(store);
    (void)store.approveTicket(consumed.ticketId);
    (void)store.consumeTicket(consumed.ticketId);

    clock_.set(pending.expiresAt + 100);
    auto rejected = store.rejectTicket(pending.ticketId, std::string("bob"), std::string("not now"));
    EXPECT_EQ(rejected.status, TicketStatus::rejected);
    EXPECT_EQ(rejected.rejectedBy, "bob");
    EXPECT_EQ(rejected.rejectionReason, "not now");
    EXPECT_EQ(rejected.metadata.at("rejectedAt"), "1700001000.0");
    EXPECT_EQ(rejected.metadata.at("rejectedBy"), "bob");
    EXPECT_EQ(rejected.metadata.at("rejectionReason"), "not now");
    EXPECT_EQ(storedStatus(pending), "rejected");

    EXPECT_EQ(approvalErrorOf([&] { (void)store.rejectTicket(consumed.ticketId); }),
              ApprovalError::invalidStatusTransition(consumed.ticketId, TicketStatus::consumed,
                                                     TicketStatus::rejected));
}

TEST_F(ApprovalStoreTest, ConsumptionSucceedsOnceAndReplaysReportTheFirstTime) {
    auto store = makeStore();
    auto ticket = create(store);
    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); }),
              ApprovalError::ticketNotApproved(ticket.ticketId, TicketStatus::pending));

    (void)store.approveTicket(ticket.ticketId);
    clock_.advance(1.5);
    auto consumed = store.consumeTicket(ticket.ticketId);
    EXPECT_EQ(consumed.status, TicketStatus::consumed);
    EXPECT_EQ(consumed.metadata.at("consumedAt"), "1700000001.5");
    EXPECT_EQ(consumed.metadata.at("consumedByPid"), std::to_string(::getpid()));
    EXPECT_EQ(storedStatus(ticket), "consumed");

    clock_.advance(10);
    auto replay = approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); });
    EXPECT_EQ(replay, ApprovalError::ticketAlreadyConsumed(ticket.ticketId, kStart + 1.5));
    EXPECT_THAT(replay.message(), HasSubstr("at timestamp 1700000001.5. Replay rejected."));

    // A "consumedAt" that is not a whole decimal number reads as absent.
    editStored(ticket, [](Json& j) { j["metadata"]["consumedAt"] = " 12.5"; });
    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); }),
              ApprovalError::ticketAlreadyConsumed(ticket.ticketId, std::nullopt));
}

TEST_F(ApprovalStoreTest, ConsumptionOfFinishedTickets) {
    auto store = makeStore();
    auto rejectedWithReason = create(store);
    (void)store.rejectTicket(rejectedWithReason.ticketId, std::nullopt, std::string("no"));
    auto rejectedFromMetadata = create(store);
    (void)store.rejectTicket(rejectedFromMetadata.ticketId);
    editStored(rejectedFromMetadata, [](Json& j) { j["metadata"]["rejectionReason"] = "from metadata"; });
    auto rejectedPlain = create(store);
    (void)store.rejectTicket(rejectedPlain.ticketId);
    auto invalidated = create(store);
    (void)store.invalidateTicket(invalidated.ticketId, "window closed");
    auto unverified = create(store);
    editStored(unverified, [](Json& j) { j["status"] = "invalidated"; });
    auto expired = create(store);
    editStored(expired, [](Json& j) { j["status"] = "expired"; });

    const std::vector<std::pair<ApprovalTicket, ApprovalError>> cases = {
        {rejectedWithReason, ApprovalError::ticketRejected(rejectedWithReason.ticketId, std::string("no"))},
        {rejectedFromMetadata,
         ApprovalError::ticketRejected(rejectedFromMetadata.ticketId, std::string("from metadata"))},
        {rejectedPlain, ApprovalError::ticketRejected(rejectedPlain.ticketId, std::nullopt)},
        {invalidated, ApprovalError::ticketInvalidated(invalidated.ticketId, "window closed")},
        {unverified, ApprovalError::ticketInvalidated(unverified.ticketId, "Unverified target")},
        {expired, ApprovalError::ticketExpired(expired.ticketId, expired.expiresAt)},
    };
    for (const auto& [ticket, want] : cases) {
        SCOPED_TRACE(want.message());
        const std::string before = readFile(ticketPath(ticket));
        EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); }), want);
        EXPECT_EQ(readFile(ticketPath(ticket)), before);
    }
}

TEST_F(ApprovalStoreTest, ExpiryUsesTheInjectedClockAndTheInstantItselfIsValid) {
    auto store = makeStore();
    auto atInstant = create(store);
    auto justAfter = create(store);
    (void)store.approveTicket(atInstant.ticketId);
    (void)store.approveTicket(justAfter.ticketId);

    clock_.set(atInstant.expiresAt);
    EXPECT_EQ(store.consumeTicket(atInstant.ticketId).status, TicketStatus::consumed);

    clock_.set(std::nextafter(justAfter.expiresAt, INFINITY));
    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(justAfter.ticketId); }),
              ApprovalError::ticketExpired(justAfter.ticketId, justAfter.expiresAt));
    EXPECT_EQ(storedStatus(justAfter), "expired");
    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(justAfter.ticketId); }).kind(),
              ApprovalError::Case::ticketExpired);
}

TEST_F(ApprovalStoreTest, EditedLocatorOnDiskInvalidatesTheTicket) {
    auto store = makeStore();
    auto ticket = create(store);
    (void)store.approveTicket(ticket.ticketId);
    editStored(ticket, [](Json& j) { j["locator"]["identifier"] = "delete-everything"; });

    ElementLocator edited = locatorFor("r1");
    edited.identifier = "delete-everything";
    auto error = approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); });
    EXPECT_EQ(error, ApprovalError::tamperedTargetDigest(ticket.ticketId, ticket.targetDigest,
                                                         computeTargetDigest(edited)));
    const Json stored = storedJson(ticket);
    EXPECT_EQ(stored["status"], "invalidated");
    EXPECT_EQ(stored["metadata"]["invalidationReason"], "Tampered target digest");
    EXPECT_FALSE(stored["metadata"].contains("invalidatedAt"));
    EXPECT_FALSE(stored["metadata"].contains("consumedAt"));

    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); }),
              ApprovalError::ticketInvalidated(ticket.ticketId, "Tampered target digest"));
}

TEST_F(ApprovalStoreTest, FieldsOutsideTheTargetDoNotCountAsTampering) {
    auto store = makeStore();
    auto ticket = create(store);
    (void)store.approveTicket(ticket.ticketId);
    editStored(ticket, [](Json& j) {
        j["locator"]["refId"] = "r99";
        j["locator"]["targetPid"] = 1;
    });
    EXPECT_EQ(store.consumeTicket(ticket.ticketId).status, TicketStatus::consumed);
}

TEST_F(ApprovalStoreTest, InvalidationWorksFromAnyStatus) {
    auto store = makeStore();
    auto ticket = create(store);
    (void)store.approveTicket(ticket.ticketId, std::string("ann"));
    (void)store.consumeTicket(ticket.ticketId);
    clock_.advance(2);
    auto invalidated = store.invalidateTicket(ticket.ticketId, "target closed");
    EXPECT_EQ(invalidated.status, TicketStatus::invalidated);
    EXPECT_EQ(invalidated.rejectionReason, "target closed");
    EXPECT_EQ(invalidated.approvedBy, "ann");
    EXPECT_EQ(invalidated.metadata.at("invalidatedAt"), "1700000002.0");
    EXPECT_EQ(invalidated.metadata.at("invalidationReason"), "target closed");
    EXPECT_EQ(store.getTicket(ticket.ticketId), invalidated);
    EXPECT_EQ(store.invalidateTicket(ticket.ticketId, "again").rejectionReason, "again");
}

// --- links and other planted files -------------------------------------------

TEST_F(ApprovalStoreTest, TicketFileReplacedByALinkIsRefusedAndItsTargetUntouched) {
    auto store = makeStore();
    auto ticket = create(store);
    (void)store.approveTicket(ticket.ticketId);
    // The link points at a perfectly good approved ticket outside the store.
    const std::string target = root_ + "/target.json";
    const std::string targetBytes = readFile(ticketPath(ticket));
    overwriteFile(target, targetBytes);
    ASSERT_EQ(::unlink(ticketPath(ticket).c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), ticketPath(ticket).c_str()), 0);

    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"get", [&] { (void)store.getTicket(ticket.ticketId); }},
        {"approve", [&] { (void)store.approveTicket(ticket.ticketId); }},
        {"reject", [&] { (void)store.rejectTicket(ticket.ticketId); }},
        {"consume", [&] { (void)store.consumeTicket(ticket.ticketId); }},
        {"invalidate", [&] { (void)store.invalidateTicket(ticket.ticketId, "r"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto error = approvalErrorOf(operation);
        EXPECT_EQ(error, ApprovalError::storagePermissionDenied(ticketPath(ticket),
                                                                "Ticket file is a symbolic link."));
    }
    EXPECT_EQ(readFile(target), targetBytes);
    EXPECT_TRUE(store.listTickets().empty());

    clock_.advance(10'000);
    EXPECT_EQ(store.purgeExpiredTickets(), 0);
    EXPECT_TRUE(fs::is_symlink(ticketPath(ticket)));
    EXPECT_EQ(readFile(target), targetBytes);
}

TEST_F(ApprovalStoreTest, DanglingLinkCountsAsNoTicket) {
    auto store = makeStore();
    const std::string path = store.ticketFilePath("DANGLING");
    ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(store.getTicket("DANGLING"), std::nullopt);
    EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket("DANGLING"); }),
              ApprovalError::ticketNotFound("DANGLING"));
    EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
}

TEST_F(ApprovalStoreTest, PlantedFifoIsRefusedWithoutBlocking) {
    auto store = makeStore();
    const std::string path = store.ticketFilePath("FIFO");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(approvalErrorOf([&] { (void)store.getTicket("FIFO"); }).reason(),
              "Ticket file is a symbolic link.");
    EXPECT_EQ(approvalErrorOf([&] { (void)store.approveTicket("FIFO"); }).reason(),
              "Ticket file is a symbolic link.");
    EXPECT_TRUE(store.listTickets().empty());
}

// --- listing and purging -----------------------------------------------------

TEST_F(ApprovalStoreTest, ListingIsOldestFirstAndSkipsWhatIsNotATicket) {
    auto store = makeStore();
    clock_.set(kStart + 30);
    auto newest = create(store, "c");
    clock_.set(kStart + 10);
    auto oldest = create(store, "a");
    clock_.set(kStart + 20);
    auto middle = create(store, "b");
    (void)store.approveTicket(middle.ticketId);

    overwriteFile(store.ticketFilePath(oldest.ticketId) + ".tmp.0F0F0F0F-0000-4000-8000-000000000000",
                  readFile(ticketPath(oldest)));
    overwriteFile(base_ + "/other.json", readFile(ticketPath(oldest)));
    overwriteFile(base_ + "/ticket-BROKEN.json", "{not json");
    overwriteFile(base_ + "/ticket-EMPTY.json", "");

    std::vector<std::string> ids;
    for (const auto& t : store.listTickets()) ids.push_back(t.ticketId);
    EXPECT_THAT(ids, ::testing::ElementsAre(oldest.ticketId, middle.ticketId, newest.ticketId));

    auto approved = store.listTickets(TicketStatus::approved);
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0].ticketId, middle.ticketId);
    EXPECT_TRUE(store.listTickets(TicketStatus::consumed).empty());
}

TEST_F(ApprovalStoreTest, PurgeRemovesExpiredTicketsOfEveryStatusAndCountsRemovals) {
    auto store = makeStore();
    auto pending = create(store);
    auto approved = create(store);
    (void)store.approveTicket(approved.ticketId);
    auto consumed = create(store);
    (void)store.approveTicket(consumed.ticketId);
    (void)store.consumeTicket(consumed.ticketId);
    clock_.advance(500);
    auto fresh = create(store);
    overwriteFile(base_ + "/ticket-BROKEN.json", "{");

    // A file named as a ticket that is not one goes at once, and counts.
    EXPECT_EQ(store.purgeExpiredTickets(), 1);
    EXPECT_FALSE(fs::exists(base_ + "/ticket-BROKEN.json"));
    clock_.set(pending.expiresAt + 1);
    EXPECT_EQ(store.purgeExpiredTickets(), 3);
    for (const auto& gone : {pending, approved, consumed}) EXPECT_FALSE(fs::exists(ticketPath(gone)));
    EXPECT_TRUE(fs::exists(ticketPath(fresh)));
    EXPECT_EQ(store.purgeExpiredTickets(), 0);
}

TEST_F(ApprovalStoreTest, PurgeRemovesUnreadableTicketsAndStaleTemporariesButNothingElse) {
    auto store = makeStore();
    auto live = create(store);
    const std::string prefix = ticketPath(live) + ".tmp.";
    // Temporaries by age against the store's clock and its 900 s lifetime.
    struct Leftover {
        std::string name;
        double age;
        bool removed;
    };
    const Leftover leftovers[] = {
        {"ticket-A.json.tmp.11111111-0000-4000-8000-000000000000", 901, true},
        {"ticket-B.json.tmp.22222222-0000-4000-8000-000000000000", 899, false},
        {"ticket-EMPTY.json", 0, true},
        {"ticket-HALF.json", 0, true},
        {"other.tmp.33333333", 5000, false},
    };
    for (const auto& l : leftovers) {
        const std::string path = base_ + "/" + l.name;
        overwriteFile(path, l.name == "ticket-HALF.json" ? readFile(ticketPath(live)).substr(0, 40) : "");
        const double when = kStart - l.age;
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // A link named as a stale temporary is left alone, and so is its target.
    const std::string linkName = base_ + "/ticket-C.json.tmp.44444444-0000-4000-8000-000000000000";
    ASSERT_EQ(::symlink(ticketPath(live).c_str(), linkName.c_str()), 0);

    EXPECT_EQ(store.purgeExpiredTickets(), 2);  // the two unreadable tickets
    for (const auto& l : leftovers) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(fs::exists(base_ + "/" + l.name), !l.removed);
    }
    EXPECT_TRUE(fs::is_symlink(linkName));
    EXPECT_EQ(store.getTicket(live.ticketId)->status, TicketStatus::pending);
}

// --- crashes and failed writes during an update ------------------------------

// Runs one update of `ticket` in a forked child that kills itself with
// SIGKILL just before the named step of writing the ticket file.
int updateKilledAt(ApprovalStoreTest* /*fixture*/, const std::function<ApprovalStore()>& makeStore,
                   const std::string& step, const std::function<void(ApprovalStore&)>& update) {
    return testing::runInChild([&] {
        ApprovalStore own = makeStore();
        own.setFileStepHookForTesting([&](std::string_view at) {
            if (at == step) ::kill(::getpid(), SIGKILL);
            return 0;
        });
        update(own);
        return 0;
    });
}

TEST_F(ApprovalStoreTest, ProcessKilledAtAnyStepOfAnUpdateLeavesTheOldOrTheNewTicket) {
    struct KillCase {
        std::string_view step;
        bool committed;  // the rename had happened when the process died
    };
    constexpr KillCase kSteps[] = {
        {.step = "create", .committed = false},       {.step = "write", .committed = false},
        {.step = "fsync", .committed = false},        {.step = "rename", .committed = false},
        {.step = "fsync-directory", .committed = true},
    };
    for (const auto& c : kSteps) {
        SCOPED_TRACE(c.step);
        auto store = makeStore();
        auto ticket = create(store);

        // Approval dies: the ticket is pending or approved, whole either way.
        EXPECT_EQ(updateKilledAt(this, [&] { return makeStore(); }, std::string(c.step),
                                 [&](ApprovalStore& own) { (void)own.approveTicket(ticket.ticketId); }),
                  128);
        EXPECT_EQ(storedStatus(ticket), c.committed ? "approved" : "pending");
        if (!c.committed) (void)store.approveTicket(ticket.ticketId);

        // Consumption dies: approved or consumed, never an empty file, and a
        // consumed ticket is never executable again.
        EXPECT_EQ(updateKilledAt(this, [&] { return makeStore(); }, std::string(c.step),
                                 [&](ApprovalStore& own) { (void)own.consumeTicket(ticket.ticketId); }),
                  128);
        EXPECT_EQ(storedStatus(ticket), c.committed ? "consumed" : "approved");
        if (c.committed) {
            EXPECT_EQ(approvalErrorOf([&] { (void)store.consumeTicket(ticket.ticketId); }).kind(),
                      ApprovalError::Case::ticketAlreadyConsumed);
        } else {
            EXPECT_EQ(store.consumeTicket(ticket.ticketId).status, TicketStatus::consumed);
        }

        // What a dead writer left behind is only its temporary, which cleanup
        // removes once older than a ticket's lifetime.
        for (const std::string& name : testing::directoryNames(base_)) {
            if (name.find(".tmp.") == std::string::npos) continue;
            const timespec old[2] = {{static_cast<time_t>(kStart), 0}, {static_cast<time_t>(kStart), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + "/" + name).c_str(), old, 0), 0);
        }
        clock_.advance(1'000'000);
        (void)store.purgeExpiredTickets();
        EXPECT_TRUE(testing::directoryNames(base_) == std::vector<std::string>{std::string(ApprovalStore::lockFileName)})
            << ::testing::PrintToString(testing::directoryNames(base_));
        clock_.set(kStart);
    }
}

TEST_F(ApprovalStoreTest, FailedStepOfAnUpdateKeepsTheOldTicketAndNamesTheWriteFailure) {
    struct FailureCase {
        std::string_view step;
        int error;
        ApprovalError::Case want;
        std::string_view reason;  // "@" stands for the ticket file's path
    };
    const FailureCase kCases[] = {
        {"create", ENOSPC, ApprovalError::Case::storageWriteFailed,
         "Failed to create temp ticket file (No space left on device, errno 28)."},
        {"write", ENOSPC, ApprovalError::Case::storageWriteFailed,
         "Failed to write complete data to '@' (No space left on device, errno 28)"},
        {"write", EIO, ApprovalError::Case::storageWriteFailed,
         "Failed to write complete data to '@' (Input/output error, errno 5)"},
        {"fsync", EIO, ApprovalError::Case::storageWriteFailed,
         "Failed to write complete data to '@' (Input/output error, errno 5)"},
        {"rename", ENOSPC, ApprovalError::Case::storageWriteFailed,
         "Failed to commit ticket file (No space left on device, errno 28)."},
        {"write", EACCES, ApprovalError::Case::storagePermissionDenied,
         "Failed to write complete data to '@' (Permission denied, errno 13)"},
    };
    for (const bool consume : {false, true}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(consume ? "consume " : "approve ") + std::string(c.step) + " " +
                         std::to_string(c.error));
            auto store = makeStore();
            auto ticket = create(store);
            if (consume) (void)store.approveTicket(ticket.ticketId);
            const std::string before = readFile(ticketPath(ticket));

            std::vector<std::string> seenByReaders;
            store.setFileStepHookForTesting([&](std::string_view at) {
                // A reader without the lock, in the middle of the update.
                seenByReaders.push_back(std::string(toString(store.getTicket(ticket.ticketId)->status)));
                return at == c.step ? c.error : 0;
            });
            const ApprovalError error = approvalErrorOf([&] {
                if (consume) {
                    (void)store.consumeTicket(ticket.ticketId);
                } else {
                    (void)store.approveTicket(ticket.ticketId);
                }
            });
            EXPECT_EQ(error.kind(), c.want);
            std::string reason(c.reason);
            if (const size_t at = reason.find('@'); at != std::string::npos) reason.replace(at, 1, ticketPath(ticket));
            EXPECT_EQ(error.reason(), reason);
            EXPECT_EQ(readFile(ticketPath(ticket)), before);
            EXPECT_THAT(seenByReaders, ::testing::Each(consume ? "approved" : "pending"));
            EXPECT_EQ(testing::directoryNames(base_).size(), 2u);  // the ticket and the lock file

            // Once the disk has room again the same update goes through.
            store.setFileStepHookForTesting({});
            if (consume) {
                EXPECT_EQ(store.consumeTicket(ticket.ticketId).status, TicketStatus::consumed);
            } else {
                EXPECT_EQ(store.approveTicket(ticket.ticketId).status, TicketStatus::approved);
            }
            ::unlink(ticketPath(ticket).c_str());
        }
    }
}

TEST_F(ApprovalStoreTest, UnflushedDirectoryIsReportedAfterTheNewTicketIsInPlace) {
    auto store = makeStore();
    auto ticket = create(store);
    store.setFileStepHookForTesting([](std::string_view at) { return at == "fsync-directory" ? EIO : 0; });
    const ApprovalError error = approvalErrorOf([&] { (void)store.approveTicket(ticket.ticketId); });
    EXPECT_EQ(error, ApprovalError::storageWriteFailed(
                         base_, "Failed to flush ticket directory (Input/output error, errno 5)."));
    EXPECT_EQ(storedStatus(ticket), "approved");
    // A new ticket is usable once renamed into place, flushed or not.
    EXPECT_EQ(create(store).status, TicketStatus::pending);
}

TEST_F(ApprovalStoreTest, FullDiskDuringCreationIsAWriteFailureAndLeavesNothing) {
    auto store = makeStore();
    store.setFileStepHookForTesting([](std::string_view at) { return at == "write" ? ENOSPC : 0; });
    const ApprovalError error = approvalErrorOf([&] { (void)create(store); });
    EXPECT_EQ(error.kind(), ApprovalError::Case::storageWriteFailed);
    EXPECT_THAT(error.reason().value_or(""), ::testing::EndsWith("' (No space left on device, errno 28)"));
    EXPECT_EQ(error.errorNumber(), ENOSPC);
    EXPECT_TRUE(testing::directoryNames(base_).empty());
}

TEST_F(ApprovalStoreTest, UpdatesLockAFileThatIsNeverReplaced) {
    auto store = makeStore();
    auto ticket = create(store);
    (void)store.approveTicket(ticket.ticketId);
    const std::string lock = base_ + "/" + std::string(ApprovalStore::lockFileName);
    const auto inodeOf = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t lockInode = inodeOf(lock);
    const ino_t ticketInode = inodeOf(ticketPath(ticket));
    ASSERT_NE(lockInode, 0u);
    EXPECT_EQ(modeOf(lock), 0600u);
    (void)store.consumeTicket(ticket.ticketId);
    EXPECT_EQ(inodeOf(lock), lockInode);
    EXPECT_NE(inodeOf(ticketPath(ticket)), ticketInode);  // the ticket was renamed over, not rewritten
    EXPECT_EQ(modeOf(ticketPath(ticket)), 0600u);
    // Lock files are neither tickets nor leftovers.
    clock_.advance(1'000'000);
    EXPECT_EQ(store.purgeExpiredTickets(), 1);
    EXPECT_EQ(inodeOf(lock), lockInode);
}

TEST_F(ApprovalStoreTest, SharedTemporaryDirectoryThatOthersCanSwapIsRefusedBeforeAnythingIsWritten) {
    struct ParentCase {
        std::string_view name;
        mode_t mode;
        std::string_view reason;  // empty: accepted
    };
    constexpr ParentCase kParents[] = {
        {"open", 0777, "is writable by others and not sticky"},
        {"group", 0770, "is writable by its group and not sticky"},
        {"sticky", 01777, ""},
        {"private", 0700, ""},
    };
    const uid_t uid = ::getuid();
    for (const auto& c : kParents) {
        SCOPED_TRACE(c.name);
        const std::string parent = root_ + "/" + std::string(c.name);
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        MapEnvironment env({{"TMPDIR", parent}});
        if (c.reason.empty()) {
            ApprovalStore store(ApprovalStore::Location::runtimeDirectory(env, uid), 900, clock_, uid);
            EXPECT_EQ(create(store).status, TicketStatus::pending);
            continue;
        }
        const ApprovalError error = approvalErrorOf(
            [&] { ApprovalStore store(ApprovalStore::Location::runtimeDirectory(env, uid), 900, clock_, uid); });
        EXPECT_EQ(error.kind(), ApprovalError::Case::unsafeDirectory);
        EXPECT_EQ(error.code(), "UNSAFE_DIRECTORY");
        EXPECT_EQ(error.path(), parent);
        // It names the directory, what is wrong and the fix.
        EXPECT_EQ(error.reason().value_or("").rfind("Directory '" + parent + "' " + std::string(c.reason), 0), 0u);
        EXPECT_NE(error.reason().value_or("").find("Next: make '" + parent + "' sticky (chmod +t)"),
                  std::string::npos);
        EXPECT_TRUE(testing::directoryNames(parent).empty());
    }
}

TEST_F(ApprovalStoreTest, SharedTemporaryDirectoryOfAnotherUserIsRefused) {
    if (!testing::isRoot()) GTEST_SKIP() << "giving a directory to another user needs root";
    const std::string parent = root_ + "/theirs";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
    ASSERT_EQ(::chown(parent.c_str(), kForeignUid, kForeignUid), 0);
    MapEnvironment env({{"TMPDIR", parent}});
    const ApprovalError error = approvalErrorOf([&] {
        ApprovalStore store(ApprovalStore::Location::runtimeDirectory(env, ::getuid()), 900, clock_, ::getuid());
    });
    EXPECT_EQ(error, ApprovalError::unsafeDirectory(
                         parent, "Directory '" + parent +
                                     "' is owned by UID 65534, neither this user nor root, so another user could "
                                     "replace the approval tickets. Next: give '" + parent +
                                     "' to this user or to root (chown), or set TMPDIR to a directory only this "
                                     "user can write, then retry."));
    EXPECT_TRUE(testing::directoryNames(parent).empty());
}

// --- several processes -------------------------------------------------------

TEST_F(ApprovalStoreTest, EightProcessesRacingToConsumeLeaveExactlyOneWinner) {
    auto store = makeStore();
    auto ticket = create(store);
    (void)store.approveTicket(ticket.ticketId);

    auto codes = testing::raceInChildren(8, [&](int) {
        ApprovalStore own = makeStore();
        try {
            (void)own.consumeTicket(ticket.ticketId);
            return 0;
        } catch (const ApprovalError& error) {
            return error.kind() == ApprovalError::Case::ticketAlreadyConsumed ? 1 : 2;
        }
    });
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 7);
    auto stored = store.getTicket(ticket.ticketId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, TicketStatus::consumed);
}

TEST_F(ApprovalStoreTest, ConcurrentPurgesCountEachRemovalOnce) {
    auto store = makeStore();
    constexpr int kTickets = 40;
    for (int i = 0; i < kTickets; ++i) (void)create(store);
    clock_.advance(1000);

    // Every child writes its count (8 bytes, one atomic pipe write) to one pipe.
    int counts[2];
    ASSERT_EQ(::pipe(counts), 0);
    auto codes = testing::raceInChildren(6, [&](int) {
        ApprovalStore own = makeStore();
        int64_t removed = own.purgeExpiredTickets();
        return ::write(counts[1], &removed, sizeof removed) == static_cast<ssize_t>(sizeof removed) ? 0 : 3;
    });
    ::close(counts[1]);
    EXPECT_THAT(codes, ::testing::Each(0));
    int64_t total = 0;
    int64_t removed = 0;
    while (::read(counts[0], &removed, sizeof removed) == static_cast<ssize_t>(sizeof removed))
        total += removed;
    ::close(counts[0]);
    // The removals happened once each, so they are counted once each.
    EXPECT_EQ(total, kTickets);
    EXPECT_TRUE(store.listTickets().empty());
}

}  // namespace
}  // namespace kestrane
