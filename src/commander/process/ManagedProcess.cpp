#include "commander/process/ManagedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/ServiceError.h"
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

// The file actions and attributes of one spawn, destroyed on every path.
struct SpawnObjects {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool haveActions = false;
    bool haveAttributes = false;
    ~SpawnObjects() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes) posix_spawnattr_destroy(&attributes);
    }
};

[[noreturn]] void spawnFailure(std::string parameter, std::string reason) {
    throw ServiceError::invalidParameter(std::move(parameter), std::move(reason));
}

}  // namespace

SpawnedChild ChildSpawner::spawnProcessGroup(const std::string& executablePath,
                                             const std::vector<std::string>& arguments, int cwdFd,
                                             const std::map<std::string, std::string>& environment, bool usePTY,
                                             int passedFd) {
    SpawnObjects objects;
    if (posix_spawn_file_actions_init(&objects.actions) != 0) spawnFailure("executable", "posix_spawn failed with code " + std::to_string(errno) + ".");
    objects.haveActions = true;
    if (posix_spawnattr_init(&objects.attributes) != 0) spawnFailure("executable", "posix_spawn failed with code " + std::to_string(errno) + ".");
    objects.haveAttributes = true;

    // A new session makes the child lead its own group (pgid == pid) and cuts
    // it off from the server's controlling terminal. Every signal goes back to
    // its default (the server ignores SIGPIPE) and the mask is emptied (the
    // server blocks its termination signals for its signal thread).
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&objects.attributes, &all);
    posix_spawnattr_setsigmask(&objects.attributes, &none);
    posix_spawnattr_setflags(&objects.attributes,
                             static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    SpawnedChild child;
    UniqueFd childEnd;     // the pipe ends or terminal slave the child uses
    UniqueFd childEnd2;
    std::string slaveName;
    if (usePTY) {
        int master = -1;
        int slave = -1;
        struct winsize size {};
        size.ws_row = kPtyRows;
        size.ws_col = kPtyColumns;
        char name[PATH_MAX] = {};
        if (::openpty(&master, &slave, name, nullptr, &size) != 0) spawnFailure("pty", "Failed allocating PTY pair.");
        child.readFd.reset(master);
        childEnd.reset(slave);
        slaveName = name;
        setCloexec(master);
        setCloexec(slave);
        const int duplicate = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) spawnFailure("pty", "Failed duplicating PTY master descriptor.");
        child.writeFd.reset(duplicate);
        // The child opens its terminal by name: as the leader of a new session
        // it then becomes the controlling terminal.
        posix_spawn_file_actions_addopen(&objects.actions, 0, slaveName.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&objects.actions, 0, 1);
        posix_spawn_file_actions_adddup2(&objects.actions, 0, 2);
    } else {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) spawnFailure("executable", "Failed creating stdin pipe.");
        childEnd.reset(input[0]);
        child.writeFd.reset(input[1]);
        if (::pipe2(output, O_CLOEXEC) != 0) spawnFailure("executable", "Failed creating stdout pipe.");
        child.readFd.reset(output[0]);
        childEnd2.reset(output[1]);
        posix_spawn_file_actions_adddup2(&objects.actions, childEnd.get(), 0);
        posix_spawn_file_actions_adddup2(&objects.actions, childEnd2.get(), 1);
        posix_spawn_file_actions_adddup2(&objects.actions, childEnd2.get(), 2);
    }
    // File actions run in order: the directory before closefrom closes its descriptor.
    posix_spawn_file_actions_addfchdir_np(&objects.actions, cwdFd);
    // After the directory (which may be descriptor 3); a dup2 onto itself
    // clears close-on-exec.
    if (passedFd >= 0) posix_spawn_file_actions_adddup2(&objects.actions, passedFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&objects.actions, passedFd >= 0 ? 4 : 3);
    // Input writes never block the caller; the write loop waits with poll.
    setNonBlocking(child.writeFd.get());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, executablePath.c_str(), &objects.actions, &objects.attributes,
                                     argv.data(), envp.data());
    childEnd.reset();
    childEnd2.reset();
    if (result != 0) {
        spawnFailure("executable", "posix_spawn failed with code " + std::to_string(result) + ".");
    }
    child.pid = pid;
    return child;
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
    if (reapedNow) closeInput();
    return result;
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

ManagedProcessSnapshot ManagedProcessEntry::snapshot(uint64_t cursorOffset) {
    if (reapNonBlocking()) (void)waitDrained(kDrainWait);
    const PTYReadSlice slice = ringBuffer_.read(cursorOffset);
    ManagedProcessSnapshot out;
    {
        const std::lock_guard guard(stateLock_);
        out.isRunning = !reaped_;
        out.exitCode = exitCodeValue_;
    }
    out.procSessionId = identity_.procSessionId;
    out.ownerSessionId = identity_.ownerSessionId;
    out.pid = identity_.pid;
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
