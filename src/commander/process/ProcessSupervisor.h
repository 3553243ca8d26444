#pragma once
// Runs the agent's child processes. A start checks the working directory
// against the path jail and the command against the policy gate, asks for a
// person's approval ticket unless a grant or auto-approval covers it, holds
// the number of running children under the limit, builds a scrubbed
// environment, spawns the child into a group of its own and ends it with
// every descendant it left (ProcessFamily) when its lifetime runs out. The
// children die with the server, even one killed with SIGKILL. Every process
// belongs to the session that
// started it; other sessions neither see nor touch it, and an unknown id
// reads the same as another session's.
//
// Threads: one reader per child, one spawn thread (a child's death signal
// follows the thread that forked it) and one timer thread (unless a
// scheduler is injected); all are joined at destruction, which also kills every running
// group (SIGKILL, no grace), reaps and removes the scratch directory. Calls
// may overlap from several threads. `lock_` guards the entry map only and is
// never held while reaping, writing, signalling, waiting or taking a
// snapshot; entry locks are never taken under it.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commander/fs/PathJail.h"
#include "commander/process/CommandPolicyGate.h"
#include "commander/process/EnvScrubber.h"
#include "commander/process/ManagedProcess.h"
#include "commander/process/ProcessFamily.h"
#include "commander/process/ProcessSandbox.h"
#include "commander/process/ProcessScratch.h"
#include "commander/process/TimerScheduler.h"
#include "core/ApprovalStoreProtocol.h"
#include "core/ApprovalTicket.h"
#include "core/CommanderContracts.h"
#include "governance/PermissionGrantLedger.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/MonotonicClock.h"
#include "support/Time.h"

namespace kestrane {

// What an operation that may need a ticket answers: a pending ticket (nothing
// ran), or the snapshot of the process it acted on.
struct ProcessCommandResult {
    enum class Kind { approvalRequired, executed };
    Kind kind = Kind::executed;
    std::optional<ApprovalTicket> ticket;            // approvalRequired
    std::optional<ManagedProcessSnapshot> snapshot;  // executed

    static ProcessCommandResult approvalRequired(ApprovalTicket ticket) {
        return {Kind::approvalRequired, std::move(ticket), std::nullopt};
    }
    static ProcessCommandResult executed(ManagedProcessSnapshot snapshot) {
        return {Kind::executed, std::nullopt, std::move(snapshot)};
    }
};

// The process facts a supervisor reads. Pointers must outlive it.
struct ProcessSupervisorHost {
    // HOME, TMPDIR and USER for the children, TMPDIR for the scratch directory.
    const Environment* environment = &ProcessEnvironment::instance();
    // Ticket times and grant queries.
    const Clock* clock = &SystemClock::instance();
    // Lifetime timers; null: a timer thread of the supervisor's own.
    std::shared_ptr<TimerScheduler> scheduler;
    std::function<AccountFacts()> account = EnvScrubber::currentAccount;
    // How long one input write may wait for a child that does not read.
    std::chrono::milliseconds stdinWriteTimeout{5000};
    // The grace between SIGTERM and SIGKILL, looked at in 15 ms steps.
    std::chrono::milliseconds terminationGrace{250};
    // The sandbox wrapper and its namespace probe.
    ProcessSandbox::SandboxHost sandbox;
    // The age of ended children's output.
    const MonotonicClock* monotonic = &SystemMonotonicClock::instance();
    // The tasks the server's user runs now, which a child's process limit
    // comes on top of.
    std::function<uint64_t()> userTaskCount = [] { return ProcessFamily::taskCountOfUser(::getuid()); };
    // Runs once a start has its ticket and its command line, just before the
    // child is started (a test exchanges the working folder here).
    std::function<void()> beforeSpawn = {};
};

class ProcessSupervisor {
  public:
    static constexpr size_t maxStdinWriteBytes = 65536;
    static constexpr double maxTTLSeconds = 1800.0;
    // How many processes a child may add to what its user already runs:
    // RLIMIT_NPROC counts every process of the user, so the child's limit is
    // the user's count at its start plus this. (A user with the capability to
    // exceed the limit, root, is not held by it.)
    static constexpr uint64_t maxProcessesPerChild = 256;
    // Ended processes a session keeps; the one that ended first goes first.
    static constexpr size_t maxEndedPerSession = 64;
    // How long an ended child's output is kept when nobody reads it to the end.
    static constexpr double endedOutputSeconds = 900.0;
    // The most output all ended children of a supervisor keep together; past
    // it, the output of those that ended first is freed first.
    static constexpr uint64_t maxEndedOutputBytes = 32 * 1048576;
    static constexpr std::string_view scratchPrefix = ProcessScratch::kPrefix;

    // maxConcurrent below 1 becomes 1. The server becomes a child subreaper.
    // The scratch folders of dead servers are removed from TMPDIR (else
    // "/tmp"), then this one's is made there (ProcessScratch names it) with
    // mode 0700 and no parents, and kept only when
    // it is then a directory of ours and no link; otherwise the path stays
    // empty and the children keep the TMPDIR of their environment. Throws only
    // when the system cannot give a thread or an eventfd. The jail must
    // outlive the supervisor.
    ProcessSupervisor(const PathJail& jail, std::shared_ptr<const CommandPolicyGate> policyGate,
                      std::shared_ptr<ApprovalStoreProtocol> approvalStore, int64_t maxConcurrent,
                      ProcessSandboxMode sandboxMode, bool autoApproveScopedProc,
                      std::shared_ptr<PermissionGrantLedger> permissionLedger, ProcessSupervisorHost host = {});
    ~ProcessSupervisor();
    ProcessSupervisor(const ProcessSupervisor&) = delete;
    ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

    [[nodiscard]] const std::string& isolatedScratchDirectory() const { return scratchDirectory_; }
    [[nodiscard]] int64_t maxConcurrent() const { return maxConcurrent_; }

    // In order, the first failure thrown: the working directory (jail errors;
    // "cwd" when not a directory), the policy gate, the program file opened as
    // the gate checked it (ChildSpawner::programReplaced, at once whatever
    // stands there), for a sandboxed start allow-roots no sandbox can be made
    // safe with (ProcessSandbox::checkAllowRoots) and a program hidden from
    // sandboxed children, the running count, the grant query and the ticket
    // gate, the running count again, the sandbox, the spawn and the wrapped
    // start's check. A failed start leaves no entry, descriptor or timer. The
    // lifetime is clamped to 1...1800 seconds (NaN gives 1).
    [[nodiscard]] ProcessCommandResult startProcess(std::string_view executable,
                                                    const std::vector<std::string>& arguments, std::string_view cwd,
                                                    const std::map<std::string, std::string>& extraEnv, bool usePTY,
                                                    double ttlSeconds, const std::string& sessionId,
                                                    const std::optional<std::string>& approvalTicketId);
    // More than 65536 bytes: ERR_RESOURCE_CAP_EXCEEDED. Then the owned entry,
    // "Process is no longer running.", the ticket (unless auto-approved; its
    // argument is the SHA-256 of the input's Base64 text), the write.
    [[nodiscard]] ProcessCommandResult writeStdin(const std::string& procSessionId, std::string_view input,
                                                  const std::string& sessionId,
                                                  const std::optional<std::string>& approvalTicketId);
    // Once a status of an ended child has returned its output to the end,
    // the output is freed: later reads return none and count it as dropped.
    [[nodiscard]] ManagedProcessSnapshot getStatus(const std::string& procSessionId, uint64_t cursorOffset,
                                                   const std::string& sessionId);
    // The session's processes in start order, ended ones included (at most
    // the last 64 to end), without their output: outputText is empty and the
    // offsets are those of the end.
    [[nodiscard]] std::vector<ManagedProcessSnapshot> listProcesses(const std::string& sessionId);
    // Ends the group (SIGTERM, the grace, then SIGKILL) and returns the snapshot.
    [[nodiscard]] ManagedProcessSnapshot killProcess(const std::string& procSessionId, const std::string& sessionId);
    void terminateAllForSession(const std::string& sessionId);

    // For the server's termination signals: SIGKILL to every running group and
    // the scratch directory removed, without waiting for anything. Callable
    // from any thread; the process is expected to end right after.
    void killAllNow();

    // The command to spawn for the validated one (its real path, the requested
    // arguments, its real working directory). Disabled mode returns it
    // unchanged without looking at the wrapper. Otherwise: no executable
    // wrapper file at the host's path -> strict mode throws
    // ERR_PLATFORM_UNSUPPORTED ("bwrap (<path> missing)"), automatic mode runs
    // the program directly; the wrapper there but its probe failed (no
    // namespaces here: an outer sandbox or container) -> strict mode throws
    // ERR_PROC_COMMAND_DENYLIST with the nesting reason, automatic mode runs
    // directly; else the wrapper with the arguments of
    // ProcessSandbox::wrapperArguments over the jail's roots, the scratch
    // directory, the runtime, home and configuration directories (the
    // server's own folders made first when missing, ProcessSandbox::
    // createOwnDirectories; the private copies of ProcessSandbox::planMounts,
    // whose refusals it throws) and the socket filter, which the spawn
    // passes as descriptor 3. Where the filter cannot be built, strict mode
    // throws ERR_PLATFORM_UNSUPPORTED ("seccomp filter (libseccomp)") and
    // automatic mode wraps without it. The probe may block for one run of the
    // wrapper, once per process.
    //
    // The wrapper changes to the working folder by its path, inside its own
    // mount namespace, where it may no longer name the folder the jail pinned,
    // nor the program its check opened. With `pins` the wrapped program is
    // started through a check: /bin/sh (bash where there) compares the folder
    // it stands in with the pinned one, and, for a program started by its
    // path (a script, shell text), the file at that path with the checked
    // one; it reports on a socket the supervisor passes after the report pipe
    // ("ok", its pid coming with the message, "moved" or "replaced") and only
    // on a match closes that socket and executes the program, which so keeps
    // the checking shell's pid. A binary is executed through a link named
    // like it in a private read-only folder of the child's view, leading to
    // the checked descriptor (passed after the socket): the program runs from
    // the file its check opened, under its own name, with its real path as
    // argv[0] and /proc/self/exe, and nothing is mounted on its own path.
    struct SpawnCommand {
        std::string path;
        std::vector<std::string> arguments;
        UniqueFd filter;  // invalid when not wrapped or without the filter
        // Wrapped: the two ends of the pipe the wrapper reports on when its
        // set-up is done (the write end is passed after the filter).
        UniqueFd reportRead;
        UniqueFd reportWrite;
        // Wrapped with pins: the check's socket (this end receives the
        // sender's credentials; the other is passed after the report).
        UniqueFd checkRead;
        UniqueFd checkWrite;
        // Wrapped where private mounts work: the private copies, made before
        // the wrapper starts (else they are among its arguments).
        std::vector<ChildSpawner::PrivateFolder> privateFolders;
        std::vector<ChildSpawner::PrivateMount> privateMounts;
        // Wrapped with pins, a binary: the program's descriptor goes to the
        // wrapper once, after the check's socket.
        int programCopies = 0;
    };
    struct DirectoryIdentity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    // What a wrapped start's check compares: the working folder the jail
    // pinned, and the program file the start opened.
    struct StartPins {
        DirectoryIdentity directory;
        ChildSpawner::PinnedProgram program;
    };
    [[nodiscard]] SpawnCommand resolveSandboxWrappedCommand(const std::string& executablePath,
                                                            const std::vector<std::string>& arguments,
                                                            const std::string& workingDirectory,
                                                            const StartPins* pins = nullptr) const;
    // Automatic mode that has to run children directly (no wrapper, or its
    // probe failed): the case a server warns about at start. Runs the probe.
    [[nodiscard]] bool sandboxFallsBackToDirect() const;
    // Whether a start now runs under the wrapper. Runs the probe.
    [[nodiscard]] bool sandboxWraps() const;
    // The two lists a wrapped start renders, from the current environment.
    [[nodiscard]] ProcessSandbox::SandboxPaths sandboxPaths() const;

  private:
    using EntryPtr = std::shared_ptr<ManagedProcessEntry>;

    // The steps of a start, in order.
    // What the checks settled before anyone is asked to approve the start.
    struct CheckedStart {
        PinnedExistingPath directory;
        ValidatedCommandSpec command;
        ChildSpawner::CheckedProgram program;
    };
    // The working directory (jail errors; "cwd" when not a directory), the
    // policy gate, the program file opened as checked (programReplaced), and
    // for a sandboxed start the allow-roots and a program in a folder hidden
    // from sandboxed children.
    [[nodiscard]] CheckedStart checkStart(std::string_view executable, const std::vector<std::string>& arguments,
                                          std::string_view cwd) const;
    // The grant query, then the ticket gate unless the start needs no ticket;
    // the pending ticket when a person must approve it first.
    [[nodiscard]] std::optional<ApprovalTicket> approveStart(const CheckedStart& checked,
                                                             const std::vector<std::string>& arguments, bool usePTY,
                                                             const std::string& sessionId,
                                                             const std::optional<std::string>& approvalTicketId);
    [[nodiscard]] std::map<std::string, std::string> childEnvironment(
        const std::map<std::string, std::string>& extraEnv) const;
    struct Launched {
        SpawnedChild child;
        pid_t programPid = -1;  // ManagedProcessEntry::Identity::programPid
    };
    // The command line (sandboxed or not), the spawn, and for a wrapped start
    // its check's answer (waited for up to 5 seconds; without one the program
    // has not started and the entry names its guard): a moved folder, a
    // replaced program or a wrapper that ended first refuse the start. A
    // refused start leaves nothing running.
    [[nodiscard]] Launched launch(const CheckedStart& checked, const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment, bool usePTY);
    [[nodiscard]] EntryPtr requireOwnedEntry(const std::string& procSessionId, const std::string& sessionId);
    [[nodiscard]] std::vector<EntryPtr> allEntries();
    [[nodiscard]] int64_t countRunning();
    // Notes when children were first seen ended, frees the output of those
    // ended 15 minutes ago (and of the first to end while all ended output
    // passes maxEndedOutputBytes), and forgets the ended entries of a session beyond
    // the 64 that ended last (an entry whose reader still runs stays).
    void tidyEnded();
    void scheduleWatchdog(const EntryPtr& entry, double ttlSeconds);
    static void terminateEntries(const std::vector<EntryPtr>& entries, std::chrono::milliseconds grace);
    void createScratchDirectory();
    // Kills what the server adopted from these entries' leaders (started at or
    // after the earliest of them) and collects it.
    static void endAdoptedProcesses(const std::vector<EntryPtr>& entries);
    [[nodiscard]] ProcessSandbox::SandboxDecision sandboxDecision() const;

    const PathJail& jail_;
    std::shared_ptr<const CommandPolicyGate> policyGate_;
    std::shared_ptr<ApprovalStoreProtocol> approvalStore_;
    const int64_t maxConcurrent_;
    const ProcessSandboxMode sandboxMode_;
    const bool autoApproveScopedProc_;
    std::shared_ptr<PermissionGrantLedger> permissionLedger_;
    ProcessSupervisorHost host_;
    std::shared_ptr<TimerScheduler> scheduler_;
    std::shared_ptr<int> alive_;  // timers hold it weakly
    UniqueFd stopReaders_;        // an eventfd: readable once the supervisor is going away
    ChildSpawner::SpawnThread spawner_;  // forks every child; lives as long as the supervisor
    std::string scratchDirectory_;

    std::mutex lock_;
    std::map<std::string, EntryPtr> entries_;
    uint64_t nextSequence_ = 0;
};

}  // namespace kestrane
