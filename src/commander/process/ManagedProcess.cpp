#include "commander/process/ManagedProcess.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>

#include "commander/process/ProcFiles.h"
#include "core/ServiceError.h"
#include "support/ProcessFacts.h"
#include "support/Text.h"

namespace kestrane {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReaderChunk = 16384;
constexpr auto kDrainWait = std::chrono::milliseconds(100);
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
// Without a pidfd (an old kernel) the reader looks for the leader's exit this often.
constexpr int kExitPollMilliseconds = 50;

// A descriptor that becomes readable when the process exits; -1 when the
// kernel has none. Through syscall: Debian 12's header declares the wrapper
// without C linkage.
int openPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool setCloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int32_t decodeStatus(int status) {
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

[[noreturn]] void spawnFailure(std::string parameter, std::string reason) {
    throw ServiceError::invalidParameter(std::move(parameter), std::move(reason));
}

// The first bytes a program's kind is read from (as many as a shell looks at).
constexpr size_t kKindSample = 80;

// What the first bytes of a program file say about how to start it: "#!" a
// script; an ELF header, or a NUL in the first line, a binary (a format the
// kernel may know through binfmt_misc); any other text a shell script
// without "#!", which the kernel refuses (an empty file is one).
ChildSpawner::ProgramKind kindOf(std::string_view sample) {
    if (sample.starts_with("#!")) return ChildSpawner::ProgramKind::script;
    if (sample.starts_with("\x7f" "ELF")) return ChildSpawner::ProgramKind::binary;
    const std::string_view firstLine = sample.substr(0, sample.find('\n'));
    return firstLine.find('\0') != std::string_view::npos ? ChildSpawner::ProgramKind::binary
                                                            : ChildSpawner::ProgramKind::shellText;
}

}  // namespace

std::string ChildSpawner::programReplacedReason(const std::string& path) {
    return "The program '" + path + "' was replaced or moved after it was checked; it did not run. Next: look at "
           "what is at that path now, and start it again if it is the program you mean.";
}

ServiceError ChildSpawner::programReplaced(const std::string& path) {
    return ServiceError::invalidParameterWithStep("executable", programReplacedReason(path));
}

bool ChildSpawner::CheckedProgram::stillAt(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == pinned.device && st.st_ino == pinned.inode;
}

ChildSpawner::CheckedProgram ChildSpawner::openCheckedProgram(const std::string& path, dev_t device,
                                                             ino_t inode) {
    // A path descriptor: opening one never waits (a FIFO without a writer)
    // and never acts on a device. No link may be on the way: the checked
    // path is a real path, so one there now means the path was changed.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    UniqueFd held(fd);
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device ||
        st.st_ino != inode) {
        throw programReplaced(path);
    }
    // The same regular file opened again through its descriptor, for reading:
    // never blocking (a lease holder makes it fail instead of wait), and kept
    // as the path descriptor where it may only be executed.
    char self[ProcFiles::kPathRoom];
    ProcFiles::numberedPath("/proc/self/fd/", static_cast<unsigned>(held.get()), "", self);
    UniqueFd readable(::open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    CheckedProgram program;
    program.pinned = {-1, ProgramKind::binary, st.st_dev, st.st_ino};
    if (readable) {
        char sample[kKindSample];
        // A read that fails tells nothing: the kernel decides, as for a
        // file that cannot be opened for reading. Only an empty file is text.
        const ssize_t n = ::pread(readable.get(), sample, sizeof sample, 0);
        if (n >= 0) program.pinned.kind = kindOf(std::string_view(sample, static_cast<size_t>(n)));
        program.fd = std::move(readable);
    } else {
        program.fd = std::move(held);
    }
    program.pinned.fd = program.fd.get();
    return program;
}

namespace {

[[noreturn]] void spawnCodeFailure(int code) {
    spawnFailure("executable", "posix_spawn failed with code " + std::to_string(code) + ".");
}

// A descriptor number above every one the child sets up (0 to 3), so the
// set-up never overwrites it.
constexpr int kHighDescriptor = 64;

// Everything the child needs between fork and exec, prepared in the parent:
// after fork in a threaded process only async-signal-safe calls are allowed.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    pid_t parent = -1;
    const char* terminal = nullptr;  // the pseudo-terminal slave to open, or null
    int input = -1;                  // pipe mode: the ends to put on 0, 1 and 2
    int output = -1;
    int cwdFd = -1;
    const int* passedFds = nullptr;  // high copies, to land on 3, 4, ...
    size_t passedCount = 0;
    int errorFd = -1;  // close-on-exec; gets errno when the exec fails
    bool limitProcesses = false;
    rlimit processLimit{};
    bool guard = false;
    // Private mounts (SpawnOptions), as C texts; `folderFds` is the child's
    // own scratch space for the folders it opens again.
    struct Folder {
        const char* path;
        dev_t device;
        ino_t inode;
    };
    struct Mount {
        ChildSpawner::PrivateMount::Kind kind;
        const char* path;
        size_t folder;
        const char* name;
        const char* tmpfsData;  // tmpfs: "mode=0NNN"
        mode_t mode;
    };
    const Folder* folders = nullptr;
    size_t folderCount = 0;
    int* folderFds = nullptr;
    const Mount* mounts = nullptr;
    size_t mountCount = 0;
    const char* uidMap = nullptr;  // "<uid> <uid> 1"
    const char* gidMap = nullptr;
    // The program file opened when its start was checked (high, close-on-exec),
    // or -1, and how to start it (ChildSpawner::ProgramKind).
    int programFd = -1;
    ChildSpawner::ProgramKind programKind = ChildSpawner::ProgramKind::binary;
    dev_t programDevice = 0;
    ino_t programInode = 0;
    // shellText: the text shell, the program's path, then its arguments.
    char* const* shellArgv = nullptr;
};

// What the child reports on the spawn's report pipe, as two ints each.
enum ChildReport : int {
    kExecFailed = 0,        // value: errno
    kProgramStarted = 1,    // value: the guarded program's pid
    kProgramReplaced = 2,   // the program file is no longer the one checked
};


void report(const ChildPlan& plan, ChildReport kind, int value) {
    const int message[2] = {kind, value};
    ssize_t ignored = ::write(plan.errorFd, message, sizeof message);
    (void)ignored;
}

// Reports errno and ends the child.
[[noreturn]] void childFail(const ChildPlan& plan, int error) {
    report(plan, kExecFailed, error);
    ::_exit(127);
}

// Whether the program's path still names the file its start checked.
bool programStillAtItsPath(const ChildPlan& plan) {
    const int fd = ::open(plan.path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && st.st_dev == plan.programDevice && st.st_ino == plan.programInode;
    ::close(fd);
    return same;
}

// Executes the program as its kind says: a binary through the descriptor
// opened when it was checked; a script (whose interpreter opens it by its
// path, which must stay its $0) by its path, and shell text by the text
// shell with its path, once that path still names the checked file.
[[noreturn]] void execProgram(const ChildPlan& plan) {
    if (plan.programFd < 0) {
        ::execve(plan.path, plan.argv, plan.envp);
        childFail(plan, errno);
    }
    if (plan.programKind == ChildSpawner::ProgramKind::binary) {
        (void)::syscall(SYS_execveat, plan.programFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
        childFail(plan, errno);
    }
    if (!programStillAtItsPath(plan)) {
        report(plan, kProgramReplaced, 0);
        ::_exit(127);
    }
    if (plan.programKind == ChildSpawner::ProgramKind::shellText) {
        ::execve(ChildSpawner::kTextShell, plan.shellArgv, plan.envp);
    } else {
        ::execve(plan.path, plan.argv, plan.envp);
    }
    childFail(plan, errno);
}

// Writes `text` to `path` (a /proc/self file); false on any failure.
bool writeProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t length = 0;
    while (text[length] != '\0') ++length;
    const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return written;
}

void makePrivateMounts(const ChildPlan& plan);

// Termination signals a guard leaves to the program it watches over.
constexpr int kGuardIgnores[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// The guard's own death signal: blocked and waited for, with SIGCHLD.
constexpr int kGuardDeathSignal = SIGUSR2;

// Ends the guard as the program ended: with its exit status, or by its signal.
[[noreturn]] void endAs(int status) {
    if (WIFSIGNALED(status)) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        (void)::sigaction(WTERMSIG(status), &defaults, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, WTERMSIG(status));
        (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        (void)::kill(::getpid(), WTERMSIG(status));
        ::_exit(128 + WTERMSIG(status));
    }
    ::_exit(WEXITSTATUS(status));
}

// The guard: stays in the child's place (its pid, group and session) while
// the program runs below it, and passes the program's end on as its own. It
// is a subreaper, so every process the program starts, in whatever group or
// session, stays below it; when the program ends, and when the server dies
// (even killed with SIGKILL), it ends all of them
// (ProcessFamily::endDescendantsOfThisProcess). A wrapper that changes its
// credentials loses the death signal its parent gave it; the guard never does.
[[noreturn]] void runGuard(const ChildPlan& plan) {
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, kGuardDeathSignal);
    (void)::sigprocmask(SIG_BLOCK, &watched, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, kGuardDeathSignal, 0, 0, 0) != 0) childFail(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    for (const int signal : kGuardIgnores) (void)::sigaction(signal, &ignored, nullptr);
    // vfork: the guard is a copy of the whole server, and a copy of its page
    // tables for a child that only sets itself up and executes is most of what
    // a start costs. The guard waits until the program has executed (or
    // failed); the child never returns from here and keeps to system calls.
    const pid_t program = ::vfork();
    if (program < 0) childFail(plan, errno);
    if (program == 0) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (const int signal : kGuardIgnores) (void)::sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (plan.mountCount > 0) makePrivateMounts(plan);
        execProgram(plan);
    }
    report(plan, kProgramStarted, static_cast<int>(program));
    // The program's copies of the descriptors are its own: the guard holds
    // none, so the output ends with the program and the spawn's report pipe
    // ends with the program's exec.
    (void)::syscall(SYS_close_range, 0, ~0U, 0);
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&watched, &info) < 0) continue;
        if (info.si_signo == kGuardDeathSignal) {
            ProcessFamily::endDescendantsOfThisProcess();
            ::_exit(137);
        }
        int status = 0;
        long reaped = 0;
        while ((reaped = ::syscall(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr)) > 0) {
            if (reaped != program) continue;  // an orphan it adopted
            ProcessFamily::endDescendantsOfThisProcess();
            endAs(status);
        }
    }
}

// The private mounts, in a new user and mount namespace. Async-signal-safe
// calls only; every failure ends the child through childFail.
void makePrivateMounts(const ChildPlan& plan) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) childFail(plan, errno);
    // Refusing setgroups is what lets a user without privileges write the
    // group map; for root it changes nothing that matters here.
    (void)writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", plan.uidMap) || !writeProcFile("/proc/self/gid_map", plan.gidMap)) {
        childFail(plan, EPERM);
    }
    // Mounts are sources only when they belong to this namespace: every
    // folder is opened again here, before any mount hides one.
    for (size_t i = 0; i < plan.folderCount; ++i) {
        const int fd = ::open(plan.folders[i].path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) childFail(plan, fd < 0 ? errno : ESTALE);
        if (st.st_dev != plan.folders[i].device || st.st_ino != plan.folders[i].inode) childFail(plan, ESTALE);
        plan.folderFds[i] = fd;
    }
    char source[ProcFiles::kPathRoom];
    char text[PATH_MAX];
    for (size_t i = 0; i < plan.mountCount; ++i) {
        const ChildPlan::Mount& step = plan.mounts[i];
        switch (step.kind) {
            case ChildSpawner::PrivateMount::Kind::tmpfs:
                if (::mkdir(step.path, step.mode) != 0 && errno != EEXIST) childFail(plan, errno);
                if (::mount("tmpfs", step.path, "tmpfs", MS_NOSUID | MS_NODEV, step.tmpfsData) != 0) {
                    childFail(plan, errno);
                }
                break;
            case ChildSpawner::PrivateMount::Kind::bind: {
                const int folder = plan.folderFds[step.folder];
                const int fd = ::openat(folder, step.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) break;  // gone since the planning
                struct stat st {};
                if (::fstat(fd, &st) != 0) childFail(plan, errno);
                if (S_ISLNK(st.st_mode)) {
                    const ssize_t n = ::readlinkat(folder, step.name, text, sizeof text - 1);
                    ::close(fd);
                    if (n < 0) break;
                    text[n] = '\0';
                    if (::symlink(text, step.path) != 0) childFail(plan, errno);
                    break;
                }
                if (S_ISDIR(st.st_mode)) {
                    if (::mkdir(step.path, 0700) != 0) childFail(plan, errno);
                } else {
                    const int point = ::open(step.path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                    if (point < 0) childFail(plan, errno);
                    ::close(point);
                }
                ProcFiles::numberedPath("/proc/self/fd/", static_cast<unsigned>(fd), "", source);
                if (::mount(source, step.path, nullptr, MS_BIND | MS_REC, nullptr) != 0) childFail(plan, errno);
                ::close(fd);
                break;
            }
            case ChildSpawner::PrivateMount::Kind::link:
                if (::symlink(step.name, step.path) != 0) childFail(plan, errno);
                break;
            case ChildSpawner::PrivateMount::Kind::readOnly:
                if (::mount("tmpfs", step.path, "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                            step.tmpfsData) != 0) {
                    childFail(plan, errno);
                }
                break;
        }
    }
    for (size_t i = 0; i < plan.folderCount; ++i) ::close(plan.folderFds[i]);
}

// Closes every descriptor from `first` on but `keepLow` and `keepHigh`
// (either may be -1; keepLow < keepHigh when both are given).
void closeAbove(int first, int keepLow, int keepHigh) {
    for (const int keep : {keepLow, keepHigh}) {
        if (keep < first) continue;
        if (first < keep) (void)::syscall(SYS_close_range, first, keep - 1, 0);
        first = keep + 1;
    }
    (void)::syscall(SYS_close_range, first, ~0U, 0);
}

// The child side of a spawn. Async-signal-safe calls only.
[[noreturn]] void runChild(const ChildPlan& plan) {
    // Killed with the thread that forked it; a server already gone by now
    // (the parent is no longer the one that forked) means nothing may start.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) childFail(plan, errno);
    // Orphans of the child's own children stay in its tree while it lives.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (plan.terminal != nullptr) {
        // The leader of a new session opening a terminal makes it the
        // controlling terminal.
        const int fd = ::open(plan.terminal, O_RDWR);
        if (fd < 0) childFail(plan, errno);
        if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) childFail(plan, errno);
    } else if (::dup2(plan.input, 0) < 0 || ::dup2(plan.output, 1) < 0 || ::dup2(plan.output, 2) < 0) {
        childFail(plan, errno);
    }
    if (::fchdir(plan.cwdFd) != 0) childFail(plan, errno);
    for (size_t i = 0; i < plan.passedCount; ++i) {
        if (::dup2(plan.passedFds[i], static_cast<int>(3 + i)) < 0) childFail(plan, errno);
    }
    closeAbove(static_cast<int>(3 + plan.passedCount), std::min(plan.errorFd, plan.programFd),
               std::max(plan.errorFd, plan.programFd));
    if (plan.limitProcesses && ::setrlimit(RLIMIT_NPROC, &plan.processLimit) != 0) childFail(plan, errno);
    if (plan.guard) runGuard(plan);
    execProgram(plan);
}

// What one spawn owns until the fork is done: the parent's ends, the child's
// ends, and the texts and copies its ChildPlan points into.
struct SpawnParts {
    SpawnedChild child;
    UniqueFd childEnd;  // the pipe ends (or the terminal slave) the child uses
    UniqueFd childEnd2;
    std::string slaveName;
    UniqueFd reportRead;
    UniqueFd reportWrite;
    std::vector<UniqueFd> passed;
    std::vector<int> passedNumbers;
    std::vector<std::string> environmentEntries;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<char*> shellArgv;
    UniqueFd program;
    std::vector<ChildPlan::Folder> folders;
    std::vector<int> folderFds;
    std::vector<std::string> tmpfsData;
    std::vector<ChildPlan::Mount> mounts;
    std::string uidMap;
    std::string gidMap;
};

// The child's input and output: a 40x120 pseudo-terminal, or an input pipe
// and an output pipe that standard error shares. The parent's input end
// never blocks (the write loop waits with poll).
void openChannels(bool usePTY, SpawnParts& parts, ChildPlan& plan) {
    if (usePTY) {
        int master = -1;
        int slave = -1;
        struct winsize size {};
        size.ws_row = ChildSpawner::kPtyRows;
        size.ws_col = ChildSpawner::kPtyColumns;
        char name[PATH_MAX] = {};
        if (::openpty(&master, &slave, name, nullptr, &size) != 0) spawnFailure("pty", "Failed allocating PTY pair.");
        parts.child.readFd.reset(master);
        // The child opens the slave by name; this end only keeps the pair open
        // until then.
        parts.childEnd.reset(slave);
        parts.slaveName = name;
        setCloexec(master);
        setCloexec(slave);
        const int duplicate = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) spawnFailure("pty", "Failed duplicating PTY master descriptor.");
        parts.child.writeFd.reset(duplicate);
        plan.terminal = parts.slaveName.c_str();
    } else {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) spawnFailure("executable", "Failed creating stdin pipe.");
        parts.childEnd.reset(input[0]);
        parts.child.writeFd.reset(input[1]);
        if (::pipe2(output, O_CLOEXEC) != 0) spawnFailure("executable", "Failed creating stdout pipe.");
        parts.child.readFd.reset(output[0]);
        parts.childEnd2.reset(output[1]);
        plan.input = parts.childEnd.get();
        plan.output = parts.childEnd2.get();
    }
    setNonBlocking(parts.child.writeFd.get());
}

// The pipe the child reports on (ChildReport), its write end above the
// descriptors the child sets up; and high copies of the descriptors to pass:
// 3 and up may be the working directory or pipe ends, and the child changes
// directory before it puts the copies there.
void openReportAndPassed(const std::vector<int>& passedFds, SpawnParts& parts, ChildPlan& plan) {
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) spawnCodeFailure(errno);
    parts.reportRead.reset(reportPipe[0]);
    parts.reportWrite.reset(::fcntl(reportPipe[1], F_DUPFD_CLOEXEC, kHighDescriptor));
    ::close(reportPipe[1]);
    if (!parts.reportWrite) spawnCodeFailure(errno);
    plan.errorFd = parts.reportWrite.get();
    for (const int fd : passedFds) {
        parts.passed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, kHighDescriptor));
        if (!parts.passed.back()) spawnCodeFailure(errno);
        parts.passedNumbers.push_back(parts.passed.back().get());
    }
    plan.passedFds = parts.passedNumbers.data();
    plan.passedCount = parts.passedNumbers.size();
}

// The argument and environment vectors, null-terminated, pointing into
// `executablePath`, `arguments` and the parts; for shell text also the text
// shell's vector.
void buildVectors(const std::string& executablePath, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment, SpawnParts& parts, ChildPlan& plan) {
    parts.argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const std::string& argument : arguments) parts.argv.push_back(const_cast<char*>(argument.c_str()));
    parts.argv.push_back(nullptr);
    parts.environmentEntries.reserve(environment.size());
    for (const auto& [key, value] : environment) parts.environmentEntries.push_back(key + "=" + value);
    for (std::string& entry : parts.environmentEntries) parts.envp.push_back(entry.data());
    parts.envp.push_back(nullptr);
    parts.shellArgv.push_back(const_cast<char*>(ChildSpawner::kTextShell));
    parts.shellArgv.insert(parts.shellArgv.end(), parts.argv.begin(), parts.argv.end());
    plan.path = executablePath.c_str();
    plan.argv = parts.argv.data();
    plan.envp = parts.envp.data();
    plan.shellArgv = parts.shellArgv.data();
}

// A high copy of the checked program's descriptor for the child.
void planProgram(const std::optional<ChildSpawner::PinnedProgram>& program, SpawnParts& parts, ChildPlan& plan) {
    if (!program) return;
    parts.program.reset(::fcntl(program->fd, F_DUPFD_CLOEXEC, kHighDescriptor));
    if (!parts.program) spawnCodeFailure(errno);
    plan.programFd = parts.program.get();
    plan.programKind = program->kind;
    plan.programDevice = program->device;
    plan.programInode = program->inode;
}

// The private mounts as C texts, and the one-user maps of their namespace.
void planPrivateMounts(const ChildSpawner::SpawnOptions& options, SpawnParts& parts, ChildPlan& plan) {
    for (const ChildSpawner::PrivateFolder& folder : options.privateFolders) {
        parts.folders.push_back({folder.path.c_str(), folder.device, folder.inode});
    }
    parts.folderFds.assign(parts.folders.size(), -1);
    parts.tmpfsData.reserve(options.privateMounts.size());
    for (const ChildSpawner::PrivateMount& mount : options.privateMounts) {
        char data[32];
        std::snprintf(data, sizeof data, "mode=0%o", static_cast<unsigned>(mount.mode & 07777));
        parts.tmpfsData.emplace_back(data);
        parts.mounts.push_back({mount.kind, mount.path.c_str(), mount.view, mount.name.c_str(),
                                parts.tmpfsData.back().c_str(), mount.mode});
    }
    parts.uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
    parts.gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
    plan.folders = parts.folders.data();
    plan.folderCount = parts.folders.size();
    plan.folderFds = parts.folderFds.data();
    plan.mounts = parts.mounts.data();
    plan.mountCount = parts.mounts.size();
    plan.uidMap = parts.uidMap.c_str();
    plan.gidMap = parts.gidMap.c_str();
}

// RLIMIT_NPROC for the child, never above the current hard limit (a hard
// limit can only be lowered).
void planProcessLimit(const std::optional<uint64_t>& limit, ChildPlan& plan) {
    if (!limit) return;
    plan.limitProcesses = true;
    plan.processLimit.rlim_cur = static_cast<rlim_t>(*limit);
    plan.processLimit.rlim_max = static_cast<rlim_t>(*limit);
    rlimit current{};
    if (::getrlimit(RLIMIT_NPROC, &current) == 0 && current.rlim_max != RLIM_INFINITY &&
        current.rlim_max < plan.processLimit.rlim_max) {
        plan.processLimit.rlim_max = current.rlim_max;
        plan.processLimit.rlim_cur = std::min(plan.processLimit.rlim_cur, current.rlim_max);
    }
}

// Reads the child's reports to the end (the exec happened: the pipe closes
// with it). A failure is the child's errno, or the program file that changed
// since its check; the child is then collected here and the error thrown.
// Returns the guarded program's pid, or -1.
pid_t collectReports(int reportRead, pid_t pid, const std::string& executablePath) {
    std::optional<int> failure;
    bool replaced = false;
    pid_t guarded = -1;
    for (;;) {
        int message[2] = {0, 0};
        ssize_t got = 0;
        do {
            got = ::read(reportRead, message, sizeof message);
        } while (got < 0 && errno == EINTR);
        if (got == 0) break;
        if (got != static_cast<ssize_t>(sizeof message)) {
            failure = ECHILD;
            break;
        }
        if (message[0] == kProgramStarted) {
            guarded = message[1];
        } else if (message[0] == kProgramReplaced) {
            replaced = true;
        } else if (!failure) {
            failure = message[1];
        }
    }
    if (failure || replaced) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (replaced) throw ChildSpawner::programReplaced(executablePath);
        spawnCodeFailure(*failure);
    }
    return guarded;
}

}  // namespace

ChildSpawner::SpawnThread::SpawnThread() : thread_([this] { loop(); }) {}

ChildSpawner::SpawnThread::~SpawnThread() {
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ChildSpawner::SpawnThread::run(const std::function<void()>& job) {
    std::exception_ptr failure;
    bool done = false;
    std::unique_lock guard(lock_);
    jobs_.push_back(Job{[&] {
                            try {
                                job();
                            } catch (...) {
                                failure = std::current_exception();
                            }
                        },
                        &done});
    changed_.notify_all();
    changed_.wait(guard, [&] { return done; });
    guard.unlock();
    if (failure) std::rethrow_exception(failure);
}

void ChildSpawner::SpawnThread::loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job.work();
        guard.lock();
        *job.done = true;  // under the lock, where the waiter reads it
        changed_.notify_all();
    }
}

SpawnedChild ChildSpawner::spawnProcessGroup(const std::string& executablePath,
                                             const std::vector<std::string>& arguments, int cwdFd,
                                             const std::map<std::string, std::string>& environment, bool usePTY,
                                             const SpawnOptions& options) {
    ChildPlan plan;
    SpawnParts parts;
    openChannels(usePTY, parts, plan);
    openReportAndPassed(options.passedFds, parts, plan);
    buildVectors(executablePath, arguments, environment, parts, plan);
    planProgram(options.program, parts, plan);
    planPrivateMounts(options, parts, plan);
    planProcessLimit(options.processLimit, plan);
    plan.parent = ::getpid();
    plan.cwdFd = cwdFd;
    plan.guard = options.guard;

    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    const int forkError = errno;
    // The child's copies are its own from here on.
    parts.childEnd.reset();
    parts.childEnd2.reset();
    parts.reportWrite.reset();
    parts.passed.clear();
    parts.program.reset();
    if (pid < 0) spawnCodeFailure(forkError);
    parts.child.guardedPid = collectReports(parts.reportRead.get(), pid, executablePath);
    parts.child.pid = pid;
    return std::move(parts.child);
}

ManagedProcessEntry::ManagedProcessEntry(Identity identity, UniqueFd writeFd, TimerScheduler& scheduler,
                                         int64_t bufferCapacity)
    : identity_(std::move(identity)),
      scheduler_(scheduler),
      ringBuffer_(bufferCapacity),
      writeFd_(std::move(writeFd)) {}

ManagedProcessEntry::~ManagedProcessEntry() {
    joinReader(true);
}

void ManagedProcessEntry::startReader(UniqueFd readFd, int stopFd) {
    UniqueFd pidFd(openPidFd(identity_.pid));
    const std::lock_guard guard(readerLock_);
    reader_ = std::thread([this, read = std::move(readFd), pid = std::move(pidFd), stopFd]() mutable {
        readerLoop(std::move(read), std::move(pid), stopFd);
    });
}

void ManagedProcessEntry::joinReader(bool wait) {
    const std::lock_guard guard(readerLock_);
    if (!reader_.joinable()) return;
    if (!wait && !readerDone_.load()) return;
    reader_.join();
}

void ManagedProcessEntry::readerLoop(UniqueFd readFd, UniqueFd pidFd, int stopFd) {
    std::string buffer(kReaderChunk, '\0');
    bool outputOpen = true;
    bool leaderExited = false;
    SteadyClock::time_point drainDeadline;
    while (outputOpen || !leaderExited) {
        pollfd fds[3];
        nfds_t count = 0;
        int outputIndex = -1;
        int pidIndex = -1;
        if (outputOpen) {
            outputIndex = static_cast<int>(count);
            fds[count++] = {readFd.get(), POLLIN, 0};
        }
        if (!leaderExited && pidFd) {
            pidIndex = static_cast<int>(count);
            fds[count++] = {pidFd.get(), POLLIN, 0};
        }
        const int stopIndex = static_cast<int>(count);
        fds[count++] = {stopFd, POLLIN, 0};
        int timeout = -1;
        if (leaderExited) {
            timeout = millisecondsUntil(drainDeadline);
        } else if (!pidFd) {
            timeout = kExitPollMilliseconds;
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[stopIndex].revents != 0) break;
        if (outputIndex >= 0 && fds[outputIndex].revents != 0) {
            const ssize_t n = ::read(readFd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                ringBuffer_.append(std::string_view(buffer.data(), static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                outputOpen = false;  // end of output; a terminal master reports EIO
            }
        }
        const bool exitSeen = pidIndex >= 0 ? fds[pidIndex].revents != 0 : (!leaderExited && !pidFd);
        if (!leaderExited && exitSeen) {
            if (reapNonBlocking()) {
                leaderExited = true;
                drainDeadline = SteadyClock::now() + kDrainAfterExit;
            }
        }
        if (leaderExited && ready == 0) break;  // the output outlived the group
    }
    readFd.reset();
    (void)reapNonBlocking();
    // Nothing is appended from here on: an ended child keeps no spare room.
    ringBuffer_.shrinkToFit();
    finishDrain();
    readerDone_.store(true);
}

bool ManagedProcessEntry::reapNonBlocking() {
    bool reapedNow = false;
    bool result = false;
    std::optional<TimerScheduler::TimerId> timer;
    {
        const std::lock_guard guard(stateLock_);
        if (!reaped_) {
            siginfo_t info{};
            int probe = -1;
            do {
                probe = ::waitid(P_PID, static_cast<id_t>(identity_.pid), &info, WEXITED | WNOHANG | WNOWAIT);
            } while (probe < 0 && errno == EINTR);
            if (probe == 0 && info.si_pid == identity_.pid) {
                // The leader is a zombie and still holds the group id: end the
                // rest of its group before collecting it.
                (void)::kill(-identity_.pid, SIGKILL);
                int status = 0;
                pid_t collected = -1;
                do {
                    collected = ::waitpid(identity_.pid, &status, WNOHANG);
                } while (collected < 0 && errno == EINTR);
                if (collected == identity_.pid) {
                    exitCodeValue_ = decodeStatus(status);
                    reaped_ = true;
                } else if (collected < 0 && errno == ECHILD) {
                    if (!exitCodeValue_) exitCodeValue_ = -1;
                    reaped_ = true;
                }
            } else if (probe < 0 && errno == ECHILD) {
                if (!exitCodeValue_) exitCodeValue_ = -1;
                reaped_ = true;
            }
            if (reaped_) {
                reapedNow = true;
                timer = ttlTimer_;
                ttlTimer_.reset();
                reapedChanged_.notify_all();
            }
        }
        result = reaped_;
    }
    if (timer) scheduler_.cancel(*timer);
    if (reapedNow) {
        closeInput();
        if (leaders_) {
            {
                const std::unique_lock held = leaders_->hold();
                leaders_->remove(identity_.pid);
            }
            (void)ProcessFamily::killFamily(0, ProcessFamily::Orphans::ofThisServer(startTime_, leaders_));
        }
    }
    return result;
}

void ManagedProcessEntry::joinFamily(ProcessFamily::LeaderSet& leaders) {
    startTime_ = Proc::startTimeOf(identity_.pid);
    leaders_ = &leaders;
}

void ManagedProcessEntry::killFamily() {
    {
        // Only while unreaped does the pid still name the leader.
        const std::lock_guard guard(stateLock_);
        if (reaped_ || startTime_ == 0) return;
    }
    (void)ProcessFamily::killFamily(identity_.pid,
                                    ProcessFamily::Orphans::ofThisServer(startTime_, leaders_));
}

bool ManagedProcessEntry::waitReaped(std::chrono::steady_clock::duration timeout) {
    std::unique_lock guard(stateLock_);
    return reapedChanged_.wait_for(guard, timeout, [this] { return reaped_; });
}

bool ManagedProcessEntry::signalGroupIfRunning(int signal) {
    const std::lock_guard guard(stateLock_);
    if (reaped_) return false;
    return ::kill(-identity_.pid, signal) == 0;
}

void ManagedProcessEntry::closeInput() {
    const std::lock_guard guard(writeLock_);
    writeFd_.reset();
}

void ManagedProcessEntry::writeInput(std::string_view bytes, std::chrono::steady_clock::duration timeout) {
    if (bytes.empty()) return;
    const std::lock_guard guard(writeLock_);
    if (!writeFd_) throw ServiceError::invalidParameter("proc_session_id", "Process stdin is closed.");

    // A reader that went away must fail the write, not end the server: keep
    // SIGPIPE blocked on this thread and take back the one a failed write
    // leaves pending.
    sigset_t pipeSignal;
    sigset_t previousMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
    bool failed = false;
    bool brokenPipe = false;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::write(writeFd_.get(), bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = millisecondsUntil(deadline);
            if (wait == 0) {
                failed = true;
                break;
            }
            pollfd fd{writeFd_.get(), POLLOUT, 0};
            const int ready = ::poll(&fd, 1, wait);
            if (ready < 0 && errno != EINTR) {
                failed = true;
                break;
            }
            continue;
        }
        brokenPipe = n < 0 && errno == EPIPE;
        failed = true;
        break;
    }
    if (brokenPipe && !wasPending) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (failed) throw ServiceError::invalidParameter("input", "Stdin write failed.");
}

void ManagedProcessEntry::finishDrain() {
    {
        const std::lock_guard guard(drainLock_);
        drained_ = true;
    }
    drainChanged_.notify_all();
}

bool ManagedProcessEntry::waitDrained(std::chrono::steady_clock::duration timeout) {
    std::unique_lock guard(drainLock_);
    return drainChanged_.wait_for(guard, timeout, [this] { return drained_; });
}

bool ManagedProcessEntry::outputComplete() {
    const std::lock_guard guard(drainLock_);
    return drained_;
}

bool ManagedProcessEntry::isReaped() {
    const std::lock_guard guard(stateLock_);
    return reaped_;
}

ManagedProcessSnapshot ManagedProcessEntry::snapshot(uint64_t cursorOffset, bool withOutput) {
    if (reapNonBlocking() && withOutput) (void)waitDrained(kDrainWait);
    const PTYReadSlice slice = withOutput ? ringBuffer_.read(cursorOffset) : ringBuffer_.counters();
    ManagedProcessSnapshot out;
    {
        const std::lock_guard guard(stateLock_);
        out.isRunning = !reaped_;
        out.exitCode = exitCodeValue_;
    }
    out.procSessionId = identity_.procSessionId;
    out.ownerSessionId = identity_.ownerSessionId;
    out.pid = shownPid();
    out.pgid = identity_.pid;
    out.executable = identity_.executable;
    out.arguments = identity_.arguments;
    out.cwd = identity_.cwd;
    out.isPTY = identity_.isPTY;
    out.outputText = Text::sanitizeUtf8(slice.data);
    out.nextOffset = slice.nextOffset;
    out.droppedBytes = slice.droppedBytes;
    return out;
}

void ManagedProcessEntry::installTimer(TimerScheduler::TimerId timer) {
    {
        const std::lock_guard guard(stateLock_);
        if (!reaped_) {
            ttlTimer_ = timer;
            return;
        }
    }
    scheduler_.cancel(timer);
}

}  // namespace kestrane
