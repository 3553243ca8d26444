#include "commander/process/ProcessSupervisor.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "commander/process/ProcessFamily.h"
#include "commander/process/ProcessScratch.h"
#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "core/TicketTarget.h"
#include "governance/CommanderTicketGate.h"
#include "support/Base64.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane {

namespace {

// Output windows are megabyte strings that glibc serves from the heap once
// its mmap threshold has grown; freed ones would stay resident between live
// ones. Handing the free pages back keeps a server that has run many children
// near its live size.
void returnFreedMemory() { (void)::malloc_trim(0); }


// After SIGKILL, how long a termination waits for the reader to collect the child.
constexpr auto kKillReapWait = std::chrono::seconds(1);
constexpr auto kTerminationStep = std::chrono::milliseconds(15);

// How long a start waits for the sandbox wrapper to report its set-up done.
constexpr auto kWrapperReportWait = std::chrono::seconds(5);

// Reads `fd` until end of file (the wrapper closes its report when done or
// gone) or until `wait` has passed.
void waitForReport(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// The shell a wrapped program is started through, and the check it runs
// inside the sandbox, where the paths are looked up anew: $1 is the pinned
// working folder as <device>:<inode>; $2 the program file's, for a program
// started by its path; $3 what a binary is executed through (a link to the
// checked descriptor), else "-"; $4 the program's path; the rest its
// arguments. Only builtins write the answer, so it comes from the shell's
// own pid, which the program keeps once the shell executes it. Bash in
// privileged mode (-p) imports no functions and reads no startup file or
// SHELLOPTS from the child's environment; it can give the program its own
// path as argv[0] while executing it through the link (exec -a).
constexpr std::string_view kCheckShell = "/bin/bash";
constexpr std::string_view kPlainCheckShell = "/bin/sh";
constexpr std::string_view kCheckName = "kestrane-start";
constexpr std::string_view kCheckMoved = "moved";
constexpr std::string_view kCheckReplaced = "replaced";

// How the check starts the program once the folder (and, by path, the file)
// are the checked ones.
enum class CheckedRun {
    throughLink,  // a binary, through the link to its checked descriptor (needs bash)
    byPath,       // a script, or a binary where only the plain shell is there
    textShell,    // shell text: the text shell with the program's path
};

std::string startCheckScript(int descriptor, CheckedRun run) {
    const std::string fd = std::to_string(descriptor);
    const std::string go = "printf ok >&" + fd + "; exec " + fd + ">&-; ";
    const auto refuse = [&](std::string_view word) {
        return "printf " + std::string(word) + " >&" + fd + "; exit 126";
    };
    if (run == CheckedRun::throughLink) {
        return "if [ \"$(/usr/bin/stat -c %d:%i .)\" = \"$1\" ]; then " + go +
               "l=$3; p=$4; shift 4; exec -a \"$p\" \"$l\" \"$@\"; fi; " + refuse(kCheckMoved);
    }
    // One stat for both: "<folder> <file> ", the file left out when its path
    // names nothing now.
    const std::string shell = run == CheckedRun::textShell ? std::string(ChildSpawner::kTextShell) + " " : "";
    return "s=$(/usr/bin/stat --printf '%d:%i ' . \"$4\" 2>/dev/null); case \"$s\" in \"$1 \"*) ;; *) " +
           refuse(kCheckMoved) + ";; esac; if [ \"$s\" = \"$1 $2 \" ]; then " + go + "shift 3; exec " + shell +
           "\"$@\"; fi; " + refuse(kCheckReplaced);
}

struct StartCheck {
    // moved: the working folder is not the pinned one; replaced: the
    // program's path names another file; ended: the socket closed without an
    // answer (the wrapper failed before the program could start); unknown: no
    // answer in time.
    enum class Result { unknown, ok, moved, replaced, ended };
    Result result = Result::unknown;
    pid_t pid = -1;  // the sender's, in this server's pid namespace
};

// The check's answer, read until it is complete, the socket ends (the wrapper
// failed before the program could start) or `wait` has passed. Nothing else
// holds the shell's end once the program runs, and only the first answer is read.
StartCheck readStartCheck(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string got;
    pid_t sender = -1;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return {};
        char buffer[16];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return {StartCheck::Result::ended, -1};
        if (n < 0) return {};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            sender = credentials.pid;
        }
        got.append(buffer, static_cast<size_t>(n));
        if (got == "ok") return {StartCheck::Result::ok, sender};
        if (got == kCheckMoved) return {StartCheck::Result::moved, -1};
        if (got == kCheckReplaced) return {StartCheck::Result::replaced, -1};
        if (got.size() >= kCheckReplaced.size()) return {};
    }
}

// The refusal of a start whose wrapper ended before the program started,
// with the first line of what the wrapper wrote on `outputFd` (read once its
// writers are gone, at most 4 KiB).
std::string wrapperFailureReason(int outputFd) {
    std::string said;
    char buffer[4096];
    for (;;) {
        pollfd ready{outputFd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) break;
        const ssize_t n = ::read(outputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
        if (said.size() >= sizeof buffer) break;
    }
    said = said.substr(0, said.find('\n'));
    return "The sandbox stopped before the program started, so it did not run" +
           (said.empty() ? std::string(".") : " (" + Text::sanitizeUtf8(said) + ").") +
           " Next: if the program's file or folder was being changed, start it again when it is settled; "
           "otherwise the wrapper's message says what it could not set up.";
}

double clampLifetime(double seconds) {
    if (std::isnan(seconds) || seconds < 1) return 1;
    return std::min(seconds, ProcessSupervisor::maxTTLSeconds);
}

}  // namespace

ProcessSupervisor::ProcessSupervisor(const PathJail& jail, std::shared_ptr<const CommandPolicyGate> policyGate,
                                     std::shared_ptr<ApprovalStoreProtocol> approvalStore, int64_t maxConcurrent,
                                     ProcessSandboxMode sandboxMode, bool autoApproveScopedProc,
                                     std::shared_ptr<PermissionGrantLedger> permissionLedger,
                                     ProcessSupervisorHost host)
    : jail_(jail),
      policyGate_(std::move(policyGate)),
      approvalStore_(std::move(approvalStore)),
      maxConcurrent_(std::max<int64_t>(maxConcurrent, 1)),
      sandboxMode_(sandboxMode),
      autoApproveScopedProc_(autoApproveScopedProc),
      permissionLedger_(std::move(permissionLedger)),
      host_(std::move(host)),
      scheduler_(host_.scheduler ? host_.scheduler : std::make_shared<ThreadTimerScheduler>()),
      alive_(std::make_shared<int>(0)),
      stopReaders_(::eventfd(0, EFD_CLOEXEC)) {
    if (!stopReaders_) throwSystemError("eventfd", "", errno);
    // What a child leaves behind when it dies is adopted here, not by init,
    // so it can still be found, ended and collected.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    createScratchDirectory();
}

ProcessSupervisor::~ProcessSupervisor() {
    alive_.reset();  // timers that fire from now on do nothing
    const std::vector<EntryPtr> entries = allEntries();
    for (const EntryPtr& entry : entries) {
        if (entry->reapNonBlocking()) continue;
        entry->closeInput();
        (void)entry->signalGroupIfRunning(SIGKILL);
    }
    for (const EntryPtr& entry : entries) {
        if (!entry->reapNonBlocking()) (void)entry->waitReaped(kKillReapWait);
        (void)entry->reapNonBlocking();
    }
    const uint64_t one = 1;
    (void)::write(stopReaders_.get(), &one, sizeof one);
    for (const EntryPtr& entry : entries) entry->joinReader(true);
    endAdoptedProcesses(entries);
    if (!scratchDirectory_.empty()) {
        std::error_code ignored;
        // remove_all removes a symbolic link itself, never what it points to.
        std::filesystem::remove_all(scratchDirectory_, ignored);
    }
}

void ProcessSupervisor::endAdoptedProcesses(const std::vector<EntryPtr>& entries) {
    if (entries.empty()) return;
    uint64_t earliest = UINT64_MAX;
    for (const EntryPtr& entry : entries) earliest = std::min(earliest, entry->startTime());
    (void)ProcessFamily::killFamily(
        0, ProcessFamily::Orphans::ofThisServer(earliest, &ProcessFamily::LeaderSet::ofThisProcess()));
}

void ProcessSupervisor::createScratchDirectory() {
    std::string base = host_.environment->get("TMPDIR").value_or("");
    if (base.empty()) base = "/tmp";
    base = stripTrailingSlashes(base);
    // Folders of servers that died without removing theirs.
    (void)ProcessScratch::sweepDeadScratchFolders(base);
    const std::string path = joinPath(base, ProcessScratch::folderNameForThisProcess());
    // No parents, owner-only, then checked on an opened descriptor: in a
    // shared /tmp anything already there is somebody else's.
    if (::mkdir(path.c_str(), 0700) != 0) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd directory(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if (::fchmod(fd, 0700) != 0) return;
    const std::optional<std::string> real = PathJail::fdRealPath(fd);
    if (!real) return;
    scratchDirectory_ = *real;
}

ProcessSandbox::SandboxDecision ProcessSupervisor::sandboxDecision() const {
    const ProcessSandbox::SandboxHost& sandbox = host_.sandbox;
    return ProcessSandbox::decide(
        sandboxMode_ == ProcessSandboxMode::disabled, sandboxMode_ == ProcessSandboxMode::strict,
        [&] { return isExecutableFile(sandbox.wrapperPath); },
        [&] { return sandbox.probe && sandbox.probe(sandbox.wrapperPath); });
}

bool ProcessSupervisor::sandboxWraps() const {
    return sandboxDecision() == ProcessSandbox::SandboxDecision::wrap;
}

bool ProcessSupervisor::sandboxFallsBackToDirect() const {
    return sandboxMode_ == ProcessSandboxMode::automatic &&
           sandboxDecision() == ProcessSandbox::SandboxDecision::direct;
}

ProcessSandbox::SandboxPaths ProcessSupervisor::sandboxPaths() const {
    const Environment& environment = *host_.environment;
    const auto resolved = [](const std::string& path) {
        return path.empty() ? path : realPathOf(path).value_or(path);
    };
    // The account's home from the password database, and HOME when it names
    // another folder: the credentials may sit under either.
    ProcessSandbox::SandboxPaths paths = ProcessSandbox::buildPaths(
        jail_.canonicalRoots(), scratchDirectory_, KestraneIdentity::storageDirectoryURL(::getuid(), environment),
        {resolved(host_.account ? host_.account().homeDirectory : std::string()),
         resolved(KestraneIdentity::resolvedHomeDirectoryPath(environment))},
        KestraneIdentity::persistentConfigDirectoryURL(environment),
        resolved(environment.get("XAUTHORITY").value_or("")));
    paths.privateTemporary =
        host_.sandbox.privateTemporary.value_or(ProcessSandbox::privateTemporaryFolders(::getuid()));
    return paths;
}

ProcessSupervisor::SpawnCommand ProcessSupervisor::resolveSandboxWrappedCommand(
    const std::string& executablePath, const std::vector<std::string>& arguments,
    const std::string& workingDirectory, const StartPins* pins) const {
    switch (sandboxDecision()) {
        case ProcessSandbox::SandboxDecision::direct:
            return {executablePath, arguments, {}, {}, {}, {}, {}, {}, {}, 0};
        case ProcessSandbox::SandboxDecision::refuseMissing:
            throw CommanderError::platformUnsupported("bwrap (" + host_.sandbox.wrapperPath + " missing)");
        case ProcessSandbox::SandboxDecision::refuseNesting:
            throw CommanderError::procCommandDenylist(std::string(ProcessSandbox::kNestingReason));
        case ProcessSandbox::SandboxDecision::wrap:
            break;
    }
    UniqueFd filter = ProcessSandbox::socketFilterProgram();
    if (!filter && sandboxMode_ == ProcessSandboxMode::strict) {
        throw CommanderError::platformUnsupported("seccomp filter (libseccomp)");
    }
    const ProcessSandbox::SandboxPaths paths = sandboxPaths();
    ProcessSandbox::createOwnDirectories(paths);
    const ProcessSandbox::MountLayout layout = ProcessSandbox::planMounts(paths);
    std::optional<int> descriptor;
    if (filter) descriptor = ProcessSandbox::kFilterDescriptor;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throwSystemError("pipe2", "", errno);
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    const int reportDescriptor = ProcessSandbox::kFilterDescriptor + (filter ? 1 : 0);
    ProcessSandbox::WrappedStart start;
    int programCopies = 0;
    std::string program = executablePath;
    std::vector<std::string> programArguments = arguments;
    UniqueFd checkRead;
    UniqueFd checkWrite;
    if (pins) {
        int check[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, check) != 0) throwSystemError("socketpair", "", errno);
        checkRead.reset(check[0]);
        checkWrite.reset(check[1]);
        const int on = 1;
        if (::setsockopt(checkRead.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            throwSystemError("setsockopt", "SO_PASSCRED", errno);
        }
        const bool bash = isExecutableFile(std::string(kCheckShell));
        CheckedRun run = CheckedRun::byPath;
        if (pins->program.kind == ChildSpawner::ProgramKind::shellText) run = CheckedRun::textShell;
        if (pins->program.kind == ChildSpawner::ProgramKind::binary && bash) run = CheckedRun::throughLink;
        std::string through = "-";
        if (run == CheckedRun::throughLink) {
            // The program's descriptor goes to the wrapper after the check's
            // socket; the wrapper makes the link to it that the check executes.
            start.programDescriptor = reportDescriptor + 2;
            start.programLink = ProcessSandbox::programLinkFor(executablePath);
            through = start.programLink;
            programCopies = 1;
        }
        const auto identity = [](dev_t device, ino_t inode) {
            return std::to_string(device) + ":" + std::to_string(inode);
        };
        program = std::string(bash ? kCheckShell : kPlainCheckShell);
        programArguments = {bash ? "-pc" : "-c",
                            startCheckScript(reportDescriptor + 1, run),
                            std::string(kCheckName),
                            identity(pins->directory.device, pins->directory.inode),
                            identity(pins->program.device, pins->program.inode),
                            through,
                            executablePath};
        programArguments.insert(programArguments.end(), arguments.begin(), arguments.end());
    }
    std::vector<ChildSpawner::PrivateFolder> privateFolders;
    std::vector<ChildSpawner::PrivateMount> privateMounts;
    const bool beforeWrapper = !layout.views.empty() && host_.sandbox.privateMounts && host_.sandbox.privateMounts();
    if (beforeWrapper) {
        for (const ProcessSandbox::FolderView& view : layout.views) {
            struct stat st {};
            if (::fstat(view.folder.get(), &st) != 0) throwSystemError("fstat", view.path, errno);
            privateFolders.push_back({view.path, st.st_dev, st.st_ino});
        }
        for (const size_t root : ProcessSandbox::outermostViews(layout)) {
            std::vector<ProcessSandbox::ViewStep> steps = ProcessSandbox::viewSteps(layout, root);
            std::move(steps.begin(), steps.end(), std::back_inserter(privateMounts));
        }
    }
    start.workingDirectory = workingDirectory;
    start.programPath = program;
    start.arguments = std::move(programArguments);
    start.filterDescriptor = descriptor;
    start.reportDescriptor = reportDescriptor;
    return {host_.sandbox.wrapperPath,
            ProcessSandbox::wrapperArguments(paths, layout, !beforeWrapper, start),
            std::move(filter), std::move(reportRead), std::move(reportWrite), std::move(checkRead),
            std::move(checkWrite), std::move(privateFolders), std::move(privateMounts), programCopies};
}

std::vector<ProcessSupervisor::EntryPtr> ProcessSupervisor::allEntries() {
    const std::lock_guard guard(lock_);
    std::vector<EntryPtr> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry);
    return out;
}

int64_t ProcessSupervisor::countRunning() {
    int64_t running = 0;
    for (const EntryPtr& entry : allEntries()) {
        if (!entry->reapNonBlocking()) {
            ++running;
        } else {
            entry->joinReader(false);  // a finished reader's thread is released
        }
    }
    return running;
}

void ProcessSupervisor::tidyEnded() {
    const double now = host_.monotonic->seconds();
    std::vector<EntryPtr> release;
    std::vector<EntryPtr> forgotten;  // destroyed outside the lock
    {
        const std::lock_guard guard(lock_);
        std::map<std::string, std::vector<EntryPtr>> endedBySession;
        std::vector<EntryPtr> holding;  // ended, output still kept
        for (const auto& [id, entry] : entries_) {
            if (!entry->isReaped()) continue;
            if (!entry->endedAt) entry->endedAt = now;
            if (!entry->outputReleased && now - *entry->endedAt >= endedOutputSeconds) {
                entry->outputReleased = true;
                release.push_back(entry);
            }
            if (!entry->outputReleased) holding.push_back(entry);
            endedBySession[entry->identity().ownerSessionId].push_back(entry);
        }
        const auto endedFirst = [](const EntryPtr& a, const EntryPtr& b) {
            if (*a->endedAt != *b->endedAt) return *a->endedAt < *b->endedAt;
            return a->identity().sequence < b->identity().sequence;
        };
        uint64_t kept = 0;
        for (const EntryPtr& entry : holding) kept += entry->ringBuffer().retainedBytes();
        std::sort(holding.begin(), holding.end(), endedFirst);
        for (const EntryPtr& entry : holding) {
            if (kept <= maxEndedOutputBytes) break;
            kept -= std::min(kept, entry->ringBuffer().retainedBytes());
            entry->outputReleased = true;
            release.push_back(entry);
        }
        for (auto& [session, ended] : endedBySession) {
            if (ended.size() <= maxEndedPerSession) continue;
            std::sort(ended.begin(), ended.end(), endedFirst);
            size_t excess = ended.size() - maxEndedPerSession;
            for (const EntryPtr& entry : ended) {
                if (excess == 0) break;
                if (!entry->outputComplete()) continue;
                forgotten.push_back(entry);
                entries_.erase(entry->identity().procSessionId);
                --excess;
            }
        }
    }
    for (const EntryPtr& entry : release) entry->releaseOutput();
    if (!release.empty() || !forgotten.empty()) {
        forgotten.clear();
        returnFreedMemory();
    }
}

ProcessSupervisor::CheckedStart ProcessSupervisor::checkStart(std::string_view executable,
                                                              const std::vector<std::string>& arguments,
                                                              std::string_view cwd) const {
    CheckedStart checked{jail_.openExisting(cwd, true), {}, {}};
    if (!checked.directory.path.isDirectory) {
        throw ServiceError::invalidParameter("cwd", "Working directory must be an existing directory.");
    }
    checked.command = policyGate_->validate(executable, arguments);
    // The file the check saw, held open from now on: the start runs it or
    // nothing.
    checked.program = ChildSpawner::openCheckedProgram(checked.command.executableRealPath,
                                                       checked.command.executableDevice,
                                                       checked.command.executableInode);
    // A program inside a folder the child may not see, or allow-roots no
    // sandbox can be made safe with, could never start there: refused now,
    // before anyone is asked to approve it.
    if (sandboxDecision() == ProcessSandbox::SandboxDecision::wrap) {
        if (const std::optional<std::string> hidden =
                ProcessSandbox::checkAllowRootsFor(sandboxPaths(), checked.command.executableRealPath)) {
            throw ServiceError::invalidParameter(
                "executable", "The program '" + checked.command.executableRealPath + "' lies in '" + *hidden +
                                  "', which is hidden from sandboxed children, so it cannot run in the sandbox; a "
                                  "copy of it outside the hidden folders (in an allow-root, for example) can.");
        }
    }
    return checked;
}

std::optional<ApprovalTicket> ProcessSupervisor::approveStart(const CheckedStart& checked,
                                                              const std::vector<std::string>& arguments,
                                                              bool usePTY, const std::string& sessionId,
                                                              const std::optional<std::string>& approvalTicketId) {
    const std::string& program = checked.command.executableRealPath;
    const std::string& cwdPath = checked.directory.path.realPath;
    bool granted = false;
    if (permissionLedger_) granted = permissionLedger_->hasActiveCommandGrant(program, arguments, host_.clock->now());
    if (!checked.command.requiresTicket || granted || autoApproveScopedProc_) return std::nullopt;
    const CommanderTicketGate::StringMap ticketArguments = {
        {"argv", CommanderTicketGate::encodeList(arguments)}, {"cwd", cwdPath}, {"pty", usePTY ? "true" : "false"}};
    const CommanderTicketGate::StringMap metadata = {
        {std::string(TicketTarget::kMetadataKey),
         TicketTarget::commandLine(program, arguments) + " (in " + TicketTarget::quoteWord(cwdPath) +
             (usePTY ? ", on a terminal)" : ")")}};
    const auto decision = CommanderTicketGate::evaluateOrCreateTicket(*approvalStore_, "proc_start", program,
                                                                      "Process", ticketArguments, metadata,
                                                                      sessionId, approvalTicketId, *host_.clock);
    if (decision.kind() == CommanderTicketGate::GateDecision::Kind::pendingTicket) return decision.ticket();
    return std::nullopt;
}

std::map<std::string, std::string> ProcessSupervisor::childEnvironment(
    const std::map<std::string, std::string>& extraEnv) const {
    std::map<std::string, std::string> environment =
        EnvScrubber::buildCleanEnvironment(*host_.environment, extraEnv, host_.account);
    if (!extraEnv.contains("TMPDIR") && !scratchDirectory_.empty()) environment["TMPDIR"] = scratchDirectory_;
    return environment;
}

namespace {

// Kills a spawned child's group and collects it: nothing may run
// unsupervised, nor a child its start refused.
void abandonChild(pid_t pid, ProcessFamily::LeaderSet& leaders) {
    (void)::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::unique_lock held = leaders.hold();
    leaders.remove(pid);
}

// Waits (bounded) for a wrapped start's set-up and its check's answer.
StartCheck awaitWrappedStart(ProcessSupervisor::SpawnCommand& command) {
    if (command.reportRead) {
        // The wrapper's set-up drops its credentials, which clears the death
        // signal it got here, and it arms its own only afterwards. Answer once
        // it has: from then on a killed server takes the sandbox with it.
        command.reportWrite.reset();
        waitForReport(command.reportRead.get(), kWrapperReportWait);
    }
    if (!command.checkRead) return {};
    command.checkWrite.reset();
    return readStartCheck(command.checkRead.get(), kWrapperReportWait);
}

// The refusal of a wrapped start whose check did not let the program run,
// once the child is gone (so its output has ended).
[[noreturn]] void refuseWrappedStart(const StartCheck& check, const ChildSpawner::CheckedProgram& checked,
                                     const std::string& program, int outputFd) {
    if (check.result == StartCheck::Result::moved) {
        throw CommanderError::fsOutsideAllowRoot(
            "The working directory was replaced while the process started; the program did not run.");
    }
    // Replaced as the check saw it; or the wrapper gave up before the program
    // started (nothing ran), with its reason.
    if (check.result == StartCheck::Result::replaced || !checked.stillAt(program)) {
        throw ChildSpawner::programReplaced(program);
    }
    throw ServiceError::invalidParameterWithStep("executable", wrapperFailureReason(outputFd));
}

}  // namespace

ProcessSupervisor::Launched ProcessSupervisor::launch(const CheckedStart& checked,
                                                      const std::vector<std::string>& arguments,
                                                      const std::map<std::string, std::string>& environment,
                                                      bool usePTY) {
    const std::string& program = checked.command.executableRealPath;
    struct stat folder {};
    if (::fstat(checked.directory.leaf.get(), &folder) != 0) {
        throwSystemError("fstat", checked.directory.path.realPath, errno);
    }
    const StartPins pins{{folder.st_dev, folder.st_ino}, checked.program.pinned};
    SpawnCommand command =
        resolveSandboxWrappedCommand(program, arguments, checked.directory.path.realPath, &pins);
    ChildSpawner::SpawnOptions options;
    if (command.filter) options.passedFds.push_back(command.filter.get());
    if (command.reportWrite) options.passedFds.push_back(command.reportWrite.get());
    if (command.checkWrite) options.passedFds.push_back(command.checkWrite.get());
    for (int copy = 0; copy < command.programCopies; ++copy) options.passedFds.push_back(checked.program.fd.get());
    const bool wrapped = command.path != program;
    if (!wrapped) options.program = checked.program.pinned;
    // Direct starts too: the guard ends every descendant when the server dies.
    options.guard = true;
    options.privateFolders = std::move(command.privateFolders);
    options.privateMounts = std::move(command.privateMounts);
    if (host_.beforeSpawn) host_.beforeSpawn();
    // Refused here when the path already names another file; what changes
    // from now on is caught by the spawn (or the wrapper's check).
    if (!checked.program.stillAt(program)) throw ChildSpawner::programReplaced(program);
    options.processLimit = (host_.userTaskCount ? host_.userTaskCount() : 0) + maxProcessesPerChild;

    Launched launched;
    ProcessFamily::LeaderSet& leaders = ProcessFamily::LeaderSet::ofThisProcess();
    spawner_.run([&] {
        // Held from before the fork until the pid is a known leader: nobody
        // looking for orphans may take the new child for one.
        const std::unique_lock held = leaders.hold();
        launched.child = ChildSpawner::spawnProcessGroup(command.path, command.arguments,
                                                         checked.directory.leaf.get(), environment, usePTY, options);
        leaders.add(launched.child.pid);
    });
    if (!wrapped) {
        launched.programPid = launched.child.guardedPid;
        return launched;
    }
    StartCheck check;
    try {
        check = awaitWrappedStart(command);
    } catch (...) {
        abandonChild(launched.child.pid, leaders);
        throw;
    }
    switch (check.result) {
        case StartCheck::Result::ok:
            launched.programPid = check.pid;
            break;
        case StartCheck::Result::unknown:
            // No answer in time: the program has not started (and never will
            // where the wrapper failed), and the entry names its guard until then.
            break;
        case StartCheck::Result::moved:
        case StartCheck::Result::replaced:
        case StartCheck::Result::ended:
            abandonChild(launched.child.pid, leaders);
            refuseWrappedStart(check, checked.program, program, launched.child.readFd.get());
    }
    return launched;
}

ProcessCommandResult ProcessSupervisor::startProcess(std::string_view executable,
                                                     const std::vector<std::string>& arguments, std::string_view cwd,
                                                     const std::map<std::string, std::string>& extraEnv, bool usePTY,
                                                     double ttlSeconds, const std::string& sessionId,
                                                     const std::optional<std::string>& approvalTicketId) {
    const CheckedStart checked = checkStart(executable, arguments, cwd);
    if (countRunning() >= maxConcurrent_) throw CommanderError::procLimitExceeded();
    if (std::optional<ApprovalTicket> pending = approveStart(checked, arguments, usePTY, sessionId, approvalTicketId)) {
        return ProcessCommandResult::approvalRequired(std::move(*pending));
    }
    if (countRunning() >= maxConcurrent_) throw CommanderError::procLimitExceeded();
    Launched launched = launch(checked, arguments, childEnvironment(extraEnv), usePTY);

    // The entry keeps the program's real path and the requested arguments,
    // never the wrapper's.
    EntryPtr entry;
    ProcessFamily::LeaderSet& leaders = ProcessFamily::LeaderSet::ofThisProcess();
    try {
        ManagedProcessEntry::Identity identity;
        identity.procSessionId = "proc_" + uuidV4(UuidCase::lower);
        identity.ownerSessionId = sessionId;
        identity.pid = launched.child.pid;
        identity.programPid = launched.programPid;
        identity.executable = checked.command.executableRealPath;
        identity.arguments = arguments;
        identity.cwd = checked.directory.path.realPath;
        identity.isPTY = usePTY;
        const std::lock_guard guard(lock_);
        identity.sequence = ++nextSequence_;
        entry = std::make_shared<ManagedProcessEntry>(std::move(identity), std::move(launched.child.writeFd),
                                                      *scheduler_);
        entry->joinFamily(leaders);
        entries_.emplace(entry->identity().procSessionId, entry);
    } catch (...) {
        abandonChild(launched.child.pid, leaders);
        throw;
    }
    entry->startReader(std::move(launched.child.readFd), stopReaders_.get());
    scheduleWatchdog(entry, clampLifetime(ttlSeconds));
    tidyEnded();
    return ProcessCommandResult::executed(entry->snapshot(0));
}

void ProcessSupervisor::scheduleWatchdog(const EntryPtr& entry, double ttlSeconds) {
    const std::weak_ptr<int> alive = alive_;
    const std::chrono::milliseconds grace = host_.terminationGrace;
    const TimerScheduler::TimerId timer = scheduler_->schedule(ttlSeconds, [alive, entry, grace] {
        if (!alive.lock()) return;
        terminateEntries({entry}, grace);
    });
    entry->installTimer(timer);
}

ProcessSupervisor::EntryPtr ProcessSupervisor::requireOwnedEntry(const std::string& procSessionId,
                                                                 const std::string& sessionId) {
    EntryPtr entry;
    {
        const std::lock_guard guard(lock_);
        const auto it = entries_.find(procSessionId);
        if (it != entries_.end()) entry = it->second;
    }
    if (!entry || entry->identity().ownerSessionId != sessionId) {
        throw ServiceError::invalidParameter("proc_session_id", "Managed process not found in current session.");
    }
    return entry;
}

ProcessCommandResult ProcessSupervisor::writeStdin(const std::string& procSessionId, std::string_view input,
                                                   const std::string& sessionId,
                                                   const std::optional<std::string>& approvalTicketId) {
    if (input.size() > maxStdinWriteBytes) {
        throw CommanderError::resourceCapExceeded("proc_stdin exceeds 64 KiB write limit.");
    }
    const EntryPtr entry = requireOwnedEntry(procSessionId, sessionId);
    if (entry->reapNonBlocking()) {
        throw ServiceError::invalidParameter("proc_session_id", "Process is no longer running.");
    }
    if (!autoApproveScopedProc_) {
        const ManagedProcessEntry::Identity& identity = entry->identity();
        const CommanderTicketGate::StringMap metadata = {
            {std::string(TicketTarget::kMetadataKey),
             "pid " + std::to_string(entry->shownPid()) + " (" + TicketTarget::commandLine(identity.executable,
                                                                                        identity.arguments) +
                 "): " + TicketTarget::count(input.size(), "byte") + " " +
                 TicketTarget::quoteText(input)}};
        const auto decision = CommanderTicketGate::evaluateOrCreateTicket(
            *approvalStore_, "proc_stdin", procSessionId, "Process",
            {{"stdin_sha256", DigestEngine::sha256(base64Encode(input))}}, metadata, sessionId, approvalTicketId,
            *host_.clock);
        if (decision.kind() == CommanderTicketGate::GateDecision::Kind::pendingTicket) {
            return ProcessCommandResult::approvalRequired(decision.ticket());
        }
    }
    entry->writeInput(input, host_.stdinWriteTimeout);
    return ProcessCommandResult::executed(entry->snapshot(0));
}

ManagedProcessSnapshot ProcessSupervisor::getStatus(const std::string& procSessionId, uint64_t cursorOffset,
                                                    const std::string& sessionId) {
    tidyEnded();
    const EntryPtr entry = requireOwnedEntry(procSessionId, sessionId);
    // Complete before the read: the read then holds the child's last byte.
    const bool complete = entry->outputComplete();
    ManagedProcessSnapshot snapshot = entry->snapshot(cursorOffset);
    if (complete && entry->ringBuffer().retainedBytes() > 0) {
        entry->releaseOutput();
        returnFreedMemory();
    }
    return snapshot;
}

std::vector<ManagedProcessSnapshot> ProcessSupervisor::listProcesses(const std::string& sessionId) {
    tidyEnded();
    std::vector<EntryPtr> owned;
    {
        const std::lock_guard guard(lock_);
        for (const auto& [id, entry] : entries_) {
            if (entry->identity().ownerSessionId == sessionId) owned.push_back(entry);
        }
    }
    std::sort(owned.begin(), owned.end(), [](const EntryPtr& a, const EntryPtr& b) {
        return a->identity().sequence < b->identity().sequence;
    });
    std::vector<ManagedProcessSnapshot> out;
    out.reserve(owned.size());
    for (const EntryPtr& entry : owned) out.push_back(entry->snapshot(0, false));
    return out;
}

ManagedProcessSnapshot ProcessSupervisor::killProcess(const std::string& procSessionId,
                                                      const std::string& sessionId) {
    const EntryPtr entry = requireOwnedEntry(procSessionId, sessionId);
    terminateEntries({entry}, host_.terminationGrace);
    return entry->snapshot(0);
}

void ProcessSupervisor::terminateAllForSession(const std::string& sessionId) {
    std::vector<EntryPtr> owned;
    {
        const std::lock_guard guard(lock_);
        for (const auto& [id, entry] : entries_) {
            if (entry->identity().ownerSessionId == sessionId) owned.push_back(entry);
        }
    }
    terminateEntries(owned, host_.terminationGrace);
}

void ProcessSupervisor::terminateEntries(const std::vector<EntryPtr>& entries, std::chrono::milliseconds grace) {
    std::vector<EntryPtr> kept;
    for (const EntryPtr& entry : entries) {
        if (!entry->reapNonBlocking()) kept.push_back(entry);
    }
    if (kept.empty()) return;
    for (const EntryPtr& entry : kept) {
        entry->closeInput();
        (void)entry->signalGroupIfRunning(SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        const auto running = std::find_if(kept.begin(), kept.end(),
                                          [](const EntryPtr& entry) { return !entry->reapNonBlocking(); });
        if (running == kept.end()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        (void)(*running)->waitReaped(std::min<std::chrono::steady_clock::duration>(kTerminationStep, deadline - now));
    }
    for (const EntryPtr& entry : kept) {
        if (entry->reapNonBlocking()) continue;
        (void)entry->signalGroupIfRunning(SIGKILL);
        // Descendants in other groups and sessions; the reap that sees the
        // leader gone ends whatever it left behind.
        entry->killFamily();
        if (!entry->reapNonBlocking()) (void)entry->waitReaped(kKillReapWait);
    }
}

void ProcessSupervisor::killAllNow() {
    const std::vector<EntryPtr> entries = allEntries();
    for (const EntryPtr& entry : entries) {
        (void)entry->signalGroupIfRunning(SIGKILL);
        entry->killFamily();
    }
    endAdoptedProcesses(entries);
    if (!scratchDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratchDirectory_, ignored);
    }
}

}  // namespace kestrane
