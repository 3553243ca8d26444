#include "commander/fs/FSMutationService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileServiceFixture.h"
#include "core/DigestEngine.h"
#include "governance/ApprovalStore.h"
#include "governance/PermissionGrant.h"
#include "support/Time.h"

namespace kestrane {
namespace {

using namespace kestrane::testing;
using ::testing::StartsWith;

constexpr size_t kMiB = 1048576;

class FSMutationTest : public FileServiceFixture {
  protected:
    FSMutationTest()
        : store(ApprovalStore::Location::explicitDirectory(dir / "tickets"), 900, clock, ::getuid()) {}

    FSMutationService service(bool autoApprove = true, FSServiceHooks hooks = {},
                              std::shared_ptr<PermissionGrantLedger> ledger = nullptr) {
        return FSMutationService(jail(), store, autoApprove, std::move(ledger), clock, std::move(hooks));
    }

    FSWriteSummary write(const std::string& path, const std::string& content) {
        const FSMutationResult<FSWriteSummary> result = service().writeFile(path, content, "s", std::nullopt);
        EXPECT_FALSE(result.approvalRequired());
        return result.summary();
    }

    static ino_t inodeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Names in the directory that a write left behind as temporaries.
    static std::vector<std::string> temporaries(const std::string& directory) {
        std::vector<std::string> out;
        for (const std::string& name : directoryNames(directory)) {
            if (name.rfind(".kestrane-tmp-", 0) == 0) out.push_back(name);
        }
        return out;
    }

    ManualClock clock;
    ApprovalStore store;
};

TEST_F(FSMutationTest, WritesCreateOrReplaceWithMode0600AndANewInode) {
    const FSWriteSummary created = write("a/b/new.txt", "hello");
    EXPECT_EQ(created, (FSWriteSummary{realRoot + "/a/b/new.txt", 5, DigestEngine::sha256("hello"), true}));
    EXPECT_EQ(modeOf(root + "/a"), 0700u);
    EXPECT_EQ(modeOf(root + "/a/b"), 0700u);
    EXPECT_EQ(readFile(root + "/a/b/new.txt"), "hello");

    writeFile(root + "/tool.sh", "old", 0755);
    const ino_t before = inodeOf(root + "/tool.sh");
    const FSWriteSummary replaced = write("tool.sh", "");
    EXPECT_FALSE(replaced.created);
    EXPECT_EQ(replaced.byteCount, 0);
    EXPECT_EQ(readFile(root + "/tool.sh"), "");
    EXPECT_EQ(modeOf(root + "/tool.sh"), 0600u);
    EXPECT_NE(inodeOf(root + "/tool.sh"), before);
    EXPECT_TRUE(temporaries(realRoot).empty());
}

TEST_F(FSMutationTest, TheSizeTestComesFirstAndLinksSpecialFilesAndHardLinksAreRefused) {
    EXPECT_EQ(write("big", std::string(4 * 1048576, 'x')).byteCount, 4 * 1048576);
    EXPECT_EQ(failureOf([&] { (void)service().writeFile("/etc/x", std::string(4 * kMiB + 1, 'x'), "s", {}); }),
              "ERR_RESOURCE_CAP_EXCEEDED: fs_write payload exceeds 4 MiB limit.");

    writeFile(outside + "/target", "outside");
    makeLink(outside + "/target", root + "/link");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    writeFile(root + "/one", "one");
    ASSERT_EQ(::link((root + "/one").c_str(), (root + "/two").c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"link", "ERR_FS_OUTSIDE_ALLOW_ROOT: Refusing to write through symbolic link."},
        {"fifo", "ERR_FS_SPECIAL_OR_HARDLINK_DENIED"},
        {"two", "ERR_FS_SPECIAL_OR_HARDLINK_DENIED"},
        {".env", "ERR_FS_SECRET_DENYLIST"},
        {"keys/id_ed25519", "ERR_FS_SECRET_DENYLIST"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        EXPECT_THAT(failureOf([&] { (void)service().writeFile(path, "new", "s", {}); }), StartsWith(error));
    }
    EXPECT_EQ(readFile(outside + "/target"), "outside");
    EXPECT_EQ(readFile(root + "/one"), "one");
    EXPECT_FALSE(exists(root + "/.env"));
    EXPECT_FALSE(exists(root + "/keys"));
}

TEST_F(FSMutationTest, AWriteWaitsForItsTicketAndTheTicketBindsTheContent) {
    FSMutationService gated = service(false);
    FSMutationResult<FSWriteSummary> first = gated.writeFile("new.txt", "v1", "s", std::nullopt);
    ASSERT_TRUE(first.approvalRequired());
    EXPECT_FALSE(exists(root + "/new.txt"));
    const ApprovalTicket& ticket = first.ticket();
    EXPECT_EQ(ticket.action, "fs_write");
    (void)store.approveTicket(ticket.ticketId, "tester");

    EXPECT_THAT(failureOf([&] { (void)gated.writeFile("new.txt", "v2", "s", ticket.ticketId); }),
                StartsWith("TAMPERED_ARGUMENTS_DIGEST"));
    EXPECT_FALSE(exists(root + "/new.txt"));
    const FSMutationResult<FSWriteSummary> done = gated.writeFile("new.txt", "v1", "s", ticket.ticketId);
    ASSERT_FALSE(done.approvalRequired());
    EXPECT_TRUE(done.summary().created);  // decided before the approval step
    EXPECT_EQ(readFile(root + "/new.txt"), "v1");
    // Used once; and the ticket named a new file, which is now there.
    EXPECT_EQ(store.getTicket(ticket.ticketId)->status, TicketStatus::consumed);
    EXPECT_THAT(failureOf([&] { (void)gated.writeFile("new.txt", "v1", "s", ticket.ticketId); }),
                StartsWith("TAMPERED_ARGUMENTS_DIGEST"));
}

// Another program saves the target between the approval and the retry: the
// ticket named a new file, or the file as it was, so the retry is refused
// saying what changed, the other program's file stays, and the step the
// refusal names (a new ticket) writes.
TEST_F(FSMutationTest, AWriteTicketBindsWhetherAndWhatItReplaces) {
    const std::string big(4 * kMiB + 1, 'b');
    const std::string v0 = "replacing the file with SHA-256 " + DigestEngine::sha256("v0");
    const std::string theirs = "the file there has SHA-256 " + DigestEngine::sha256("theirs");
    struct Case {
        std::string name;
        std::optional<std::string> before;  // the target when the ticket is made; nullopt: none
        std::function<void(const std::string& path)> otherProgram;
        std::optional<std::string> after;  // what the other program left; nullopt: nothing
        bool refused = true;
        std::string change = {};  // what the refusal says changed: "approved: …; now: …"
    };
    const auto saveByRename = [](std::string content) {
        return [content](const std::string& path) {
            writeFile(path + ".saving", content);
            ASSERT_EQ(::rename((path + ".saving").c_str(), path.c_str()), 0);
        };
    };
    const std::vector<Case> cases = {
        {.name = "a new file, and a file appears",
         .before = std::nullopt,
         .otherProgram = saveByRename("theirs"),
         .after = "theirs",
         .change = "approved: a new file; now: " + theirs},
        {.name = "a replacement, and the file is saved again",
         .before = "v0",
         .otherProgram = saveByRename("theirs"),
         .after = "theirs",
         .change = "approved: " + v0 + "; now: " + theirs},
        {.name = "a replacement, and the file goes",
         .before = "v0",
         .otherProgram = [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
         .after = std::nullopt,
         .change = "approved: " + v0 + "; now: no file is there"},
        // Bound by what the file is, not by its content: the same bytes in
        // another file still need a new ticket.
        {.name = "a replacement of a file above 4 MiB, and it is saved again",
         .before = big,
         .otherProgram = saveByRename(big),
         .after = big,
         .change = "approved: replacing the file identified as "},
        {.name = "a replacement, and the same bytes are saved again",
         .before = "v0",
         .otherProgram = saveByRename("v0"),
         .after = "mine",
         .refused = false},
    };
    FSMutationService gated = service(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/notes.md";
        (void)::unlink(path.c_str());
        if (c.before) writeFile(path, *c.before);
        const FSMutationResult<FSWriteSummary> pending = gated.writeFile("notes.md", "mine", "s", std::nullopt);
        ASSERT_TRUE(pending.approvalRequired());
        (void)store.approveTicket(pending.ticket().ticketId, "tester");
        c.otherProgram(path);

        const std::string failure =
            failureOf([&] { (void)gated.writeFile("notes.md", "mine", "s", pending.ticket().ticketId); });
        if (c.refused) {
            EXPECT_THAT(failure, StartsWith("ERR_FS_SHA256_MISMATCH: The target file changed since this ticket "
                                            "was approved (" +
                                            c.change));
            EXPECT_THAT(failure, ::testing::HasSubstr("); nothing was written. Next: call fs_write again without "
                                                      "approval_ticket"));
            EXPECT_EQ(store.getTicket(pending.ticket().ticketId)->status, TicketStatus::approved);
        } else {
            EXPECT_EQ(failure, "no error");
        }
        if (c.after) {
            EXPECT_EQ(readFile(path), *c.after);
        } else {
            EXPECT_FALSE(exists(path));
        }
        EXPECT_TRUE(temporaries(realRoot).empty());
        if (!c.refused) continue;
        // The step: a new ticket for the file as it is now, approved, writes.
        const FSMutationResult<FSWriteSummary> again = gated.writeFile("notes.md", "mine", "s", std::nullopt);
        ASSERT_TRUE(again.approvalRequired());
        (void)store.approveTicket(again.ticket().ticketId, "tester");
        EXPECT_EQ(failureOf([&] { (void)gated.writeFile("notes.md", "mine", "s", again.ticket().ticketId); }),
                  "no error");
        EXPECT_EQ(readFile(path), "mine");
    }
}

// Another program saves the target while the call runs: after the content was
// read and the ticket consumed, just before the rename (editors save by
// rename and take no lock). The call writes nothing and says why.
TEST_F(FSMutationTest, AWriteOrEditRefusesATargetChangedJustBeforeItsRename) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::function<void(FSMutationService&)> call;
        std::function<void(const std::string& path)> otherProgram;
        std::string tool;
    };
    const auto saveByRename = [](const std::string& path) {
        writeFile(path + ".saving", "theirs");
        ASSERT_EQ(::rename((path + ".saving").c_str(), path.c_str()), 0);
    };
    const auto writeInPlace = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "theirs", 6), 6);
        ::close(fd);
    };
    const std::string digest = DigestEngine::sha256("v0");
    const std::vector<Case> cases = {
        {"a new file, and a file appears", std::nullopt,
         [](FSMutationService& s) { (void)s.writeFile("notes.md", "mine", "s", {}); }, saveByRename, "fs_write"},
        {"a replacement, and the file is saved by rename", "v0",
         [](FSMutationService& s) { (void)s.writeFile("notes.md", "mine", "s", {}); }, saveByRename, "fs_write"},
        {"a replacement, and the file is written in place", "v0",
         [](FSMutationService& s) { (void)s.writeFile("notes.md", "mine", "s", {}); }, writeInPlace, "fs_write"},
        {"an edit, and the file is saved by rename", "v0",
         [&](FSMutationService& s) { (void)s.editFile("notes.md", "v0", "mine", digest, false, "s", {}); },
         saveByRename, "fs_edit"},
        {"an edit, and the file is written in place", "v0",
         [&](FSMutationService& s) { (void)s.editFile("notes.md", "v0", "mine", digest, false, "s", {}); },
         writeInPlace, "fs_edit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/notes.md";
        (void)::unlink(path.c_str());
        if (c.before) writeFile(path, *c.before);
        FSServiceHooks hooks;
        hooks.beforeReplace = [&] { c.otherProgram(path); };
        FSMutationService racing = service(true, hooks);
        EXPECT_EQ(failureOf([&] { c.call(racing); }),
                  "ERR_FS_SHA256_MISMATCH: Another program changed the target file while " + c.tool +
                      " ran; nothing was written.");
        EXPECT_EQ(readFile(path), "theirs");
        EXPECT_TRUE(temporaries(realRoot).empty());
    }
}

TEST_F(FSMutationTest, MissingParentFoldersAreMadeOnlyOnceTheTicketIsConsumed) {
    FSMutationService gated = service(false);
    const FSMutationResult<FSWriteSummary> first = gated.writeFile("new/dir/f.txt", "v1", "s", std::nullopt);
    ASSERT_TRUE(first.approvalRequired());
    EXPECT_FALSE(exists(root + "/new"));
    (void)store.approveTicket(first.ticket().ticketId, "tester");
    const FSMutationResult<FSWriteSummary> done = gated.writeFile("new/dir/f.txt", "v1", "s", first.ticket().ticketId);
    ASSERT_FALSE(done.approvalRequired());
    EXPECT_EQ(done.summary().path, realRoot + "/new/dir/f.txt");
    EXPECT_TRUE(done.summary().created);
    EXPECT_EQ(modeOf(root + "/new/dir"), 0700u);
    EXPECT_EQ(readFile(root + "/new/dir/f.txt"), "v1");
}

TEST_F(FSMutationTest, AWriteRemovesOnlyTheStaleTemporariesOfItsFolder) {
    makeDirectory(root + "/d");
    const auto planted = [&](const std::string& name, double age) {
        writeFile(root + "/d/" + name, "left");
        const double when = clock.now() - age;
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (root + "/d/" + name).c_str(), times, 0), 0);
    };
    planted(".kestrane-tmp-OLD", 601);
    planted(".kestrane-tmp-FRESH", 599);
    planted("kestrane-tmp-OTHER", 3600);
    makeDirectory(root + "/d/.kestrane-tmp-DIR");
    if (::getuid() == 0) {
        planted(".kestrane-tmp-FOREIGN", 3600);
        ASSERT_EQ(::chown((root + "/d/.kestrane-tmp-FOREIGN").c_str(), foreignUid(), foreignUid()), 0);
    }
    planted(".kestrane-tmp-ELSEWHERE", 3600);
    ASSERT_EQ(::rename((root + "/d/.kestrane-tmp-ELSEWHERE").c_str(), (root + "/.kestrane-tmp-ELSEWHERE").c_str()), 0);

    (void)write("d/f.txt", "x");
    EXPECT_FALSE(exists(root + "/d/.kestrane-tmp-OLD"));
    EXPECT_TRUE(exists(root + "/d/.kestrane-tmp-FRESH"));
    EXPECT_TRUE(exists(root + "/d/kestrane-tmp-OTHER"));
    EXPECT_TRUE(exists(root + "/d/.kestrane-tmp-DIR"));
    EXPECT_EQ(exists(root + "/d/.kestrane-tmp-FOREIGN"), ::getuid() == 0);
    EXPECT_TRUE(exists(root + "/.kestrane-tmp-ELSEWHERE"));  // another folder
}

TEST_F(FSMutationTest, AScopedWriteGrantSkipsTheTicket) {
    auto ledger = std::make_shared<PermissionGrantLedger>(dir / "config", clock, environment);
    (void)ledger->issueGrant(PermissionGrantScope::scopedWrites, realRoot + "/granted", {}, 3600,
                             PermissionGrantIssuer::humanCLI, clock.now());
    FSMutationService gated = service(false, {}, ledger);
    EXPECT_FALSE(gated.writeFile("granted/x", "1", "s", std::nullopt).approvalRequired());
    EXPECT_TRUE(gated.writeFile("other/x", "1", "s", std::nullopt).approvalRequired());
    clock.advance(3601);
    EXPECT_TRUE(gated.writeFile("granted/x", "2", "s", std::nullopt).approvalRequired());
}

TEST_F(FSMutationTest, TextEditsAreLiteralNonOverlappingAndLeftToRight) {
    struct Case {
        std::string text, oldText, newText;
        bool replaceAll;
        std::string want;
        int64_t replacements = 0;
        std::string error = {};
    };
    const std::vector<Case> cases = {
        {"aaa", "aa", "b", false, "ba", 1},
        {"abab", "ab", "x", true, "xx", 2},
        {"abab", "ab", "x", false, "", 0, "old_text matched multiple locations"},
        {"abc", "zz", "x", true, "", 0, "old_text not found in target file."},
        {"a.c abc", ".", "!", false, "a!c abc", 1},
        {"caf\xC3\xA9", "\xC3\xA9", "e", false, "cafe", 1},
        {"x", "x", "", false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.oldText);
        if (!c.error.empty()) {
            EXPECT_THAT(failureOf([&] { (void)FSMutationService::applyTextEdit(c.text, c.oldText, c.newText, c.replaceAll); }),
                        ::testing::HasSubstr(c.error));
            continue;
        }
        const FSMutationService::TextEdit edit = FSMutationService::applyTextEdit(c.text, c.oldText, c.newText, c.replaceAll);
        EXPECT_EQ(edit.updated, c.want);
        EXPECT_EQ(edit.replacements, c.replacements);
    }
}

TEST_F(FSMutationTest, EditWorkIsLinearCappedAndBudgeted) {
    // A needle that almost matches everywhere in a 4 MiB text: linear search.
    const std::string text(4 * kMiB - 1, 'a');
    EXPECT_THAT(failureOf([&] {
                    (void)FSMutationService::applyTextEdit(text, std::string(2 * kMiB, 'a') + "b", "x", true);
              }),
              ::testing::HasSubstr("old_text not found in target file."));
    // Replacing every byte by a longer text stops as soon as the result passes
    // 4 MiB, not after building gigabytes.
    EXPECT_EQ(failureOf([&] { (void)FSMutationService::applyTextEdit(text, "a", std::string(kMiB, 'b'), true); }),
              "ERR_RESOURCE_CAP_EXCEEDED: fs_edit payload exceeds 4 MiB limit.");

    // The budget ends an edit before any ticket is asked for.
    writeFile(root + "/f", std::string(4096, 'a'));
    SteppingMonotonicClock budget;
    budget.step = 1.0;
    FSServiceHooks hooks;
    hooks.budgetClock = &budget;
    EXPECT_EQ(failureOf([&] {
                  (void)service(false, hooks).editFile("f", "a", "b", DigestEngine::sha256(std::string(4096, 'a')), true,
                                                       "s", std::nullopt);
              }),
              "ERR_RESOURCE_CAP_EXCEEDED: fs_edit exceeded its 5-second time budget.");
    EXPECT_TRUE(store.listTickets().empty());
}

TEST_F(FSMutationTest, EditsCheckTheDigestThenReplaceThroughATemporary) {
    writeFile(root + "/run.sh", "echo one\necho one\n", 0755);
    const std::string digest = DigestEngine::sha256("echo one\necho one\n");
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    EXPECT_EQ(failureOf([&] { (void)service().editFile("run.sh", "one", "two", std::string(64, '0'), true, "s", {}); }),
              "ERR_FS_SHA256_MISMATCH: File content SHA-256 changed since read; refresh file before fs_edit.");
    EXPECT_THAT(failureOf([&] { (void)service().editFile("run.sh", "one", "two", digest, false, "s", {}); }),
                ::testing::HasSubstr("old_text matched multiple locations"));
    EXPECT_THAT(failureOf([&] { (void)service().editFile("run.sh", "", "two", digest, false, "s", {}); }),
                ::testing::HasSubstr("old_text cannot be empty."));

    const FSEditSummary edited =
        service().editFile("run.sh", "one", "two", " \n" + upper + "\t\n", true, "s", std::nullopt).summary();
    const std::string after = "echo two\necho two\n";
    EXPECT_EQ(edited, (FSEditSummary{realRoot + "/run.sh", digest, DigestEngine::sha256(after), 18, 2}));
    EXPECT_EQ(readFile(root + "/run.sh"), after);
    EXPECT_EQ(modeOf(root + "/run.sh"), 0600u);
    EXPECT_TRUE(temporaries(realRoot).empty());

    writeFile(root + "/bin", "a\xFF");
    EXPECT_THAT(failureOf([&] { (void)service().editFile("bin", "a", "b", DigestEngine::sha256("a\xFF"), false, "s", {}); }),
                ::testing::HasSubstr("Target file is not valid UTF-8 text."));
    writeSized(root + "/huge", 4 * kMiB + 1);
    EXPECT_EQ(failureOf([&] { (void)service().editFile("huge", "x", "y", "", false, "s", {}); }),
              "ERR_RESOURCE_CAP_EXCEEDED: Target file exceeds 4 MiB edit limit.");
    const std::string edge = "y" + std::string(4 * kMiB - 1, 'x');
    writeFile(root + "/edge", edge);
    EXPECT_EQ(failureOf([&] { (void)service().editFile("edge", "y", "yy", DigestEngine::sha256(edge), false, "s", {}); }),
              "ERR_RESOURCE_CAP_EXCEEDED: fs_edit payload exceeds 4 MiB limit.");
}

TEST_F(FSMutationTest, AnEditTicketBindsBothDigests) {
    writeFile(root + "/f", "v1");
    FSMutationService gated = service(false);
    const std::string digest = DigestEngine::sha256("v1");
    const FSMutationResult<FSEditSummary> pending = gated.editFile("f", "v1", "v2", digest, false, "s", std::nullopt);
    ASSERT_TRUE(pending.approvalRequired());
    EXPECT_EQ(readFile(root + "/f"), "v1");
    (void)store.approveTicket(pending.ticket().ticketId, "tester");
    EXPECT_THAT(failureOf([&] { (void)gated.editFile("f", "v1", "v3", digest, false, "s", pending.ticket().ticketId); }),
                StartsWith("TAMPERED_ARGUMENTS_DIGEST"));
    EXPECT_EQ(gated.editFile("f", "v1", "v2", digest, false, "s", pending.ticket().ticketId).summary().replacements, 1);
    EXPECT_EQ(readFile(root + "/f"), "v2");
}

TEST_F(FSMutationTest, ASecondEditFailsAtOnceWhileTheFirstHoldsTheLock) {
    writeFile(root + "/f", "text");
    const std::string digest = DigestEngine::sha256("text");
    std::string nested;
    FSServiceHooks hooks;
    hooks.afterResolve = [&] {
        if (!nested.empty()) return;
        nested = "running";
        nested = failureOf([&] { (void)service().editFile("f", "text", "other", digest, false, "s", {}); });
    };
    const FSEditSummary first = service(true, hooks).editFile("f", "text", "mine", digest, false, "s", {}).summary();
    EXPECT_EQ(nested, "ERR_FS_SHA256_MISMATCH: Target file is locked by a concurrent edit.");
    EXPECT_EQ(first.replacements, 1);
    EXPECT_EQ(readFile(root + "/f"), "mine");
}

TEST_F(FSMutationTest, AFailedFlushLeavesTheTargetAndNoTemporary) {
    writeFile(root + "/f", "original");
    FSServiceHooks hooks;
    int flushError = EIO;
    hooks.flush = [&](int) {
        errno = flushError;
        return -1;
    };
    FSMutationService failing = service(true, hooks);
    EXPECT_EQ(failureOf([&] { (void)failing.writeFile("f", "new", "s", {}); }),
              "STORAGE_IO_ERROR: fsync of the temporary write file failed: Input/output error (errno: 5) Next: free "
              "disk space, confirm this user can write the temporary directory, then retry.");
    EXPECT_THAT(failureOf([&] { (void)failing.editFile("f", "original", "x", DigestEngine::sha256("original"), false, "s", {}); }),
                StartsWith("STORAGE_IO_ERROR: fsync"));
    EXPECT_THAT(failureOf([&] { (void)failing.writeFile("fresh", "new", "s", {}); }), StartsWith("STORAGE_IO_ERROR"));
    EXPECT_EQ(readFile(root + "/f"), "original");
    EXPECT_FALSE(exists(root + "/fresh"));
    EXPECT_TRUE(temporaries(realRoot).empty());

    flushError = EINVAL;  // a file system that has no flush
    EXPECT_FALSE(failing.writeFile("f", "new", "s", {}).approvalRequired());
    EXPECT_EQ(readFile(root + "/f"), "new");
}

TEST_F(FSMutationTest, AParentSwappedForAnOutsideLinkIsNeverWrittenThrough) {
    writeFile(outside + "/f", "outside");
    makeDirectory(root + "/sub");
    writeFile(root + "/sub/f", "inside");
    FSServiceHooks hooks;
    hooks.afterResolve = swapForOutsideLink("sub");
    EXPECT_FALSE(service(true, hooks).writeFile("sub/new", "written", "s", {}).approvalRequired());
    EXPECT_FALSE(exists(outside + "/new"));
    EXPECT_EQ(readFile(root + "/sub-moved/new"), "written");

    ASSERT_EQ(::unlink((root + "/sub").c_str()), 0);
    ASSERT_EQ(::rename((root + "/sub-moved").c_str(), (root + "/sub").c_str()), 0);
    EXPECT_EQ(service(true, hooks).editFile("sub/f", "inside", "edited", DigestEngine::sha256("inside"), false, "s", {})
                  .summary()
                  .replacements,
              1);
    EXPECT_EQ(readFile(outside + "/f"), "outside");
    EXPECT_EQ(readFile(root + "/sub-moved/f"), "edited");
    EXPECT_EQ(directoryNames(outside), (std::vector<std::string>{"f"}));
}

TEST_F(FSMutationTest, TheProductsOwnDirectoriesAreNeverWritten) {
    environment.set("KESTRANE_CONFIG_DIR", root + "/cfg");
    FSMutationService gated = service(false);
    EXPECT_THAT(failureOf([&] { (void)gated.writeFile("cfg/grants.json", "{}", "s", {}); }),
                StartsWith("ERR_FS_SECRET_DENYLIST"));
    EXPECT_FALSE(exists(root + "/cfg"));
}

}  // namespace
}  // namespace kestrane
