// Every store on a bad day: a record file far larger than any the store
// writes, and a disk that is full or read-only when the store writes. One
// table per fault, a row per store, each store on real files in its own
// temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport/TempDir.h"
#include "app/KestraneUpCommand.h"
#include "core/ElementLocator.h"
#include "core/Error.h"
#include "desktop/HandoverConsentStore.h"
#include "desktop/ReferenceStore.h"
#include "desktop/SessionLockManager.h"
#include "governance/ApprovalStore.h"
#include "governance/AuditEmitter.h"
#include "governance/BrokerContext.h"
#include "governance/PermissionGrantLedger.h"
#include "governance/WorkspaceMemoryStore.h"
#include "remote/approval/NonceReplayCache.h"
#include "remote/auth/DeviceIdentityStore.h"
#include "remote/auth/RemoteCrypto.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Time.h"

namespace kestrane {
namespace {

using testing::TempDir;

constexpr double kNow = 1'750'000'000.0;

// One store's world: a private root for its directories, a clock and an
// environment whose HOME lies inside the root.
struct StoreWorld {
    StoreWorld() {
        environment.set("HOME", root.path() + "/home");
        environment.set("TMPDIR", root.path());
        (void)makeDirectories(root.path() + "/home", 0700);
    }
    [[nodiscard]] std::string path(std::string_view relative) const {
        return root.path() + "/" + std::string(relative);
    }

    TempDir root{"store-fault"};
    ManualClock clock{kNow};
    MapEnvironment environment;
};

// What an operation answered: the error's code and message, "" for none.
struct Answer {
    std::string code;
    std::string message;
};

Answer answerOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return {std::string(error.codeText()), error.messageText()};
    } catch (const std::exception& error) {
        return {"(not a store error)", error.what()};
    }
    return {};
}

ElementLocator locatorFor(const std::string& refId) {
    ElementLocator locator;
    locator.refId = refId;
    locator.targetPid = 4242;
    locator.bundleId = "com.example.editor";
    locator.processStartTime = 1'690'000'000.5;
    locator.pathIndices = {0, 1};
    locator.role = "AXButton";
    locator.createdAt = kNow;
    locator.expiresAt = kNow + 900;
    return locator;
}

ReferenceStore referenceStore(StoreWorld& world) {
    return ReferenceStore(ReferenceStoreConfiguration(world.path("runtime")), world.clock, ::getuid());
}

SessionLockManager lockManager(StoreWorld& world) {
    return SessionLockManager(world.path("runtime"), 900, "instance", {}, {}, world.clock, ::getuid());
}

ApprovalStore approvalStore(StoreWorld& world) {
    return ApprovalStore(ApprovalStore::Location::explicitDirectory(world.path("approvals")), 900,
                         world.clock, ::getuid());
}

DeviceIdentityStore identityStore(StoreWorld& world) {
    return DeviceIdentityStore(DeviceIdentityStore::Location::explicitDirectory(world.path("remote")),
                               world.clock, ::getuid());
}

// A sparse file of `size` bytes at `path`, mode 0600: it costs no disk, and
// would cost its size in memory were it read.
void plantSparseFile(const std::string& path, uint64_t size) {
    (void)makeDirectories(parentPath(path), 0700);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// A record file above the store's bound is refused unread, with the store's
// own error naming the file and the bound.

struct OversizedCase {
    std::string_view store;
    std::string_view file;  // under the world's root
    size_t bound;
    std::string_view code;  // "" when the store reads such a file as nothing
    // Builds the store (and its directories), then reads the planted file.
    std::function<void(StoreWorld&, const std::function<void()>& plant)> read;
};

TEST(StoreFaultTest, ARecordFileAboveItsStoresBoundIsRefusedUnread) {
    const OversizedCase cases[] = {
        {.store = "approval tickets",
         .file = "approvals/ticket-AAAA.json",
         .bound = ApprovalStore::maxTicketFileBytes,
         .code = "SERIALIZATION_ERROR",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 ApprovalStore store = approvalStore(w);
                 plant();
                 (void)store.getTicket("AAAA");
             }},
        {.store = "reference sessions",
         .file = "runtime/session-s1.json",
         .bound = ReferenceStore::maxSessionFileBytes,
         .code = "SERIALIZATION_ERROR",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 plant();
                 ReferenceStore store = referenceStore(w);
                 (void)store.loadSession("s1");
             }},
        {.store = "session locks",
         .file = "runtime/session-lock-s1.json",
         .bound = SessionLockManager::maxLockFileBytes,
         .code = "SERIALIZATION_ERROR",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 plant();
                 SessionLockManager manager = lockManager(w);
                 (void)manager.getStatus("s1");
             }},
        {.store = "handover consent",
         .file = "runtime/handover-consent.json",
         .bound = HandoverConsentStore::maxFileBytes,
         .code = "",  // no grant: consent that cannot be read is never given
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 plant();
                 HandoverConsentStore store(w.path("runtime"), w.clock, ::getuid());
                 EXPECT_FALSE(store.currentGrant("s1").has_value());
             }},
        {.store = "broker context",
         .file = "broker/context.json",
         .bound = BrokerContext::maxContextFileBytes,
         .code = "mcp_broker_unavailable",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 plant();
                 (void)BrokerContext::loadFromFile(w.path("broker/context.json"), ::getuid(), w.environment);
             }},
        {.store = "grant ledger",
         .file = "config/grants.json",
         .bound = PermissionGrantLedger::maxLedgerFileBytes,
         .code = "ERR_GRANT_SIGNATURE_INVALID",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 PermissionGrantLedger ledger(w.path("config"), w.clock, w.environment);
                 plant();
                 (void)ledger.listAllGrants(true, kNow);
             }},
        {.store = "workspace memory",
         .file = "config/workspace-memory.json",
         .bound = WorkspaceMemoryStore::maxFileBytes,
         .code = "ERR_MEMORY_CORRUPT_STORE",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 WorkspaceMemoryStore store(w.path("config"), w.clock, w.environment);
                 plant();
                 (void)store.listVerified();
             }},
        {.store = "device identity",
         .file = "remote/device_identity.json",
         .bound = DeviceIdentityStore::maxIdentityFileBytes,
         .code = "ERR_AUTH_TOKEN_INVALID",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 DeviceIdentityStore store = identityStore(w);
                 plant();
                 (void)store.loadOrCreateDeviceIdentity();
             }},
        {.store = "paired operators",
         .file = "remote/paired_operators.json",
         .bound = DeviceIdentityStore::maxOperatorsFileBytes,
         .code = "ERR_AUTH_TOKEN_INVALID",
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 DeviceIdentityStore store = identityStore(w);
                 plant();
                 (void)store.listOperators();
             }},
        {.store = "dashboard record",
         .file = "config/dashboard.pid",
         .bound = KestraneUpCommand::maxPidFileBytes,
         .code = "",  // `up` and `down` find no recorded dashboard
         .read =
             [](StoreWorld& w, const std::function<void()>& plant) {
                 plant();
                 // A live process id padded with spaces: it would parse were
                 // the file read whole, one byte fewer still does.
                 const std::string path = w.path("config/dashboard.pid");
                 std::string text = std::to_string(::getpid()) + "\n";
                 text.resize(KestraneUpCommand::maxPidFileBytes, ' ');
                 const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(writeAll(fd, text), 0);
                 ::close(fd);
                 EXPECT_EQ(KestraneUpCommand::readRecordedDashboardPid(w.path("config")), std::nullopt);
                 ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(text.size())), 0);
                 EXPECT_EQ(KestraneUpCommand::readRecordedDashboardPid(w.path("config")), ::getpid());
                 text.push_back(' ');
                 ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(text.size())), 0);
             }},
    };
    for (const OversizedCase& c : cases) {
        SCOPED_TRACE(c.store);
        StoreWorld world;
        const std::string file = world.path(c.file);
        const uint64_t size = uint64_t{c.bound} + 1;
        const Answer answer = answerOf([&] { c.read(world, [&] { plantSparseFile(file, size); }); });
        EXPECT_EQ(answer.code, c.code) << answer.message;
        if (!c.code.empty()) {
            EXPECT_NE(answer.message.find("'" + file + "'"), std::string::npos) << answer.message;
            EXPECT_NE(answer.message.find("larger than " + std::to_string(c.bound) + " bytes"),
                      std::string::npos)
                << answer.message;
        }
        // Refused, not removed or rewritten.
        const std::optional<struct stat> st = lstatPath(file);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(static_cast<uint64_t>(st->st_size), size);
    }
}

// ---------------------------------------------------------------------------
// A full or read-only disk at the write: the store's storage error with the
// step that fits, and everything written before is still there.

struct DiskFault {
    std::string_view name;
    std::string_view step;  // where the file system refuses
    int error;
    std::string_view nextStep;
};
constexpr DiskFault kDiskFaults[] = {
    {"full disk", "write", ENOSPC, "Next: free disk space on "},
    {"over quota", "write", EDQUOT, "Next: free disk space on "},
    {"read-only disk", "create", EROFS, "read-write (it is read-only now)"},
};

struct FullDiskCase {
    std::string_view store;
    std::function<void(StoreWorld&)> first;        // a write that succeeds
    std::function<void(StoreWorld&)> second;       // the write the fault refuses
    std::function<std::string(StoreWorld&)> kept;  // what the store reads back
    std::string_view code;
    // The message names the step for this fault ("free disk space on …",
    // "mount … read-write"); the stores without it give one next step for both.
    bool fittingNextStep = true;  // the message names the step for this fault
};

// Sets the fault for one scope.
struct ScopedWriteFault {
    explicit ScopedWriteFault(const DiskFault& fault) {
        setFileWriteFaultForTesting(
            [&fault](std::string_view step) { return step == fault.step ? fault.error : 0; });
    }
    ~ScopedWriteFault() { setFileWriteFaultForTesting(nullptr); }
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

AuditRecord auditRecord(std::string toolName) {
    AuditRecord record;
    record.eventType = AuditEventType::toolCompleted;
    record.toolName = std::move(toolName);
    record.action = "click";
    record.outcome = "ok";
    return record;
}

AuditEmitter auditLog(StoreWorld& w) {
    return AuditEmitter(w.path("audit/audit.jsonl"), ::getuid(), w.clock, w.environment);
}

NonceReplayCache nonceCache(StoreWorld& w) {
    return NonceReplayCache(4096, 900, w.path("runtime/used-nonces.json"), ::getuid());
}
const std::string kFirstNonce(32, 'a');
const std::string kSecondNonce(32, 'b');

std::string operatorKey() {
    return RemoteCrypto::generateEd25519KeyPair().publicKeyBase64;
}

void createOneTicket(StoreWorld& w) {
    (void)approvalStore(w).createTicket("click", locatorFor("@s1:e1"), {}, {}, "s1", std::nullopt,
                                        std::nullopt);
}
std::string onlyTicketId(StoreWorld& w) {
    return approvalStore(w).listTickets(std::nullopt).at(0).ticketId;
}
std::string ticketStatuses(StoreWorld& w) {
    std::string statuses;
    for (const ApprovalTicket& ticket : approvalStore(w).listTickets(std::nullopt))
        statuses += std::string(toString(ticket.status)) + ",";
    return statuses;
}

TEST(StoreFaultTest, AFullOrReadOnlyDiskAnswersTheStoresStorageErrorAndLosesNothing) {
    const FullDiskCase cases[] = {
        {.store = "session locks",
         .first = [](StoreWorld& w) { (void)lockManager(w).initiateTakeover("s1", "alice"); },
         .second = [](StoreWorld& w) { (void)lockManager(w).initiateTakeover("s1", "bob"); },
         .kept = [](StoreWorld& w) { return lockManager(w).getStatus("s1").lockedBy.value_or("none"); },
         .code = "STORAGE_IO_ERROR"},
        {.store = "handover consent",
         .first =
             [](StoreWorld& w) {
                 HandoverConsentStore(w.path("runtime"), w.clock, ::getuid())
                     .grant("s1", "editor", std::nullopt, 120, "alice");
             },
         .second =
             [](StoreWorld& w) {
                 HandoverConsentStore(w.path("runtime"), w.clock, ::getuid())
                     .grant("s1", "browser", std::nullopt, 120, "bob");
             },
         .kept =
             [](StoreWorld& w) {
                 const auto grant =
                     HandoverConsentStore(w.path("runtime"), w.clock, ::getuid()).currentGrant("s1");
                 return grant ? grant->allowedApp : std::string("none");
             },
         .code = "STORAGE_IO_ERROR"},
        {.store = "grant ledger",
         .first =
             [](StoreWorld& w) {
                 (void)PermissionGrantLedger(w.path("config"), w.clock, w.environment)
                     .issueGrant(PermissionGrantScope::clipboard, "*", {}, 3600,
                                 PermissionGrantIssuer::humanCLI, kNow);
             },
         .second =
             [](StoreWorld& w) {
                 (void)PermissionGrantLedger(w.path("config"), w.clock, w.environment)
                     .issueGrant(PermissionGrantScope::appVisibility, "Safari", {}, 3600,
                                 PermissionGrantIssuer::humanCLI, kNow);
             },
         .kept =
             [](StoreWorld& w) {
                 std::string targets;
                 for (const PermissionGrant& grant :
                      PermissionGrantLedger(w.path("config"), w.clock, w.environment)
                          .listAllGrants(true, kNow)) {
                     targets += grant.target + ",";
                 }
                 return targets;
             },
         .code = "STORAGE_IO_ERROR"},
        {.store = "workspace memory",
         .first =
             [](StoreWorld& w) {
                 (void)WorkspaceMemoryStore(w.path("config"), w.clock, w.environment)
                     .upsert("global", "build", "make test", {}, "alice", kNow);
             },
         .second =
             [](StoreWorld& w) {
                 (void)WorkspaceMemoryStore(w.path("config"), w.clock, w.environment)
                     .upsert("global", "deploy", "make demo", {}, "bob", kNow);
             },
         .kept =
             [](StoreWorld& w) {
                 std::string keys;
                 for (const WorkspaceMemoryEntry& entry :
                      WorkspaceMemoryStore(w.path("config"), w.clock, w.environment).listVerified()) {
                     keys += entry.key + "=" + entry.value + ",";
                 }
                 return keys;
             },
         .code = "STORAGE_IO_ERROR"},
        {.store = "audit log",
         .first =
             [](StoreWorld& w) {
                 (void)makeDirectories(w.path("audit"), 0700);
                 (void)auditLog(w).emit(auditRecord("desktop_click"));
             },
         .second = [](StoreWorld& w) { (void)auditLog(w).emit(auditRecord("desktop_type")); },
         .kept =
             [](StoreWorld& w) {
                 const AuditVerification verification = auditLog(w).verifyAuditLogIntegrity();
                 return std::to_string(verification.isValid) + " " + std::to_string(verification.eventCount);
             },
         .code = "",  // set per fault below
         .fittingNextStep = true},
        {.store = "nonce replay cache",
         .first =
             [](StoreWorld& w) {
                 (void)makeDirectories(w.path("runtime"), 0700);
                 nonceCache(w).checkAndRecord(kFirstNonce, kNow);
             },
         .second = [](StoreWorld& w) { nonceCache(w).checkAndRecord(kSecondNonce, kNow); },
         .kept =
             [](StoreWorld& w) {
                 // The first nonce stays spent: a fresh cache refuses it again.
                 return answerOf([&] { nonceCache(w).checkAndRecord(kFirstNonce, kNow + 1); }).code;
             },
         .code = "STORAGE_IO_ERROR"},
        {.store = "paired operators",
         .first =
             [](StoreWorld& w) { (void)identityStore(w).pairOperator(operatorKey(), "one", "op_one", kNow); },
         .second =
             [](StoreWorld& w) { (void)identityStore(w).pairOperator(operatorKey(), "two", "op_two", kNow); },
         .kept =
             [](StoreWorld& w) {
                 std::string ids;
                 for (const PairedOperatorRecord& record : identityStore(w).listOperators())
                     ids += record.operatorKeyId + ",";
                 return ids;
             },
         .code = "STORAGE_IO_ERROR"},
        {.store = "reference sessions",
         .first = [](StoreWorld& w) { (void)referenceStore(w).save({locatorFor("@s1:e1")}, "s1"); },
         .second = [](StoreWorld& w) { (void)referenceStore(w).save({locatorFor("@s1:e2")}, "s1"); },
         .kept =
             [](StoreWorld& w) {
                 std::string refs;
                 for (const auto& [refId, locator] : referenceStore(w).loadSession("s1").locators)
                     refs += refId + ",";
                 return refs;
             },
         // The read-only disk refuses the store's lock file first.
         .code = "STORAGE_IO_ERROR"},
        {.store = "approval tickets",
         .first =
             [](StoreWorld& w) {
                 (void)approvalStore(w).createTicket("click", locatorFor("@s1:e1"), {}, {}, "s1",
                                                     std::nullopt, std::nullopt);
             },
         .second =
             [](StoreWorld& w) {
                 (void)approvalStore(w).createTicket("click", locatorFor("@s1:e2"), {}, {}, "s1",
                                                     std::nullopt, std::nullopt);
             },
         .kept =
             [](StoreWorld& w) {
                 std::string refs;
                 for (const ApprovalTicket& ticket : approvalStore(w).listTickets(std::nullopt))
                     refs += ticket.refId + ",";
                 return refs;
             },
         .code = "STORAGE_IO_ERROR"},
        // `approve` and `reject` update the ticket in place under the store's
        // lock: a read-only disk refuses the lock file, a full one the write.
        {.store = "approve",
         .first = createOneTicket,
         .second = [](StoreWorld& w) { (void)approvalStore(w).approveTicket(onlyTicketId(w), "alice"); },
         .kept = ticketStatuses,
         .code = "STORAGE_IO_ERROR"},
        {.store = "reject",
         .first = createOneTicket,
         .second =
             [](StoreWorld& w) { (void)approvalStore(w).rejectTicket(onlyTicketId(w), "alice", "not now"); },
         .kept = ticketStatuses,
         .code = "STORAGE_IO_ERROR"},
    };
    for (const FullDiskCase& c : cases) {
        for (const DiskFault& fault : kDiskFaults) {
            SCOPED_TRACE(std::string(c.store) + ", " + std::string(fault.name));
            StoreWorld world;
            c.first(world);
            const std::string before = c.kept(world);
            ASSERT_FALSE(before.empty());
            Answer answer;
            {
                const ScopedWriteFault injected(fault);
                answer = answerOf([&] { c.second(world); });
            }
            // The audit log tells a full disk from a read-only one by code too.
            const std::string_view code = !c.code.empty()        ? c.code
                                          : fault.error == EROFS ? "AUDIT_STORAGE_PERMISSION_DENIED"
                                                                 : "AUDIT_WRITE_FAILED";
            EXPECT_EQ(answer.code, code) << answer.message;
            if (c.fittingNextStep) {
                EXPECT_NE(answer.message.find(fault.nextStep), std::string::npos) << answer.message;
                for (std::string_view wrong : {"signature", "Corrupt", "corrupt", "symlink", "UID"}) {
                    EXPECT_EQ(answer.message.find(wrong), std::string::npos) << answer.message;
                }
            }
            EXPECT_EQ(c.kept(world), before);
        }
    }
}

}  // namespace
}  // namespace kestrane
