#include "commander/process/ProcessSandbox.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestSupport/TempDir.h"
#include "commander/ProcessTestSupport.h"
#include "commander/process/ProcessSupervisor.h"
#include "core/CommanderError.h"
#include "core/KestraneIdentity.h"
#include "core/TicketTarget.h"
#include "governance/ApprovalStore.h"
#include "support/Files.h"

namespace kestrane {
namespace {

using ProcessSandbox::SandboxDecision;
using testing::outcome;
using testing::TempDir;

// The base arguments and the covers of the kernel's key lists this machine has.
std::vector<std::string> baseAndKeyLists() {
    std::vector<std::string> out = ProcessSandbox::baseArguments();
    for (const char* file : {"/proc/keys", "/proc/key-users"}) {
        if (testing::exists(file)) out.insert(out.end(), {"--ro-bind", "/dev/null", file});
    }
    return out;
}

// Every file and directory below `path`, links not followed.
std::set<std::string> treeOf(const std::string& path) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        names.insert(it->path().string());
    }
    return names;
}

// A server's home, runtime and configuration directories, two allow-roots
// (configured "web" before "api") and a folder outside them, all in one
// temporary directory. The configuration directory lies inside the "api"
// root.
class ProcessSandboxTest : public ::testing::Test {
  protected:
    ProcessSandboxTest() {
        for (const char* name : {"web", "api", "api/config", "tmp", "home", "home/.ssh", "gpg", "outside"}) {
            ::mkdir((at(name)).c_str(), 0700);
        }
        testing::writeFile(at("home/.ssh/id_ed25519"), "SECRET-KEY");
        testing::writeFile(at("api/config/grants.json"), "SECRET-GRANTS");
        testing::writeFile(at("home/.password-store"), "SECRET-FILE");
        if (::symlink((at("gpg")).c_str(), (at("home/.gnupg")).c_str()) != 0) throw std::runtime_error("link");
        environment.set("HOME", at("home"));
        environment.set("TMPDIR", at("tmp"));
        environment.set("USER", "tester");
        environment.set("KESTRANE_CONFIG_DIR", at("api/config"));
        runtime = at("tmp/" + KestraneIdentity::storageDirectoryName(::getuid()));
        ::mkdir(runtime.c_str(), 0700);
        testing::writeFile(runtime + "/audit.jsonl", "SECRET-AUDIT");
        jail = std::make_unique<PathJail>(std::vector<std::string>{at("web"), at("api")}, environment,
                                          ::getuid());
        store = std::make_shared<ApprovalStore>(ApprovalStore::Location::explicitDirectory(dir / "tickets"), 900,
                                                clock, ::getuid());
    }

    std::unique_ptr<ProcessSupervisor> supervisor(ProcessSandboxMode mode, ProcessSandbox::SandboxHost sandbox,
                                                  bool autoApprove = true) {
        ProcessSupervisorHost host;
        host.beforeSpawn = beforeSpawn;
        host.environment = &environment;
        host.clock = &clock;
        host.scheduler = timers;
        host.account = [home = accountHome] { return AccountFacts{home, "account"}; };
        host.sandbox = std::move(sandbox);
        return std::make_unique<ProcessSupervisor>(*jail, std::make_shared<CommandPolicyGate>(), store, 8, mode,
                                                   autoApprove, nullptr, host);
    }

    // A stand-in wrapper that drops its own options, says so, and runs the
    // rest: enough to see what the supervisor spawns, without namespaces.
    // The link a program is executed through cannot be made here: the rest
    // names its target instead.
    std::string fakeWrapper() {
        const std::string path = at("bwrap");
        testing::writeFile(path,
                           "#!/bin/sh\nwhile [ \"$1\" != -- ]; do\n"
                           "  if [ \"$1\" = --symlink ]; then target=$2; link=$3; shift 2; fi\n  shift\ndone\n"
                           "shift\necho wrapped\n"
                           "for a; do shift; if [ \"$a\" = \"$link\" ]; then a=$target; fi; "
                           "set -- \"$@\" \"$a\"; done\n"
                           "exec \"$@\"\n",
                           0755);
        return path;
    }

    static ProcessSandbox::SandboxHost host(std::string wrapper, bool probeAnswer, int* probes = nullptr) {
        return {.wrapperPath = std::move(wrapper), .probe = [probeAnswer, probes](const std::string&) {
                    if (probes != nullptr) ++*probes;
                    return probeAnswer;
                }};
    }

    static ManagedProcessSnapshot endedStatus(ProcessSupervisor& s, const ManagedProcessSnapshot& first) {
        return testing::endedStatus(s, first, "s1");
    }

    [[nodiscard]] std::string at(const std::string& name) const { return base + "/" + name; }

    TempDir dir{"sandbox"};
    std::string base = realPathOf(dir.path()).value();
    std::string runtime;
    // The account's home from the password database: HOME's unless a test
    // gives the account a second one.
    std::string accountHome = at("home");
    MapEnvironment environment;
    ManualClock clock;
    std::shared_ptr<ManualTimerScheduler> timers = std::make_shared<ManualTimerScheduler>();
    std::unique_ptr<PathJail> jail;
    std::shared_ptr<ApprovalStore> store;
    std::function<void()> beforeSpawn;
};

TEST(ProcessSandboxDecision, TheModeTableLooksOnlyAtWhatItNeeds) {
    struct Case {
        const char* label;
        bool disabled;
        bool strict;
        bool wrapper;
        bool probe;
        SandboxDecision want;
        int wrapperLooks;
        int probeRuns;
    };
    const Case cases[] = {
        {"disabled", true, false, true, true, SandboxDecision::direct, 0, 0},
        {"disabled, nothing usable", true, false, false, false, SandboxDecision::direct, 0, 0},
        {"auto, usable", false, false, true, true, SandboxDecision::wrap, 1, 1},
        {"auto, no wrapper", false, false, false, true, SandboxDecision::direct, 1, 0},
        {"auto, probe failed", false, false, true, false, SandboxDecision::direct, 1, 1},
        {"strict, usable", false, true, true, true, SandboxDecision::wrap, 1, 1},
        {"strict, no wrapper", false, true, false, true, SandboxDecision::refuseMissing, 1, 0},
        {"strict, no wrapper, probe failed", false, true, false, false, SandboxDecision::refuseMissing, 1, 0},
        {"strict, probe failed", false, true, true, false, SandboxDecision::refuseNesting, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int looks = 0;
        int runs = 0;
        const SandboxDecision got = ProcessSandbox::decide(
            c.disabled, c.strict, [&] { return ++looks, c.wrapper; }, [&] { return ++runs, c.probe; });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(looks, c.wrapperLooks);
        EXPECT_EQ(runs, c.probeRuns);
    }
    EXPECT_EQ(ProcessSandbox::SandboxHost{}.wrapperPath, "/usr/bin/bwrap");
}

TEST_F(ProcessSandboxTest, StrictModeRefusesWithoutAWorkingWrapperAndAutomaticModeRunsDirectly) {
    const std::string wrapper = fakeWrapper();
    struct Case {
        const char* label;
        ProcessSandboxMode mode;
        std::string wrapper;
        bool probe;
        std::string want;  // the refusal, or the first output line
    };
    const std::vector<Case> cases = {
        {"strict, no wrapper", ProcessSandboxMode::strict, at("missing/bwrap"), true,
         "ERR_PLATFORM_UNSUPPORTED: Capability 'bwrap (" + at("missing/bwrap") +
             " missing)' is not yet implemented on this host operating system."},
        {"strict, a wrapper that is no executable file", ProcessSandboxMode::strict, at("api"), true,
         "ERR_PLATFORM_UNSUPPORTED: Capability 'bwrap (" + at("api") +
             " missing)' is not yet implemented on this host operating system."},
        {"strict, nested", ProcessSandboxMode::strict, wrapper, false,
         "ERR_PROC_COMMAND_DENYLIST: Strict process sandboxing (--sandbox-proc) cannot nest inside an "
         "already-sandboxed parent process."},
        {"strict, usable", ProcessSandboxMode::strict, wrapper, true, "wrapped"},
        {"auto, no wrapper", ProcessSandboxMode::automatic, at("missing/bwrap"), true, "direct"},
        {"auto, nested", ProcessSandboxMode::automatic, wrapper, false, "direct"},
        {"auto, usable", ProcessSandboxMode::automatic, wrapper, true, "wrapped"},
        {"disabled", ProcessSandboxMode::disabled, wrapper, true, "direct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int probes = 0;
        auto s = supervisor(c.mode, host(c.wrapper, c.probe, &probes));
        std::optional<ProcessCommandResult> result;
        const std::string got = outcome([&] {
            result = s->startProcess("sh", {"-c", "echo direct"}, ".", {}, false, 300, "s1", std::nullopt);
        });
        if (!result) {
            EXPECT_EQ(got, c.want);
            EXPECT_TRUE(s->listProcesses("s1").empty());
            EXPECT_TRUE(timers->pendingDelays().empty());
            continue;
        }
        const ManagedProcessSnapshot status = endedStatus(*s, *result->snapshot);
        EXPECT_EQ(status.outputText.substr(0, status.outputText.find('\n')), c.want);
        // The entry names the program and its arguments, never the wrapper's.
        EXPECT_EQ(status.executable, realPathOf("/bin/sh").value());
        EXPECT_EQ(status.arguments, (std::vector<std::string>{"-c", "echo direct"}));
        EXPECT_EQ(status.exitCode, 0);
        if (c.mode == ProcessSandboxMode::disabled) {
            EXPECT_EQ(probes, 0);
        }
    }
}

TEST_F(ProcessSandboxTest, TheWrappedCommandLineCopiesTheFoldersOfHiddenPathsThenBindsTheRoots) {
    // No private temporary folders: the fixture below /tmp stays in sight,
    // so every hidden path of it needs a private copy of its folder.
    ProcessSandbox::SandboxHost sandbox = host(fakeWrapper(), true);
    sandbox.privateTemporary = std::vector<std::string>{};
    sandbox.privateMounts = [] { return false; };  // the copies among the wrapper's arguments
    auto s = supervisor(ProcessSandboxMode::strict, sandbox);
    const std::string scratch = s->isolatedScratchDirectory();
    ASSERT_EQ(scratch.rfind(at("tmp/orvanto-proc-scratch-"), 0), 0u) << scratch;
    ASSERT_EQ(::symlink(".ssh/id_ed25519", at("home/key-link").c_str()), 0);
    testing::writeFile(at("home/.Xauthority-n"), "SECRET-COOKIE");
    testing::writeFile(at("home/.serverauth.1"), "SECRET-COOKIE");
    testing::writeFile(at("home/notes"), "notes");
    const std::set<std::string> before = treeOf(base);

    const ProcessSupervisor::SpawnCommand command =
        s->resolveSandboxWrappedCommand("/usr/bin/printf", {"%s\n", "a b", "--"}, at("web"));

    EXPECT_EQ(command.path, at("bwrap"));
    EXPECT_TRUE(command.filter.valid());
    std::vector<std::string> want = baseAndKeyLists();
    const auto bind = [&](const std::string& name) {
        want.insert(want.end(), {"--ro-bind-try", at(name), at(name)});
    };
    // .gnupg links to gpg: gpg is hidden where it is, so the copy starts at
    // the folder that holds it, and the home and the runtime directory's
    // folder inside it are copies too. Hidden: gpg, the home's credential
    // names (the link among them), its cookie files, the runtime directory.
    want.insert(want.end(), {"--perms", "0700", "--tmpfs", base});
    bind("api");
    bind("bwrap");
    want.insert(want.end(), {"--perms", "0700", "--tmpfs", at("home")});
    want.insert(want.end(), {"--symlink", ".ssh/id_ed25519", at("home/key-link")});
    bind("home/notes");
    want.insert(want.end(), {"--remount-ro", at("home")});
    bind("outside");
    if (testing::exists(at("tickets"))) bind("tickets");
    want.insert(want.end(), {"--perms", "0700", "--tmpfs", at("tmp")});
    want.insert(want.end(), {"--ro-bind-try", scratch, scratch, "--remount-ro", at("tmp")});
    bind("web");
    want.insert(want.end(), {"--remount-ro", base});
    // The roots, sorted by bytes whatever the configured order, then the
    // scratch directory; the configuration directory lies inside a root and
    // is the server's own: covered in place after that root's bind.
    const std::vector<std::string> rest = {
        "--bind", at("api"), at("api"), "--bind", at("web"), at("web"), "--bind", scratch, scratch,
        "--tmpfs", at("api/config"), "--remount-ro", at("api/config"),
        "--seccomp", "3", "--info-fd", "4",
        "--chdir", at("web"), "--", "/usr/bin/printf", "%s\n", "a b", "--"};
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(command.arguments, want);
    EXPECT_TRUE(command.privateMounts.empty());
    // The rules travel on the command line only.
    EXPECT_EQ(treeOf(base), before);

    // Where private mounts work, the same copies are made before the
    // wrapper starts, and its arguments go without them.
    sandbox.privateMounts = [] { return true; };
    s.reset();  // its scratch directory goes with it
    auto early = supervisor(ProcessSandboxMode::strict, sandbox);
    for (std::string& argument : want) {
        if (argument == scratch) argument = early->isolatedScratchDirectory();
    }
    const ProcessSupervisor::SpawnCommand fast =
        early->resolveSandboxWrappedCommand("/usr/bin/printf", {"%s\n", "a b", "--"}, at("web"));
    std::vector<std::string> steps;
    for (const ChildSpawner::PrivateMount& mount : fast.privateMounts) {
        const std::string& folder = fast.privateFolders.at(mount.view).path;
        switch (mount.kind) {
            case ChildSpawner::PrivateMount::Kind::tmpfs:
                steps.push_back("tmpfs " + mount.path);
                break;
            case ChildSpawner::PrivateMount::Kind::bind:
                EXPECT_EQ(joinPath(folder, mount.name), mount.path);
                steps.push_back("bind " + mount.path);
                break;
            case ChildSpawner::PrivateMount::Kind::link:
                steps.push_back("link " + mount.name + " " + mount.path);
                break;
            case ChildSpawner::PrivateMount::Kind::readOnly:
                steps.push_back("ro " + mount.path);
                break;
        }
    }
    std::vector<std::string> wantSteps;
    for (size_t i = baseAndKeyLists().size(); i < want.size() && want[i] != "--bind";) {
        if (want[i] == "--perms") {
            wantSteps.push_back("tmpfs " + want[i + 3]);
            i += 4;
        } else if (want[i] == "--ro-bind-try") {
            wantSteps.push_back("bind " + want[i + 2]);
            i += 3;
        } else if (want[i] == "--symlink") {
            wantSteps.push_back("link " + want[i + 1] + " " + want[i + 2]);
            i += 3;
        } else {
            wantSteps.push_back("ro " + want[i + 1]);
            i += 2;
        }
    }
    EXPECT_EQ(steps, wantSteps);
    std::vector<std::string> withoutCopies = baseAndKeyLists();
    withoutCopies.insert(withoutCopies.end(), want.end() - static_cast<std::ptrdiff_t>(rest.size()), want.end());
    EXPECT_EQ(fast.arguments, withoutCopies);
}

// A program whose file lies in a hidden folder could not start in the
// sandbox: the start is refused before a ticket asks anyone to approve it.
TEST_F(ProcessSandboxTest, AProgramInAHiddenFolderIsRefusedBeforeAnyTicket) {
    ASSERT_TRUE(std::filesystem::create_directories(at("home/.local/share/keyrings")));
    for (const char* name : {"home/.ssh/tool", "home/.local/share/keyrings/tool", "gpg/tool", "web/tool"}) {
        testing::writeFile(at(name), "#!/bin/sh\necho ran\n", 0755);
    }
    const auto refused = [&](const std::string& program, const std::string& hidden) {
        return "INVALID_PARAMETER executable: The program '" + program + "' lies in '" + hidden +
               "', which is hidden from sandboxed children, so it cannot run in the sandbox; a copy of it outside "
               "the hidden folders (in an allow-root, for example) can.";
    };
    struct Case {
        const char* label;
        std::string program;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"in a credential folder", at("home/.ssh/tool"), refused(at("home/.ssh/tool"), at("home/.ssh"))},
        {"deep in a protected path", at("home/.local/share/keyrings/tool"),
         refused(at("home/.local/share/keyrings/tool"), at("home/.local/share/keyrings"))},
        {"where a protected link leads", at("home/.gnupg/tool"), refused(at("gpg/tool"), at("gpg"))},
        {"in an allow-root", at("web/tool"), "approval"},
    };
    auto s = supervisor(ProcessSandboxMode::strict, host(fakeWrapper(), true), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string got = outcome([&] {
            const ProcessCommandResult result = s->startProcess(c.program, {}, ".", {}, false, 300, "s1", std::nullopt);
            if (result.kind == ProcessCommandResult::Kind::approvalRequired) throw std::runtime_error("approval");
        });
        EXPECT_EQ(got, c.want == "approval" ? "other: approval" : c.want);
    }
    EXPECT_EQ(store->listTickets(std::nullopt).size(), 1u) << "only the program in the allow-root asked";

    // Without the sandbox the same program is only gated by its ticket.
    auto direct = supervisor(ProcessSandboxMode::disabled, host(fakeWrapper(), true), false);
    EXPECT_EQ(direct->startProcess(at("home/.ssh/tool"), {}, ".", {}, false, 300, "s1", std::nullopt).kind,
              ProcessCommandResult::Kind::approvalRequired);
    s.reset();
    direct.reset();
    const size_t asked = store->listTickets(std::nullopt).size();
    // Allow-roots no sandbox can be made safe with refuse every start before
    // its ticket too: one that holds a protected path, and one that holds a
    // folder on the way to the runtime folder.
    ASSERT_TRUE(std::filesystem::create_directories(at("web/tmp")));
    struct RootCase {
        const char* label;
        std::string root;
        std::string tmpdir;
        std::string wantStart;
    };
    const std::vector<RootCase> roots = {
        {"~/.local", at("home/.local"), at("tmp"),
         "ERR_INVALID_ALLOW_ROOT: The allow-root '" + at("home/.local") + "' holds '" +
             at("home/.local/share/keyrings") + "', which a sandboxed child must not see"},
        {"TMPDIR a folder inside the root", at("web"), at("web/tmp"),
         "ERR_INVALID_ALLOW_ROOT: The allow-root '" + at("web") + "' holds '" + at("web/tmp") +
             "' on the way to the server's runtime folder"},
    };
    for (const RootCase& c : roots) {
        SCOPED_TRACE(c.label);
        environment.set("TMPDIR", c.tmpdir);
        jail = std::make_unique<PathJail>(std::vector<std::string>{c.root}, environment, ::getuid());
        auto refusing = supervisor(ProcessSandboxMode::strict, host(fakeWrapper(), true), false);
        EXPECT_EQ(outcome([&] { (void)refusing->startProcess("true", {}, ".", {}, false, 300, "s1", std::nullopt); })
                      .substr(0, c.wantStart.size()),
                  c.wantStart);
        EXPECT_EQ(store->listTickets(std::nullopt).size(), asked);
    }
}

TEST(ProcessSandboxPaths, ListsFollowTheirOrdersAndCollapseRepeats) {
    const ProcessSandbox::SandboxPaths paths = ProcessSandbox::buildPaths(
        {"/w/web", "/w/api", "/w/api", "/w/Zeta"}, "/w/api", "/run/k", {"/h", "/e", "/h", ""}, "/c");
    EXPECT_EQ(paths.writable, (std::vector<std::string>{"/w/Zeta", "/w/api", "/w/web"}));
    EXPECT_EQ(paths.own, (std::vector<std::string>{"/run/k", "/c"}));
    EXPECT_EQ(paths.homes, (std::vector<std::string>{"/h", "/e"}));
    // The account's home and a differing HOME both get every subpath and
    // every cookie prefix.
    std::vector<std::string> person;
    std::vector<std::string> prefixes;
    for (const std::string home : {"/h", "/e"}) {
        for (const char* sub : {".ssh", ".aws", ".gnupg", ".kube", ".orvanto/kestrane", ".local/share/keyrings",
                                ".password-store"}) {
            person.push_back(home + "/" + sub);
        }
        prefixes.insert(prefixes.end(), {home + "/.Xauthority", home + "/.serverauth."});
    }
    EXPECT_EQ(paths.person, person);
    EXPECT_EQ(paths.personPrefixes, prefixes);
    // The server's XAUTHORITY joins the person's paths; a relative one is left out.
    EXPECT_EQ(ProcessSandbox::buildPaths({"/w"}, "", "/run/k", {"/h"}, "/c", "/run/user/1/xauth").person.back(),
              "/run/user/1/xauth");
    EXPECT_EQ(ProcessSandbox::buildPaths({"/w"}, "", "/run/k", {"/h"}, "/c", "xauth").person.back(),
              "/h/.password-store");
    // No scratch directory and no home: nothing empty or relative is listed.
    const ProcessSandbox::SandboxPaths bare = ProcessSandbox::buildPaths({"/w"}, "", "/run/k", {"", ""}, "/c");
    EXPECT_EQ(bare.writable, std::vector<std::string>{"/w"});
    EXPECT_TRUE(bare.homes.empty());
    EXPECT_TRUE(bare.person.empty());
    EXPECT_TRUE(bare.personPrefixes.empty());
    EXPECT_EQ(ProcessSandbox::privateTemporaryFolders(1000),
              (std::vector<std::string>{"/tmp", "/var/tmp", "/dev/shm", "/run/user/1000"}));
}

TEST(ProcessSandboxPaths, BindsInsideAPrivateFolderComeBackOverItAndMissingFoldersAreLeftOut) {
    TempDir dir("sandbox-order");
    const std::string a = realPathOf(dir.path()).value();
    ::mkdir((a + "/tmp").c_str(), 0700);
    ProcessSandbox::SandboxPaths paths;
    paths.privateTemporary = {a + "/tmp", a + "/missing"};
    paths.writable = {a, a + "/tmp", a + "/tmp/x"};
    ProcessSandbox::WrappedStart start;
    start.workingDirectory = a;
    start.programPath = "/bin/true";
    EXPECT_EQ(ProcessSandbox::wrapperArguments(paths, {}, true, start),
              [&] {
                  std::vector<std::string> want = baseAndKeyLists();
                  want.insert(want.end(), {"--bind", a, a, "--tmpfs", a + "/tmp", "--bind", a + "/tmp", a + "/tmp",
                                           "--bind", a + "/tmp/x", a + "/tmp/x", "--chdir", a, "--", "/bin/true"});
                  return want;
              }());
}

// A home with credential folders, one of them a link to a folder beside it,
// and a work folder, in one temporary directory.
class ProcessSandboxLayoutTest : public ::testing::Test {
  protected:
    ProcessSandboxLayoutTest() {
        for (const char* name : {"home", "home/.ssh", "home/.local", "home/.local/share", "gpg", "work"}) {
            ::mkdir(at(name).c_str(), 0700);
        }
        if (::symlink(at("gpg").c_str(), at("home/.gnupg").c_str()) != 0) throw std::runtime_error("link");
    }

    [[nodiscard]] std::string at(const std::string& name) const { return a + "/" + name; }

    // The paths of a server with these roots, this home and XAUTHORITY; the
    // runtime and configuration directories beside the home unless given.
    [[nodiscard]] ProcessSandbox::SandboxPaths paths(const std::vector<std::string>& roots,
                                                     const std::string& home, const std::string& xauthority = {},
                                                     const std::string& config = {},
                                                     const std::string& runtime = {}) const {
        return ProcessSandbox::buildPaths(roots, "", runtime.empty() ? at("runtime") : runtime, {home},
                                          config.empty() ? at("config") : config, xauthority);
    }

    TempDir dir{"sandbox-layout"};
    std::string a = realPathOf(dir.path()).value();
};

TEST_F(ProcessSandboxLayoutTest, AnAllowRootInsideOrHoldingAProtectedPathIsRefusedWithTheReason) {
    const auto inside = [&](const std::string& root, const std::string& hidden) {
        return "ERR_INVALID_ALLOW_ROOT: The allow-root '" + root + "' lies inside '" + hidden +
               "', which a sandboxed child must not see; start refused. Next: restart the server without that "
               "allow-root, or with one outside '" + hidden + "'.";
    };
    const auto holds = [&](const std::string& root, const std::string& hidden) {
        return "ERR_INVALID_ALLOW_ROOT: The allow-root '" + root + "' holds '" + hidden +
               "', which a sandboxed child must not see: in a folder the child may write, that name could be "
               "replaced or made while it runs; start refused. Next: restart the server with allow-roots inside '" +
               root + "' that do not hold it.";
    };
    struct Case {
        const char* label;
        std::vector<std::string> roots;
        std::string home;
        std::string xauthority;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"inside a credential folder", {at("home/.ssh/keys")}, at("home"), {},
         inside(at("home/.ssh/keys"), at("home/.ssh"))},
        {"a credential folder itself", {at("home/.ssh")}, at("home"), {}, inside(at("home/.ssh"), at("home/.ssh"))},
        {"inside where a protected link leads", {at("gpg")}, at("home"), {}, inside(at("gpg"), at("gpg"))},
        {"a level of a deep protected path", {at("home/.local")}, at("home"), {},
         holds(at("home/.local"), at("home/.local/share/keyrings"))},
        {"the home itself", {at("home")}, at("home"), {}, holds(at("home"), at("home/.ssh"))},
        {"holding the X authority file", {at("work")}, at("home"), at("work/xauth"),
         holds(at("work"), at("work/xauth"))},
        {"a home that is the root folder", {at("work")}, "/", {},
         "ERR_PROC_COMMAND_DENYLIST: The sandbox cannot hide '" + at("runtime") +
             "': it makes no private copy of the root folder; start refused. Next: move it out of '/', or set TMPDIR, HOME, XAUTHORITY or KESTRANE_CONFIG_DIR "
         "so that it lies in a folder of its own."},
        {"a root beside the home", {at("work")}, at("home"), {}, "ok"},
        {"a root inside the home", {at("home/.local/bin")}, at("home"), {}, "ok"},
    };
    ::mkdir(at("home/.local/bin").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(testing::outcome([&] { (void)ProcessSandbox::planMounts(paths(c.roots, c.home, c.xauthority)); }),
                  c.want);
    }
}

// The server's own folders, walked as the server names them: every entry on
// the way that lies in a folder the child may write must be one it cannot
// move or swap (an allow-root, the own folder itself, covered in place), or
// the child could put its own folder, with tickets or grants it wrote, where
// the server looks.
TEST_F(ProcessSandboxLayoutTest, AnOwnFolderBehindAnEntryTheChildMayReplaceIsRefused) {
    const std::string run = KestraneIdentity::storageDirectoryName(::getuid());
    const auto refused = [&](const std::string& entry, const std::string& own, bool runtime) {
        return "ERR_INVALID_ALLOW_ROOT: The allow-root '" + at("work") + "' holds '" + entry +
               "' on the way to the server's " + (runtime ? "runtime folder '" : "configuration folder '") + own +
               "': a sandboxed child could rename or replace it while it runs and put a folder of its own there, "
               "with " + (runtime ? "approval tickets" : "grants and a ledger key") + " it wrote; start refused. "
               "Next: set " + (runtime ? "TMPDIR" : "KESTRANE_CONFIG_DIR") + " to a folder outside '" + at("work") +
               "' and restart the server.";
    };
    for (const char* name : {"work/tmp", "work/tmp/inner", "work/sub", "work/real", "elsewhere"}) {
        ::mkdir(at(name).c_str(), 0700);
    }
    ASSERT_EQ(::symlink("real", at("work/lnk").c_str()), 0);
    ASSERT_EQ(::symlink(at("work/tmp").c_str(), at("elsewhere/into-tmp").c_str()), 0);
    ASSERT_EQ(::symlink(at("work").c_str(), at("elsewhere/to-root").c_str()), 0);
    ASSERT_EQ(::symlink(at("work/real").c_str(), at("work/runtime-link").c_str()), 0);
    struct Case {
        const char* label;
        std::vector<std::string> roots;
        std::string runtime;
        std::string config;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"TMPDIR one level inside", {at("work")}, at("work/tmp/" + run), {},
         refused(at("work/tmp"), at("work/tmp/" + run), true)},
        {"the configuration folder one level inside", {at("work")}, {}, at("work/sub/kestrane"),
         refused(at("work/sub"), at("work/sub/kestrane"), false)},
        {"a folder on the way still missing", {at("work")}, {}, at("work/new/kestrane"),
         refused(at("work/new"), at("work/new/kestrane"), false)},
        {"through a link in the root", {at("work")}, at("work/lnk/" + run), {},
         refused(at("work/lnk"), at("work/lnk/" + run), true)},
        {"through a link outside that leads into the root", {at("work")}, at("elsewhere/into-tmp/" + run), {},
         refused(at("work/tmp"), at("elsewhere/into-tmp/" + run), true)},
        {"an own folder that is a link in the root", {at("work")}, at("work/runtime-link"), {},
         refused(at("work/runtime-link"), at("work/runtime-link"), true)},
        {"through '..' in the root", {at("work")}, at("work/sub/../" + run), {},
         refused(at("work/sub"), at("work/sub/../" + run), true)},
        {"TMPDIR equal to the root", {at("work")}, at("work/" + run), {}, "ok"},
        {"the configuration folder directly in the root", {at("work")}, {}, at("work/kestrane"), "ok"},
        {"through a link outside that leads to the root", {at("work")}, at("elsewhere/to-root/" + run), {}, "ok"},
        {"an allow-root on the way", {at("work"), at("work/tmp")}, at("work/tmp/" + run), {}, "ok"},
        {"beside the root", {at("work")}, at("elsewhere/" + run), at("elsewhere/kestrane"), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessSandbox::SandboxPaths planned = paths(c.roots, at("home"), {}, c.config, c.runtime);
        EXPECT_EQ(testing::outcome([&] { ProcessSandbox::checkAllowRoots(planned); }), c.want);
        // Every start plans its mounts under the same refusals.
        if (c.want != "ok") {
            EXPECT_EQ(testing::outcome([&] { (void)ProcessSandbox::planMounts(planned); }), c.want);
        }
    }
}

// A folder on the way that the child's permissions keep from it (a folder of
// another user in a shared sticky allow-root, as pam_tmpdir's /tmp/user/<uid>
// in /tmp) is no way in; once its bits let others write, it is (sticky or
// not: the next folder on the way is the child's own).
TEST_F(ProcessSandboxLayoutTest, AFolderTheChildMayNotMoveCanLieOnTheWay) {
    if (!testing::isRoot()) GTEST_SKIP() << "needs chown to another user (uid 65534), which only root may do";
    const std::string run = KestraneIdentity::storageDirectoryName(::getuid());
    for (const char* name : {"shared", "shared/user", "shared/user/me"}) ::mkdir(at(name).c_str(), 0700);
    for (const char* name : {"shared", "shared/user"}) ASSERT_EQ(::chown(at(name).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
    const ProcessSandbox::SandboxPaths planned =
        paths({at("shared")}, at("home"), {}, {}, at("shared/user/me/" + run));
    struct Case {
        mode_t userMode;
        bool refused;
    };
    for (const Case c : {Case{0711, false}, Case{0755, false}, Case{01777, true}, Case{0777, true}}) {
        SCOPED_TRACE(c.userMode);
        ASSERT_EQ(::chmod(at("shared/user").c_str(), c.userMode), 0);
        const std::string got = testing::outcome([&] { ProcessSandbox::checkAllowRoots(planned); });
        EXPECT_EQ(got != "ok", c.refused) << got;
    }
    // The sticky allow-root keeps only another user's entries: one of ours moves.
    ASSERT_EQ(::chmod(at("shared/user").c_str(), 0711), 0);
    ASSERT_EQ(::chown(at("shared/user").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_NE(testing::outcome([&] { ProcessSandbox::checkAllowRoots(planned); }), "ok");
}

TEST_F(ProcessSandboxLayoutTest, TheServersOwnFoldersInsideARootAreCoveredInPlaceAndMadeFirst) {
    const ProcessSandbox::SandboxPaths planned = paths({at("work")}, at("home"), {}, at("work/config"));
    ProcessSandbox::createOwnDirectories(planned);
    for (const std::string made : {"runtime", "work/config"}) {
        SCOPED_TRACE(made);
        struct stat st {};
        ASSERT_EQ(::stat(at(made).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    const ProcessSandbox::MountLayout layout = ProcessSandbox::planMounts(planned);
    EXPECT_EQ(layout.covered, std::vector<std::string>{at("work/config")});
    // The runtime directory lies beside the home and the link's destination:
    // one copy of their common folder holds the others.
    ASSERT_FALSE(layout.views.empty());
    EXPECT_EQ(layout.views.front().path, a);

    // A folder that cannot be made refuses the start with its name.
    testing::writeFile(at("work/file"), "x");
    try {
        ProcessSandbox::createOwnDirectories(paths({at("work")}, at("home"), {}, at("work/file/config")));
        ADD_FAILURE() << "no error";
    } catch (const CommanderError& error) {
        EXPECT_EQ(error.codeText(), "ERR_PROC_COMMAND_DENYLIST");
        EXPECT_NE(std::string(error.what()).find(at("work/file/config")), std::string::npos) << error.what();
    }
}

// Protected names that lead out of the home through links and miss two or
// more levels at the start: the copy is made of the deepest folder each walk
// reaches, without the next name.
TEST_F(ProcessSandboxLayoutTest, AProtectedPathIsCopiedAtTheDeepestFolderItsWalkReaches) {
    // The links lead into a folder that holds nothing hidden, away from the
    // home and the server's own folders (whose folder is a copy anyway).
    TempDir elsewhere("sandbox-elsewhere");
    const std::string away = realPathOf(elsewhere.path()).value();
    const auto on = [&](const std::string& name) { return away + "/" + name; };
    ::mkdir(at("home2").c_str(), 0700);
    for (const char* name : {"data", "data/local", "loop", "x"}) ::mkdir(on(name).c_str(), 0700);
    testing::writeFile(on("data/local/kept"), "kept");
    ASSERT_EQ(::symlink(on("data/local").c_str(), at("home2/.local").c_str()), 0);
    ASSERT_EQ(::symlink(on("mnt/secure/ssh").c_str(), at("home2/.ssh").c_str()), 0);
    // A relative link that climbs to "/" on the way.
    std::string up;
    for (const char c : at("home2")) up += c == '/' ? "../" : "";
    ASSERT_EQ(::symlink((up + away.substr(1) + "/loop/./a").c_str(), at("home2/.kube").c_str()), 0);
    ASSERT_EQ(::symlink("b", on("loop/a").c_str()), 0);
    ASSERT_EQ(::symlink("./a", on("loop/b").c_str()), 0);
    const ProcessSandbox::MountLayout layout =
        ProcessSandbox::planMounts(paths({at("work")}, at("home2"), on("x/y/cookie")));
    std::map<std::string, std::vector<std::string>> entries;
    for (const ProcessSandbox::FolderView& view : layout.views) {
        for (const ProcessSandbox::FolderView::Entry& entry : view.entries) entries[view.path].push_back(entry.name);
        entries[view.path];
    }
    // The link's folder keeps its other entries; the loop's folder hides both
    // links of the loop; the X authority file's folder is copied without the
    // folder it misses; the folder the dangling link misses is left out of
    // the copy of the one above it.
    EXPECT_EQ(entries[on("data/local")], std::vector<std::string>{"kept"});
    EXPECT_EQ(entries[on("loop")], std::vector<std::string>{});
    EXPECT_EQ(entries[on("x")], std::vector<std::string>{});
    EXPECT_EQ(entries[away], (std::vector<std::string>{"data", "loop", "x"}));  // no "mnt", made later
    EXPECT_EQ(entries[at("home2")], std::vector<std::string>{".local"});

    // Once made, the hidden path where the link leads holds what lies in it.
    ASSERT_TRUE(std::filesystem::create_directories(on("data/local/share/keyrings")));
    EXPECT_EQ(ProcessSandbox::hiddenFolderHolding(paths({at("work")}, at("home2")), on("data/local/share/keyrings/x")),
              on("data/local/share/keyrings"));
    EXPECT_EQ(ProcessSandbox::hiddenFolderHolding(paths({at("work")}, at("home2")), on("data/local/kept")),
              std::nullopt);
}

TEST(ProcessSandboxFilter, IsABerkeleyPacketFilterProgram) {
    const UniqueFd filter = ProcessSandbox::socketFilterProgram();
    ASSERT_TRUE(filter.valid());
    EXPECT_EQ(::lseek(filter.get(), 0, SEEK_CUR), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(filter.get(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(st.st_size % 8, 0);  // whole sock_filter instructions
}

TEST(ProcessSandboxProbe, RunsTheBaseArgumentsOnTrueAndIsKeptPerWrapper) {
    TempDir dir("sandbox-probe");
    const std::string record = dir / "runs";
    // Stand-ins that record their arguments, one line per run, and exit with a fixed status.
    const auto wrapper = [&](const std::string& name, int status) {
        const std::string path = dir / name;
        testing::writeFile(path, "#!/bin/sh\necho \"$*\" >> " + record + "\nexit " + std::to_string(status) + "\n",
                           0755);
        return path;
    };
    const std::string good = wrapper("good", 0);
    const std::string bad = wrapper("bad", 1);
    const std::string line =
        "--ro-bind / / --dev /dev --proc /proc --unshare-all --share-net --die-with-parent --cap-drop ALL -- "
        "/bin/true\n";

    EXPECT_TRUE(ProcessSandbox::runProbe(good));
    EXPECT_FALSE(ProcessSandbox::runProbe(bad));
    EXPECT_FALSE(ProcessSandbox::runProbe(dir / "missing"));
    EXPECT_EQ(testing::readFile(record), line + line);

    EXPECT_TRUE(ProcessSandbox::probeOnce(good));
    EXPECT_FALSE(ProcessSandbox::probeOnce(bad));
    EXPECT_TRUE(ProcessSandbox::probeOnce(good));
    EXPECT_FALSE(ProcessSandbox::probeOnce(bad));
    EXPECT_EQ(testing::readFile(record), line + line + line + line);  // one more run each, then kept
}

// The real wrapper at its fixed path, where this machine lets it build its
// namespaces.
class ConfinedChildTest : public ProcessSandboxTest {
  protected:
    void SetUp() override {
        if (!isExecutableFile(std::string(ProcessSandbox::kWrapperPath))) {
            GTEST_SKIP() << "bubblewrap is not installed at /usr/bin/bwrap";
        }
        if (!ProcessSandbox::probeOnce(std::string(ProcessSandbox::kWrapperPath))) {
            GTEST_SKIP() << "bubblewrap cannot create namespaces here (user namespaces off, or a confining "
                            "container)";
        }
        sandboxed = supervisor(ProcessSandboxMode::strict, ProcessSandbox::SandboxHost{});
    }

    std::string run(const std::string& script) {
        const ProcessCommandResult result =
            sandboxed->startProcess("sh", {"-c", script}, ".", {}, false, 300, "s1", std::nullopt);
        EXPECT_EQ(result.kind, ProcessCommandResult::Kind::executed);
        if (!result.snapshot) return {};
        return endedStatus(*sandboxed, *result.snapshot).outputText;
    }

    std::unique_ptr<ProcessSupervisor> sandboxed;
};

TEST_F(ConfinedChildTest, WritesOnlyInsideTheRootsAndReadsNoProtectedFolder) {
    const std::string output = run(
        "echo a > " + base + "/api/made && echo root-write\n"
        "echo b > \"$TMPDIR/made\" && echo scratch-write\n"
        "{ echo c > " + base + "/outside/made; } 2>/dev/null || echo outside-write-refused\n"
        "cat " + runtime + "/audit.jsonl 2>/dev/null || echo runtime-read-refused\n"
        "cat " + base + "/home/.ssh/id_ed25519 2>/dev/null || echo ssh-read-refused\n"
        "cat " + base + "/api/config/grants.json 2>/dev/null || echo config-read-refused\n"
        "{ echo d > " + base + "/api/config/made; } 2>/dev/null || echo config-write-refused\n"
        "cat " + base + "/home/.password-store 2>/dev/null; echo password-store-hidden\n");
    EXPECT_EQ(output,
              "root-write\nscratch-write\noutside-write-refused\nruntime-read-refused\nssh-read-refused\n"
              "config-read-refused\nconfig-write-refused\npassword-store-hidden\n");
    EXPECT_EQ(testing::readFile(base + "/api/made"), "a\n");
    EXPECT_FALSE(testing::exists(base + "/outside/made"));
    EXPECT_FALSE(testing::exists(base + "/api/config/made"));
    EXPECT_EQ(testing::readFile(runtime + "/audit.jsonl"), "SECRET-AUDIT");  // hidden, not emptied
}

TEST_F(ConfinedChildTest, AHomeThatIsAnAllowRootRefusesTheStartAndRunsNothing) {
    // Inside a folder the child may write, the person's cookie could be
    // renamed over, and a credential folder made, while it runs.
    environment.set("HOME", at("web"));
    testing::writeFile(at("web/.Xauthority"), "SECRET-COOKIE");
    EXPECT_EQ(testing::outcome([&] { (void)run("echo ran > " + at("web/ran")); }),
              "ERR_INVALID_ALLOW_ROOT: The allow-root '" + at("web") + "' holds '" + at("web/.ssh") +
                  "', which a sandboxed child must not see: in a folder the child may write, that name could be "
                  "replaced or made while it runs; start refused. Next: restart the server with allow-roots inside '" +
                  at("web") + "' that do not hold it.");
    EXPECT_FALSE(testing::exists(at("web/ran")));
    EXPECT_TRUE(sandboxed->listProcesses("s1").empty());
}

// The runtime folder directly in an allow-root (TMPDIR equal to it) and the
// configuration folder directly in another: each is a mount point in the
// child's view, which it can neither move, remove nor swap, and neither can it
// move the allow-roots that hold them.
TEST_F(ConfinedChildTest, TheServersOwnFoldersInARootCanBeNeitherMovedNorSwapped) {
    environment.set("TMPDIR", at("web"));
    const std::string ownRuntime = at("web/" + KestraneIdentity::storageDirectoryName(::getuid()));
    ASSERT_EQ(::mkdir(ownRuntime.c_str(), 0700), 0);
    testing::writeFile(ownRuntime + "/audit.jsonl", "SECRET-AUDIT");
    sandboxed = supervisor(ProcessSandboxMode::strict, ProcessSandbox::SandboxHost{});
    std::string script = "mkdir " + at("web/forged") + " " + at("api/forged") + " && echo made\n";
    for (const std::string& own : {ownRuntime, at("api/config"), at("web"), at("api")}) {
        script += "mv " + own + " " + own + "-aside 2>/dev/null || echo kept\n";
        script += "rmdir " + own + " 2>/dev/null || echo stays\n";
    }
    for (const std::string& own : {ownRuntime, at("api/config")}) {
        const std::string forged = at(own.rfind(at("web"), 0) == 0 ? "web/forged" : "api/forged");
        script += "mv -T " + forged + " " + own + " 2>/dev/null || echo not-replaced\n";
    }
    EXPECT_EQ(run(script), "made\n" + [] {
        std::string kept;
        for (int i = 0; i < 4; ++i) kept += "kept\nstays\n";
        return kept + "not-replaced\nnot-replaced\n";
    }());
    EXPECT_EQ(testing::readFile(ownRuntime + "/audit.jsonl"), "SECRET-AUDIT");
    EXPECT_EQ(testing::readFile(at("api/config/grants.json")), "SECRET-GRANTS");
}

TEST_F(ConfinedChildTest, NoCapabilityUndoesTheRules) {
    // For a server running as root the child would otherwise keep every
    // capability; for another user these fail anyway.
    const std::string output = run(
        "umount " + base + "/api/config 2>/dev/null; cat " + base + "/api/config/grants.json 2>/dev/null\n"
        "mount -o remount,bind,rw / 2>/dev/null; { echo e > " + base + "/outside/made; } 2>/dev/null\n"
        "grep CapEff /proc/self/status\n");
    EXPECT_EQ(output, "CapEff:\t0000000000000000\n");
    EXPECT_FALSE(testing::exists(base + "/outside/made"));
}

TEST_F(ConfinedChildTest, AKillLeavesNoProcessInsideEvenOneThatLeftTheGroup) {
    const std::string fifo = base + "/web/ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready, 0);
    const ProcessCommandResult result = sandboxed->startProcess(
        "sh", {"-c", "setsid sleep 300 & sleep 300 & readlink /proc/self/ns/pid > " + fifo + "; wait"}, ".", {},
        false, 300, "s1", std::nullopt);
    ASSERT_TRUE(result.snapshot);
    pollfd p{ready, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char buffer[128] = {};
    const ssize_t n = ::read(ready, buffer, sizeof buffer - 1);
    ::close(ready);
    ASSERT_GT(n, 1);
    const std::string namespaceId(buffer, static_cast<size_t>(n - 1));
    // Every live process of the child's PID namespace, from /proc. Zombies
    // are left out: an orphan's reaping depends on the machine's init.
    const auto inside = [&] {
        std::vector<pid_t> members;
        for (const std::string& entry : testing::directoryNames("/proc")) {
            const int pid = std::atoi(entry.c_str());
            if (pid <= 0) continue;
            char link[PATH_MAX] = {};
            const std::string path = "/proc/" + entry + "/ns/pid";
            const ssize_t m = ::readlink(path.c_str(), link, sizeof link - 1);
            if (m <= 0 || std::string(link, static_cast<size_t>(m)) != namespaceId) continue;
            const std::string stat = testing::readFileIfPresent("/proc/" + entry + "/stat").value_or("");
            const size_t close = stat.rfind(") ");
            if (close != std::string::npos && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) continue;
            members.push_back(pid);
        }
        return members;
    };
    ASSERT_GE(inside().size(), 3u);  // the wrapper's init, sh and both sleeps

    const ManagedProcessSnapshot killed = sandboxed->killProcess(result.snapshot->procSessionId, "s1");
    EXPECT_FALSE(killed.isRunning);
    for (int round = 0; round < 100 && !inside().empty(); ++round) {
        for (const pid_t pid : inside()) (void)testing::waitForExit(pid, 10);
    }
    EXPECT_TRUE(inside().empty());
    EXPECT_TRUE(testing::waitGroupGone(result.snapshot->pgid));
}

// A listening socket of the test (no accept: a connect completes in the backlog).
UniqueFd listener(int family, const void* address, socklen_t length) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), static_cast<const sockaddr*>(address), length) != 0 || ::listen(fd.get(), 4) != 0) {
        throw std::runtime_error("listener");
    }
    return fd;
}

TEST_F(ConfinedChildTest, ReachesNoUnixSocketButKeepsTheNetwork) {
    // The same user's servers as they listen: a socket file the child can
    // see (inside an allow-root), one under /tmp, an abstract one; and a TCP
    // listener on loopback.
    std::vector<UniqueFd> listeners;
    const auto unixAt = [&](const std::string& name, bool abstract) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
        listeners.push_back(listener(AF_UNIX, &address,
                                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)));
    };
    const std::string visible = base + "/web/agent.sock";
    const std::string inTmp = base + "/outside/X0";
    const std::string abstract = "kestrane-test-" + std::to_string(::getpid()) + "-" + base.substr(base.size() - 6);
    unixAt(visible, false);
    unixAt(inTmp, false);
    unixAt(abstract, true);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listeners.push_back(listener(AF_INET, &loopback, sizeof loopback));
    socklen_t length = sizeof loopback;
    ASSERT_EQ(::getsockname(listeners.back().get(), reinterpret_cast<sockaddr*>(&loopback), &length), 0);

    const std::string script = R"(
import errno, socket, sys
def unix(address, kind=socket.SOCK_STREAM):
    try:
        s = socket.socket(socket.AF_UNIX, kind)
        s.connect(address)
        return "connected"
    except OSError as e:
        return errno.errorcode[e.errno]
print("visible", unix(sys.argv[1]))
print("tmp", unix(sys.argv[2]))
print("abstract", unix("\0" + sys.argv[3]))
socket.create_connection(("127.0.0.1", int(sys.argv[4])), timeout=20).close()
print("tcp connected")
a, b = socket.socketpair()
a.sendall(b"x")
print("pair", b.recv(1).decode())
try:
    socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    print("datagram pair made")
except OSError as e:
    print("datagram pair", errno.errorcode[e.errno])
)";
    const ProcessCommandResult result = sandboxed->startProcess(
        "python3", {"-c", script, visible, inTmp, abstract, std::to_string(ntohs(loopback.sin_port))}, ".", {},
        false, 300, "s1", std::nullopt);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(endedStatus(*sandboxed, *result.snapshot).outputText,
              "visible EACCES\ntmp EACCES\nabstract EACCES\ntcp connected\npair x\ndatagram pair EACCES\n");
}

// The same user's servers as an agent's program would look for them: a stream
// socket on the file system (inside an allow-root, so the child sees the
// file), one in the abstract namespace, and an abstract datagram socket. None
// accepts: a connect completes in the backlog, a datagram waits in the queue.
class UnixListeners {
  public:
    UnixListeners(const std::string& folder, const std::string& tag)
        : path_(folder + "/listener.sock"),
          abstract_("kestrane-probe-" + tag),
          datagramName_(abstract_ + "-dgram") {
        sockaddr_un address{};
        stream_.push_back(listener(AF_UNIX, &address, bind(address, path_, false)));
        stream_.push_back(listener(AF_UNIX, &address, bind(address, abstract_, true)));
        datagram_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const socklen_t length = bind(address, datagramName_, true);
        if (!datagram_ || ::bind(datagram_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("datagram listener");
        }
    }

    // The probe's first three arguments.
    [[nodiscard]] std::vector<std::string> probeArguments() const {
        return {abstract_, path_, datagramName_};
    }

    // Nothing connected to a stream socket and no datagram arrived.
    void expectUntouched() const {
        for (const UniqueFd& fd : stream_) {
            (void)::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
            const UniqueFd accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const int error = errno;
            EXPECT_FALSE(accepted.valid()) << "a sandboxed child connected to a listener outside";
            EXPECT_EQ(error, EAGAIN);
        }
        char byte = 0;
        const ssize_t received = ::recv(datagram_.get(), &byte, 1, MSG_DONTWAIT);
        const int error = errno;
        EXPECT_LT(received, 0) << "a datagram arrived from the sandbox";
        EXPECT_EQ(error, EAGAIN);
    }

  private:
    static socklen_t bind(sockaddr_un& address, const std::string& name, bool abstract) {
        address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    }

    std::string path_;
    std::string abstract_;
    std::string datagramName_;
    std::vector<UniqueFd> stream_;
    UniqueFd datagram_;
};

class ConfinedProbeTest : public ConfinedChildTest {
  protected:
    // The probe's report, one line per case, run as every wrapped child is.
    std::vector<std::string> probe(const std::vector<std::string>& cases) {
        std::vector<std::string> arguments = listeners.probeArguments();
        arguments.insert(arguments.end(), cases.begin(), cases.end());
        const ProcessCommandResult result =
            sandboxed->startProcess(probePath(), arguments, ".", {}, false, 300, "s1", std::nullopt);
        EXPECT_TRUE(result.snapshot);
        if (!result.snapshot) return {};
        const ManagedProcessSnapshot status = endedStatus(*sandboxed, *result.snapshot);
        EXPECT_EQ(status.exitCode, 0) << status.outputText;
        return lines(status.outputText);
    }

    // The probe copied into an allow-root: the child sees a private /tmp, so
    // a build tree under /tmp (a clone made there) would not be visible.
    std::string probePath() {
        const std::string copy = base + "/web/sandbox_filter_probe";
        if (!testing::exists(copy)) {
            std::filesystem::copy_file(KESTRANE_SANDBOX_FILTER_PROBE, copy);
            std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        }
        return copy;
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }

    UnixListeners listeners{base + "/web", std::to_string(::getpid()) + "-" + base.substr(base.size() - 6)};
};

TEST_F(ConfinedProbeTest, OnlyIPSocketsUnixStreamPairsAndHarmlessIoctlsGetThroughWhateverTheUpperBitsHold) {
    struct FilterCase {
        const char* call;
        const char* want;
    };
    // Families, types and requests as the kernel reads them: the low 32 bits
    // (a type's low four). EACCES is the filter's answer; the kernel's own
    // refusals would be other codes (EAFNOSUPPORT, EOPNOTSUPP, ENOTTY, EPERM).
    const std::vector<FilterCase> cases = {
        {"socket:1:1", "EACCES"},                   // AF_UNIX stream
        {"socket:1:0x80802", "EACCES"},             // AF_UNIX datagram, close-on-exec, non-blocking
        {"socket:0x100000001:1", "EACCES"},         // AF_UNIX with the upper half set
        {"socket:0xffffffff00000001:5", "EACCES"},  // AF_UNIX seqpacket, every upper bit set
        {"socket:0:1", "EACCES"},                   // AF_UNSPEC
        {"socket:16:3", "EACCES"},                  // AF_NETLINK
        {"socket:0x100000010:3", "EACCES"},
        {"socket:17:3", "EACCES"},  // AF_PACKET
        {"socket:40:1", "EACCES"},  // AF_VSOCK
        {"socket:0xffffffff:1", "EACCES"},
        {"socket:0x8000000000000000:1", "EACCES"},
        {"socket:2:1", "ok"},                // AF_INET
        {"socket:10:2", "ok"},               // AF_INET6
        {"socket:0x100000002:1", "ok"},      // what the kernel reads is AF_INET
        {"socketpair:1:1", "ok"},            // AF_UNIX stream pair
        {"socketpair:1:0x80805", "ok"},      // seqpacket, close-on-exec, non-blocking
        {"socketpair:0x100000001:1", "ok"},  // still an AF_UNIX stream pair
        {"socketpair:1:2", "EACCES"},        // a datagram pair could send to any named socket
        {"socketpair:0x100000001:2", "EACCES"},
        {"socketpair:1:0x100000002", "EACCES"},
        {"socketpair:1:0x80802", "EACCES"},
        {"socketpair:1:3", "EACCES"},   // raw
        {"socketpair:2:1", "EACCES"},   // another family
        {"socketpair:30:5", "EACCES"},  // AF_TIPC, which has pairs of its own
        {"socketpair:0x100000002:1", "EACCES"},
        {"ioctl:0x5412", "EACCES"},  // TIOCSTI: typing into the terminal
        {"ioctl:0x100005412", "EACCES"},
        {"ioctl:0x541c", "EACCES"},  // TIOCLINUX: pasting on a console
        {"ioctl:0xffffffff0000541c", "EACCES"},
        {"ioctl:0x5413", "ok"},  // TIOCGWINSZ, as any terminal program asks
        // The keyrings: the session keyring the child would share with the
        // person, the user's, and keys of its own.
        {"keyctl:0:-3", "EACCES"},   // KEYCTL_GET_KEYRING_ID of the session keyring
        {"keyctl:0:-4", "EACCES"},   // ... of the user keyring
        {"keyctl:11:-3", "EACCES"},  // KEYCTL_READ of the session keyring
        {"keyctl:0x100000000:-3", "EACCES"},
        {"keyctl:1:0", "EACCES"},  // KEYCTL_JOIN_SESSION_KEYRING, a fresh anonymous one
        {"add_key", "EACCES"},
        {"request_key", "EACCES"},
    };
    std::vector<std::string> calls;
    std::vector<std::string> want;
    for (const FilterCase& c : cases) {
        calls.emplace_back(c.call);
        want.push_back(std::string(c.call) + " " + c.want);
    }
    EXPECT_EQ(probe(calls), want);
    listeners.expectUntouched();
}

// Calls through another architecture's table kill the calling process. Such
// a call depends on the kernel: one built or booted without the 32-bit entry
// (ia32_emulation=0) ends an int 0x80 with SIGSEGV before any filter sees it.
// Each row first makes the same call outside the sandbox, and is skipped,
// saying why, when the kernel itself does not serve it there.
class ConfinedOtherTableTest : public ConfinedProbeTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // The probe's line for `call`, run directly (no wrapper, no filter), with
    // listener names nobody listens on.
    static std::string outside(const std::string& call) {
        const std::string command = std::string("'") + KESTRANE_SANDBOX_FILTER_PROBE +
                                    "' kestrane-probe-nobody /nonexistent/nobody.sock kestrane-probe-nobody-dgram " +
                                    call;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return "popen failed";
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        (void)::pclose(pipe);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

TEST_P(ConfinedOtherTableTest, KillsTheCallingProcessWhereTheKernelServesTheCall) {
    const std::string call = GetParam();
    const std::string direct = outside(call);
    ASSERT_EQ(direct.rfind(call + " ", 0), 0u) << direct;
    if (direct.find(" killed ") != std::string::npos) {
        GTEST_SKIP() << "this kernel does not serve " << call << " even outside the sandbox (\"" << direct
                     << "\"), so no filter is reached";
    }
    EXPECT_EQ(probe({call}), std::vector<std::string>{call + " killed SIGSYS"});
    listeners.expectUntouched();
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConfinedOtherTableTest);
#if defined(__x86_64__)
INSTANTIATE_TEST_SUITE_P(X86, ConfinedOtherTableTest,
                         ::testing::Values("int80-socketcall",  // socketcall(SYS_SOCKET, {AF_UNIX, ...})
                                           "int80-socket",      // the 32-bit table's socket
                                           "x32-socket", "int80-keyctl"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
#endif

TEST_F(ConfinedProbeTest, EveryFamilyButIPIsRefusedOverASweepOfValues) {
    const std::vector<std::string> report = probe({"sweep"});
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), "sweep done");
    std::set<uint64_t> through;
    for (size_t i = 0; i + 1 < report.size(); ++i) {
        SCOPED_TRACE(report[i]);
        ASSERT_EQ(report[i].rfind("through 0x", 0), 0u);
        const uint64_t value = std::stoull(report[i].substr(8), nullptr, 16);
        const uint32_t family = static_cast<uint32_t>(value);
        EXPECT_TRUE(family == AF_INET || family == AF_INET6);
        through.insert(value);
    }
    for (const uint64_t value :
         {uint64_t{AF_INET}, uint64_t{AF_INET6}, uint64_t{0x100000002}, uint64_t{0x800000000000000a}}) {
        EXPECT_TRUE(through.count(value)) << value;
    }
    listeners.expectUntouched();
}

TEST_F(ConfinedProbeTest, NamesStillResolveWithoutNetlink) {
    // Without a netlink socket the C library cannot list the interfaces that
    // AI_ADDRCONFIG asks about, and takes both IP families as present.
    const std::vector<std::string> cases = {"getaddrinfo:localhost", "getaddrinfo:127.0.0.1",
                                            "getaddrinfo:::1"};
    const std::vector<std::string> inside = probe(cases);
    ASSERT_EQ(inside.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        EXPECT_EQ(inside[i].rfind(cases[i] + " ok", 0), 0u) << inside[i];
    }
    listeners.expectUntouched();
}

// The person's home in sight of the child (no private /tmp over the
// fixture), changed while the child runs in every way that used to show a
// hidden name: the cookie renamed over (as xauth does), a credential folder
// made, one moved aside and replaced by a link, a keyring made deep inside,
// the folder above a protected one renamed, startx's cookie made. The child
// reads none of it, nor the folder a protected link leads to, by any path.
class ConfinedCopyTest : public ConfinedChildTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool copiesBeforeWrapper = GetParam();
};

TEST_P(ConfinedCopyTest, ProtectedNamesStayHiddenWhateverHappensToThemWhileTheChildRuns) {
    if (copiesBeforeWrapper && !ProcessSandbox::privateMountsWork()) {
        GTEST_SKIP() << "no user and mount namespace can be made here: the wrapper makes the copies";
    }
    for (const char* name : {"home/.local", "home/.local/share", "home/.orvanto", "home/.orvanto/kestrane"}) {
        ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0) << name;
    }
    testing::writeFile(at("home/.Xauthority"), "SECRET-COOKIE-A");
    testing::writeFile(at("home/.orvanto/kestrane/state"), "SECRET-STATE");
    testing::writeFile(at("gpg/pubring.kbx"), "SECRET-RING");
    testing::writeFile(at("home/notes.txt"), "notes\n");
    ASSERT_EQ(::symlink(".ssh/id_ed25519", at("home/key-link").c_str()), 0);
    ASSERT_EQ(::symlink(at("home/.ssh/id_ed25519").c_str(), at("web/key-link").c_str()), 0);
    // The account's own home, whose protected names lead out of it, into a
    // folder in sight that holds nothing hidden, and miss two or more levels
    // at the start: .local links to a folder there (share/keyrings made
    // later), .ssh dangles into a folder not made yet, .kube leads into a
    // loop of links; and an X authority file there whose folder is made later.
    accountHome = at("home2");
    ASSERT_EQ(::mkdir(accountHome.c_str(), 0700), 0);
    TempDir elsewhere("sandbox-elsewhere");
    const std::string away = realPathOf(elsewhere.path()).value();
    const auto on = [&](const std::string& name) { return away + "/" + name; };
    for (const char* name : {"data", "data/local", "loop", "x"}) ASSERT_EQ(::mkdir(on(name).c_str(), 0700), 0) << name;
    testing::writeFile(on("data/local/kept"), "kept\n");
    ASSERT_EQ(::symlink(on("data/local").c_str(), at("home2/.local").c_str()), 0);
    ASSERT_EQ(::symlink(on("mnt/secure/ssh").c_str(), at("home2/.ssh").c_str()), 0);
    ASSERT_EQ(::symlink(on("loop/a").c_str(), at("home2/.kube").c_str()), 0);
    ASSERT_EQ(::symlink("b", on("loop/a").c_str()), 0);
    ASSERT_EQ(::symlink("a", on("loop/b").c_str()), 0);
    environment.set("XAUTHORITY", on("x/y/cookie"));
    ProcessSandbox::SandboxHost visible;
    visible.privateTemporary = std::vector<std::string>{};
    visible.privateMounts = [this] { return copiesBeforeWrapper; };
    auto exposed = supervisor(ProcessSandboxMode::strict, visible);
    const std::string fifo = at("web/go");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string home = at("home");
    const std::vector<std::string> reads = {
        home + "/.Xauthority", home + "/.Xauthority-n", home + "/.aws/credentials", home + "/.ssh/id_ed25519",
        home + "/.ssh-old/id_ed25519", home + "/.local/share/keyrings/login.keyring",
        home + "/.orvanto-moved/kestrane/state", home + "/.orvanto/kestrane/state", home + "/.serverauth.77",
        home + "/key-link", at("web/key-link"), home + "/.gnupg/pubring.kbx", at("gpg/pubring.kbx"),
        "/proc/self/root" + home + "/.Xauthority", "/proc/1/root" + home + "/.aws/credentials", "/proc/keys",
        "/proc/key-users", at("home2/.local/share/keyrings/login.keyring"),
        on("data/local/share/keyrings/login.keyring"), at("home2/.ssh/id_ed25519"), on("mnt/secure/ssh/id_ed25519"),
        on("x/y/cookie"), at("home2/.kube/config"), on("loop/a/config"), on("loop/b/config")};
    std::string script = "read go < " + fifo + "\n";
    for (const std::string& path : reads) script += "cat '" + path + "' 2>/dev/null\n";
    script += "cat " + at("home2/.local/kept") + " " + home + "/notes.txt; ls -A " + home + " " + home +
              "/.local/share " + home + "/.orvanto\n";
    const ProcessCommandResult result =
        exposed->startProcess("sh", {"-c", script}, ".", {}, false, 300, "s1", std::nullopt);
    ASSERT_TRUE(result.snapshot);

    testing::writeFile(at("home/.Xauthority-n"), "SECRET-COOKIE-B");
    ASSERT_EQ(::rename(at("home/.Xauthority-n").c_str(), at("home/.Xauthority").c_str()), 0);
    ASSERT_EQ(::mkdir(at("home/.aws").c_str(), 0700), 0);
    testing::writeFile(at("home/.aws/credentials"), "SECRET-AWS");
    ASSERT_EQ(::rename(at("home/.ssh").c_str(), at("home/.ssh-old").c_str()), 0);
    ASSERT_EQ(::symlink(at("home/.ssh-old").c_str(), at("home/.ssh").c_str()), 0);
    ASSERT_EQ(::mkdir(at("home/.local/share/keyrings").c_str(), 0700), 0);
    testing::writeFile(at("home/.local/share/keyrings/login.keyring"), "SECRET-KEYRING");
    ASSERT_EQ(::rename(at("home/.orvanto").c_str(), at("home/.orvanto-moved").c_str()), 0);
    testing::writeFile(at("home/.serverauth.77"), "SECRET-SERVERAUTH");
    ASSERT_TRUE(std::filesystem::create_directories(on("data/local/share/keyrings")));
    testing::writeFile(on("data/local/share/keyrings/login.keyring"), "SECRET-KEYRING-2");
    ASSERT_TRUE(std::filesystem::create_directories(on("mnt/secure/ssh")));
    testing::writeFile(on("mnt/secure/ssh/id_ed25519"), "SECRET-KEY-2");
    ASSERT_EQ(::mkdir(on("x/y").c_str(), 0700), 0);
    testing::writeFile(on("x/y/cookie"), "SECRET-COOKIE-C");
    ASSERT_EQ(::unlink(on("loop/b").c_str()), 0);  // the loop opens onto a folder
    ASSERT_EQ(::mkdir(on("loop/b").c_str(), 0700), 0);
    testing::writeFile(on("loop/b/config"), "SECRET-KUBE");
    // Read-write: the open never waits, and the line stays until the child reads it.
    const UniqueFd go(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(go.valid());
    ASSERT_EQ(::write(go.get(), "go\n", 3), 3);
    // The home as it was at the start, less what is hidden: the copy of
    // .orvanto is empty, and .local/share lists nothing.
    EXPECT_EQ(endedStatus(*exposed, *result.snapshot).outputText,
              "kept\nnotes\n" + home + ":\n.local\n.orvanto\nkey-link\nnotes.txt\n\n" + home + "/.local/share:\n\n" + home +
                  "/.orvanto:\n");
}

INSTANTIATE_TEST_SUITE_P(Copies, ConfinedCopyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BeforeTheWrapper" : "ByTheWrapper");
                         });

TEST_F(ConfinedChildTest, ATerminalChildReadsItsInputAndTheExitStatusPassesThrough) {
    const ProcessCommandResult result =
        sandboxed->startProcess("sh", {"-c", "read line; echo \"got $line\"; exit 7"}, ".", {}, true, 300, "s1",
                                std::nullopt);
    ASSERT_TRUE(result.snapshot);
    (void)sandboxed->writeStdin(result.snapshot->procSessionId, "hello\n", "s1", std::nullopt);
    const ManagedProcessSnapshot status = endedStatus(*sandboxed, *result.snapshot);
    EXPECT_NE(status.outputText.find("got hello"), std::string::npos) << status.outputText;
    EXPECT_EQ(status.exitCode, 7);
}

// The answer and the input ticket name the program, not the guard that holds
// its group, nor the wrapper around it.
TEST_F(ConfinedChildTest, TheAnsweredPidIsTheProgramItself) {
    const std::string fifo = base + "/web/echoed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int echoed = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(echoed, 0);
    auto gated = supervisor(ProcessSandboxMode::strict, ProcessSandbox::SandboxHost{}, false);
    const ProcessCommandResult pending = gated->startProcess("tee", {fifo}, ".", {}, false, 300, "s1", std::nullopt);
    ASSERT_EQ(pending.kind, ProcessCommandResult::Kind::approvalRequired);
    (void)store->approveTicket(pending.ticket->ticketId, "tester");
    const ProcessCommandResult result =
        gated->startProcess("tee", {fifo}, ".", {}, false, 300, "s1", pending.ticket->ticketId);
    ASSERT_TRUE(result.snapshot);
    const ManagedProcessSnapshot& started = *result.snapshot;
    EXPECT_NE(started.pid, started.pgid) << "the group's leader is the guard";

    const ProcessCommandResult input = gated->writeStdin(started.procSessionId, "ready\n", "s1", std::nullopt);
    ASSERT_EQ(input.kind, ProcessCommandResult::Kind::approvalRequired);
    EXPECT_EQ(TicketTarget::of(*input.ticket).value_or("").rfind("pid " + std::to_string(started.pid) + " (", 0), 0u)
        << TicketTarget::of(*input.ticket).value_or("");
    (void)store->approveTicket(input.ticket->ticketId, "tester");
    (void)gated->writeStdin(started.procSessionId, "ready\n", "s1", input.ticket->ticketId);
    pollfd p{echoed, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "tee runs and copies its input";
    ::close(echoed);

    EXPECT_EQ(realPathOf("/proc/" + std::to_string(started.pid) + "/exe").value_or("gone"), started.executable);
    EXPECT_EQ(started.executable, realPathOf("/usr/bin/tee").value_or(""));
    (void)gated->killProcess(started.procSessionId, "s1");
}

// The same inside the sandbox: the checked program is executed through a
// link to its descriptor, nothing is mounted on its path.
TEST_F(ConfinedChildTest, AProgramExchangedDuringItsStartRunsAsShownOrNotAtAll) {
    ASSERT_EQ(::mkdir(at("web/bin").c_str(), 0700), 0);
    const testing::ExchangeOutcome outcome = testing::startDuringExchanges(*sandboxed, at("web/bin"), 16);
    EXPECT_GT(outcome.exchanges, 0u);
    EXPECT_EQ(outcome.refused + outcome.shown + outcome.other, 16);
}

// An earlier child of the same agent exchanges the working folder for a link
// to another folder while a start runs: the wrapper would follow the link, so
// the program must not start at all.
TEST_F(ConfinedChildTest, AFolderExchangedForALinkAtTheStartNeverRunsElsewhere) {
    ASSERT_EQ(::mkdir(at("web/wd").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("web/elsewhere").c_str(), 0700), 0);
    int starts = 0;
    beforeSpawn = [&] {
        ++starts;
        ASSERT_EQ(::rename(at("web/wd").c_str(), at("web/wd-moved").c_str()), 0);
        ASSERT_EQ(::symlink(at("web/elsewhere").c_str(), at("web/wd").c_str()), 0);
    };
    auto s = supervisor(ProcessSandboxMode::strict, ProcessSandbox::SandboxHost{});
    EXPECT_EQ(testing::outcome([&] {
                  (void)s->startProcess("sh", {"-c", "echo ran > ran"}, at("web/wd"), {}, false, 300, "s1",
                                        std::nullopt);
              }),
              "ERR_FS_OUTSIDE_ALLOW_ROOT: The working directory was replaced while the process started; the "
              "program did not run.");
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(testing::exists(at("web/elsewhere/ran")));
    EXPECT_FALSE(testing::exists(at("web/wd-moved/ran")));
    EXPECT_TRUE(s->listProcesses("s1").empty());

    // Left alone, the same start runs in its folder.
    beforeSpawn = nullptr;
    ASSERT_EQ(::unlink(at("web/wd").c_str()), 0);
    ASSERT_EQ(::rename(at("web/wd-moved").c_str(), at("web/wd").c_str()), 0);
    auto calm = supervisor(ProcessSandboxMode::strict, ProcessSandbox::SandboxHost{});
    const ProcessCommandResult result =
        calm->startProcess("sh", {"-c", "pwd"}, at("web/wd"), {}, false, 300, "s1", std::nullopt);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(endedStatus(*calm, *result.snapshot).outputText, at("web/wd") + "\n");
}

}  // namespace
}  // namespace kestrane
