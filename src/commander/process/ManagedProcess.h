#pragma once
// One supervised child: how it is spawned into a process group of its own
// (in a new session) with pipes or a pseudo-terminal, the record that reaps
// it without blocking, writes its input with a bounded wait, holds its
// lifetime timer and drains its output into a ring buffer on a reader thread,
// and the snapshot the agent sees.
//
// The group never outlives its leader: whoever first sees the leader exit
// (the reader, through a pidfd, or any caller of reapNonBlocking) sends
// SIGKILL to the group while the unreaped leader still holds the group id,
// then collects the leader's status. Background children of a command
// therefore end when the command ends.
//
// Locks: stateLock guards the reap state and the timer, writeLock the input
// descriptor and every write; they are never held together, and no wait for
// the child (the drain wait, the reap wait) holds either.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commander/process/PTYRingBuffer.h"
#include "commander/process/ProcessFamily.h"
#include "commander/process/ProcessSandbox.h"
#include "commander/process/TimerScheduler.h"
#include "core/ServiceError.h"
#include "support/Files.h"
#include "support/JsonFwd.h"

namespace kestrane {

struct ManagedProcessSnapshot {
    std::string procSessionId;
    std::string ownerSessionId;
    int32_t pid = 0;
    int32_t pgid = 0;
    std::string executable;
    std::vector<std::string> arguments;
    std::string cwd;
    bool isPTY = false;
    bool isRunning = false;
    std::optional<int32_t> exitCode;
    std::string outputText;  // UTF-8, each invalid sequence as U+FFFD
    uint64_t nextOffset = 0;  // counts bytes
    uint64_t droppedBytes = 0;

    friend bool operator==(const ManagedProcessSnapshot&, const ManagedProcessSnapshot&) = default;
};

// Keys are the field names; "exitCode" is left out when absent.
[[nodiscard]] Json toJson(const ManagedProcessSnapshot& snapshot);
[[nodiscard]] ManagedProcessSnapshot managedProcessSnapshotFromJson(const Json& json);

struct SpawnedChild {
    pid_t pid = -1;
    pid_t guardedPid = -1;  // with a guard: the program (or wrapper) it started
    UniqueFd readFd;   // the child's merged output (pipe read end, or the pseudo-terminal master)
    UniqueFd writeFd;  // its input (pipe write end, or a duplicate of the master), O_NONBLOCK
};

namespace ChildSpawner {

inline constexpr unsigned short kPtyRows = 40;
inline constexpr unsigned short kPtyColumns = 120;

// A folder private mounts take their sources from, as it was planned.
struct PrivateFolder {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// One step of the private mounts: a step of a private copy, whose `view`
// indexes the private folders.
using PrivateMount = ProcessSandbox::ViewStep;

// How a checked program is started, read from its first bytes.
enum class ProgramKind {
    // Executed through the descriptor opened at the check: an exchange of its
    // path afterwards runs nothing else.
    binary,
    // Begins with "#!": its interpreter opens it by its path, which stays its
    // $0, so it is started by that path once the path still names the checked
    // file (an exchange in the instant after that cannot be stopped).
    script,
    // Text without "#!", which the kernel refuses: run by /bin/sh with its
    // path as $0, as a shell and execvp do, after the same check.
    shellText,
};

// The program file as it was opened when its start was checked.
struct PinnedProgram {
    int fd = -1;  // open (read-only, or a path descriptor), not owned
    ProgramKind kind = ProgramKind::binary;
    dev_t device = 0;
    ino_t inode = 0;
};

// The shell that runs a shellText program.
inline constexpr const char* kTextShell = "/bin/sh";

// The refusal of a start whose program file is no longer the one checked;
// it ends with its own step.
[[nodiscard]] std::string programReplacedReason(const std::string& path);
// That refusal as the error the start throws: ServiceError invalidParameter
// "executable", carrying its own step.
[[nodiscard]] ServiceError programReplaced(const std::string& path);

// The program file at `path` (a real path: no link on the way) held open,
// when it is still the regular file `device`/`inode` that the policy check
// saw, and its kind. Never waits: the path is opened as a path descriptor
// first (a FIFO, a device or a socket exchanged in is refused without being
// opened for reading), then the regular file is opened again through it,
// without blocking, for reading; a file that may only be executed keeps the
// path descriptor. Throws programReplaced(path) when the path names another
// file, no regular file, or none.
struct CheckedProgram {
    UniqueFd fd;
    PinnedProgram pinned;

    // Whether `path` (the checked real path) still names this file.
    [[nodiscard]] bool stillAt(const std::string& path) const;
};
[[nodiscard]] CheckedProgram openCheckedProgram(const std::string& path, dev_t device, ino_t inode);

struct SpawnOptions {
    // Descriptors the child gets as 3, 4, ... in this order (the sandbox
    // wrapper's filter and its report); every other one above 2 is closed.
    std::vector<int> passedFds;
    // RLIMIT_NPROC for the child (never above the current hard limit).
    std::optional<uint64_t> processLimit;
    // The child is a guard that runs the program as its own child (reported
    // as SpawnedChild::guardedPid). The guard is a subreaper, so nothing the
    // program starts can leave its tree; when the program ends, and when the
    // server dies (even by SIGKILL: its death signal, which a wrapper that
    // changes its credentials would drop, stays with the guard), it stops and
    // kills every process below it, walking its own tree only, and leaves once
    // none is left (ProcessFamily::endDescendantsOfThisProcess). It ignores
    // SIGTERM, SIGINT, SIGHUP and SIGQUIT (the program gets them through the
    // group), and ends as the program ended.
    bool guard = false;
    // With a guard: mounts made, in order, in a user and mount namespace of
    // the program's own just before it starts (the guard stays outside), for
    // a wrapper that would take far longer to make many mounts itself. The
    // folders are opened again by path in that namespace before any mount,
    // and a folder that is no longer the one planned (device and inode)
    // fails the start with ESTALE; an entry gone since the planning is left
    // out. The namespace maps the user's own uid and gid only.
    std::vector<PrivateFolder> privateFolders;
    std::vector<PrivateMount> privateMounts;
    // The program itself, run directly (`executablePath` is its path), as
    // its kind says (ProgramKind); a script or shell text whose path no longer
    // names the checked file fails the start with programReplaced.
    std::optional<PinnedProgram> program;
};

// Starts `executablePath` (no PATH search) with `arguments` after it, the
// complete `environment`, every signal at its default and an empty signal
// mask, in a new session and so a process group whose id is its pid, with its
// working directory set from `cwdFd` and no descriptor above 2 but the passed ones. In pipe
// mode standard error is merged into the output pipe; in terminal mode the
// child gets a 40x120 pseudo-terminal as standard input, output and error and
// as its controlling terminal. The child gets SIGKILL when the thread that
// called this ends (call it from a SpawnThread), never starts when the server
// is already gone, and is a child subreaper, so that its own orphans stay in
// its tree. Throws ServiceError invalidParameter ("pty" or "executable"; a
// failed exec reports its errno as "posix_spawn failed with code N."); a
// failure leaves no descriptor open and no child behind.
[[nodiscard]] SpawnedChild spawnProcessGroup(const std::string& executablePath,
                                             const std::vector<std::string>& arguments, int cwdFd,
                                             const std::map<std::string, std::string>& environment, bool usePTY,
                                             const SpawnOptions& options = {});

// One thread, alive as long as its owner, that runs the spawns handed to it
// one at a time: a child's parent-death signal follows the thread that
// forked it, not the process.
class SpawnThread {
  public:
    SpawnThread();
    ~SpawnThread();
    SpawnThread(const SpawnThread&) = delete;
    SpawnThread& operator=(const SpawnThread&) = delete;

    // Runs `job` on the thread and waits for it; rethrows what it threw.
    void run(const std::function<void()>& job);

  private:
    void loop();

    std::mutex lock_;
    std::condition_variable changed_;
    struct Job {
        std::function<void()> work;
        bool* done = nullptr;
    };
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ChildSpawner

class ManagedProcessEntry {
  public:
    struct Identity {
        std::string procSessionId;
        std::string ownerSessionId;
        uint64_t sequence = 0;
        pid_t pid = -1;  // the group leader that is reaped and signalled
        // The program's own pid where the leader only stands guard over it
        // (or over the sandbox wrapper that runs it); -1: the leader is the
        // program, or a wrapped program not started yet. The agent and the
        // person see this one.
        pid_t programPid = -1;
        std::string executable;  // the validated real path, never a wrapper
        std::vector<std::string> arguments;
        std::string cwd;
        bool isPTY = false;
    };

    // Takes the input descriptor. `scheduler` cancels the lifetime timer and
    // must outlive the entry. The drain is pending until the reader ends.
    ManagedProcessEntry(Identity identity, UniqueFd writeFd, TimerScheduler& scheduler,
                        int64_t bufferCapacity = PTYRingBuffer::defaultCapacity);
    ~ManagedProcessEntry();
    ManagedProcessEntry(const ManagedProcessEntry&) = delete;
    ManagedProcessEntry& operator=(const ManagedProcessEntry&) = delete;

    [[nodiscard]] const Identity& identity() const { return identity_; }
    // The pid the snapshot and the tickets name: the program's own.
    [[nodiscard]] pid_t shownPid() const {
        return identity_.programPid > 0 ? identity_.programPid : identity_.pid;
    }
    // The leader's start time (clock ticks since boot) as read when it joined
    // its family; 0 before.
    [[nodiscard]] uint64_t startTime() const { return startTime_; }
    [[nodiscard]] PTYRingBuffer& ringBuffer() { return ringBuffer_; }

    // Starts the reader thread; takes `readFd`. The reader waits on the output,
    // on the leader's exit and on `stopFd` (readable: stop now; not owned).
    // When the leader exits it kills the group and reaps, then reads what is
    // left until end of output, `stopFd`, or two seconds without the output
    // ending (a process that left the group may hold it open).
    void startReader(UniqueFd readFd, int stopFd);
    // Joins the reader when it has ended (always when `wait`).
    void joinReader(bool wait);

    // Whether the child has been collected (now or before); see above for the
    // group kill. Cancels the timer and closes the input when this call reaps.
    bool reapNonBlocking();
    // Waits up to `timeout` for another thread to reap the child.
    bool waitReaped(std::chrono::steady_clock::duration timeout);
    // Sends `signal` to the group only while the leader is unreaped (its id
    // cannot have been reused). Returns whether it was sent.
    bool signalGroupIfRunning(int signal);
    // Closes the input descriptor (idempotent).
    void closeInput();

    // Writes every byte or throws: ServiceError invalidParameter
    // "proc_session_id" "Process stdin is closed." or "input" "Stdin write
    // failed." (a child that stops reading for `timeout`, a closed pipe, any
    // other error). Bytes already written stay written. Never raises SIGPIPE.
    void writeInput(std::string_view bytes, std::chrono::steady_clock::duration timeout);

    // Once reaped, waits up to 100 ms (outside every lock) for the reader to
    // append the last output. Without `withOutput` the output is not read:
    // outputText stays empty and the offsets are those of the end.
    [[nodiscard]] ManagedProcessSnapshot snapshot(uint64_t cursorOffset, bool withOutput = true);

    // Whether the reader has appended everything the child will ever write.
    [[nodiscard]] bool outputComplete();
    // Whether the child has been collected, without trying to collect it.
    [[nodiscard]] bool isReaped();
    // Frees the retained output (ringBuffer().release()).
    void releaseOutput() { ringBuffer_.release(); }
    // When the supervisor first saw the child ended (monotonic seconds);
    // nullopt while unseen. Guarded by the supervisor.
    std::optional<double> endedAt;
    bool outputReleased = false;

    // Keeps the lifetime timer, or cancels it at once when already reaped.
    void installTimer(TimerScheduler::TimerId timer);

    // Ties the entry to its supervisor's leaders (the leader must be one of
    // them); call before the reader starts. From then on the reap that sees
    // the leader exit also ends what it left behind: its descendants, which
    // the server adopted (ProcessFamily), and takes the leader off the set.
    void joinFamily(ProcessFamily::LeaderSet& leaders);
    // While the leader runs: stops, then kills it with its whole tree.
    void killFamily();

  private:
    void readerLoop(UniqueFd readFd, UniqueFd pidFd, int stopFd);
    void finishDrain();
    bool waitDrained(std::chrono::steady_clock::duration timeout);

    const Identity identity_;
    TimerScheduler& scheduler_;
    ProcessFamily::LeaderSet* leaders_ = nullptr;
    uint64_t startTime_ = 0;
    PTYRingBuffer ringBuffer_;

    std::mutex stateLock_;
    std::condition_variable reapedChanged_;
    bool reaped_ = false;
    std::optional<int32_t> exitCodeValue_;
    std::optional<TimerScheduler::TimerId> ttlTimer_;

    std::mutex writeLock_;
    UniqueFd writeFd_;

    std::mutex drainLock_;
    std::condition_variable drainChanged_;
    bool drained_ = false;

    std::mutex readerLock_;
    std::thread reader_;
    std::atomic<bool> readerDone_{false};
};

}  // namespace kestrane
