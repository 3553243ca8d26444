#include "commander/process/ProcessFamily.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "commander/process/ProcFiles.h"
#include "support/Files.h"

namespace kestrane::ProcessFamily {

namespace {

// How many looks for new members a kill takes at most before it kills what it has.
constexpr int kFreezeRounds = 32;
constexpr auto kReapStep = std::chrono::milliseconds(2);

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Sends `signal` to `pid` only while it is still the process that started at
// `startTime`; false when it is gone or another process holds the pid.
bool signalExact(pid_t pid, uint64_t startTime, int signal) {
    const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidFd) return false;
    // The descriptor pins the process: once the start time matches, the
    // signal cannot reach a successor that reused the pid.
    const std::optional<ProcessFacts> facts = Proc::factsOf(pid);
    if (!facts || facts->startTime != startTime) return false;
    return ::syscall(SYS_pidfd_send_signal, pidFd.get(), signal, nullptr, 0) == 0;
}

}  // namespace

using ProcDirectory = std::unique_ptr<DIR, int (*)(DIR*)>;

ProcDirectory openProc() { return ProcDirectory(::opendir("/proc"), &::closedir); }

uint64_t taskCountOfUser(uid_t uid) {
    uint64_t tasks = 0;
    const ProcDirectory directory = openProc();
    if (!directory) return tasks;
    while (const dirent* entry = ::readdir(directory.get())) {
        pid_t pid = 0;
        if (!parseNumber(std::string_view(entry->d_name), pid)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
        ProcFiles::StatLine line;
        if (!ProcFiles::readStatLine(pid, line)) continue;
        tasks += line.threads > 0 ? static_cast<uint64_t>(line.threads) : 1;
    }
    return tasks;
}

std::vector<ProcessFacts> scan() {
    std::vector<ProcessFacts> out;
    const ProcDirectory directory = openProc();
    if (!directory) return out;
    while (const dirent* entry = ::readdir(directory.get())) {
        pid_t pid = 0;
        if (!parseNumber(std::string_view(entry->d_name), pid)) continue;
        if (std::optional<ProcessFacts> facts = Proc::factsOf(pid)) out.push_back(*facts);
    }
    return out;
}

std::vector<ProcessFacts> descendantsOf(const std::vector<ProcessFacts>& table, pid_t root) {
    std::multimap<pid_t, const ProcessFacts*> children;
    for (const ProcessFacts& facts : table) children.emplace(facts.parent, &facts);
    std::vector<ProcessFacts> out;
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second->pid == parent) continue;
            out.push_back(*it->second);
            pending.push_back(it->second->pid);
        }
    }
    return out;
}

std::vector<ProcessFacts> adoptedFamily(const std::vector<ProcessFacts>& table, const Orphans& orphans) {
    std::vector<ProcessFacts> out;
    for (const ProcessFacts& facts : table) {
        if (facts.parent != orphans.server || (orphans.leaders && orphans.leaders->contains(facts.pid))) continue;
        if (facts.session == orphans.serverSession || facts.startTime < orphans.notBefore) continue;
        out.push_back(facts);
        for (const ProcessFacts& below : descendantsOf(table, facts.pid)) out.push_back(below);
    }
    return out;
}

LeaderSet& LeaderSet::ofThisProcess() {
    static LeaderSet leaders;
    return leaders;
}

Orphans Orphans::ofThisServer(uint64_t notBefore, const LeaderSet* leaders) {
    return Orphans{::getpid(), ::getsid(0), notBefore, leaders};
}

namespace {

void collectChild(pid_t child, void* context) {
    static_cast<std::vector<pid_t>*>(context)->push_back(child);
}

// The children of `pid` as the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    (void)ProcFiles::forEachChild(pid, collectChild, &out);
    return out;
}

// Whether `facts` is the family's root as it was started: alive (not a
// zombie) and started when the root was.
bool isLiveRoot(const ProcessFacts& facts, const Orphans& orphans) {
    return facts.state != 'Z' && facts.startTime == orphans.notBefore;
}

// What one round of a kill looks at. With the kernel's children lists: the
// root with what descends from it while it lives, else the server's children
// but its leaders (left out unread) with what descends from them; without
// them, every process.
std::vector<ProcessFacts> lookAround(pid_t root, const Orphans& orphans) {
    if (!ProcFiles::childrenListed()) return scan();
    std::vector<ProcessFacts> table;
    std::vector<pid_t> pending;
    if (root > 0) {
        const std::optional<ProcessFacts> facts = Proc::factsOf(root);
        if (facts && isLiveRoot(*facts, orphans)) {
            table.push_back(*facts);
            pending.push_back(root);
        }
    }
    if (pending.empty()) {
        for (const pid_t child : childrenOf(orphans.server)) {
            if (orphans.leaders && orphans.leaders->contains(child)) continue;
            if (const std::optional<ProcessFacts> facts = Proc::factsOf(child)) {
                table.push_back(*facts);
                pending.push_back(child);
            }
        }
    }
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        for (const pid_t child : childrenOf(parent)) {
            if (const std::optional<ProcessFacts> facts = Proc::factsOf(child)) {
                table.push_back(*facts);
                pending.push_back(child);
            }
        }
    }
    return table;
}

}  // namespace

int killFamily(pid_t root, const Orphans& orphans, int reapWaitMilliseconds) {
    std::map<pid_t, uint64_t> members;
    std::set<pid_t> leaders;
    for (int round = 0; round < kFreezeRounds; ++round) {
        std::unique_lock<std::mutex> held;
        if (orphans.leaders) held = orphans.leaders->hold();
        const std::vector<ProcessFacts> table = lookAround(root, orphans);
        std::vector<ProcessFacts> found;
        bool rootAlive = false;
        if (root > 0) {
            for (const ProcessFacts& facts : table) {
                if (facts.pid == root && isLiveRoot(facts, orphans)) {
                    rootAlive = true;
                    found.push_back(facts);
                }
            }
        }
        const std::vector<ProcessFacts> more = rootAlive ? descendantsOf(table, root) : adoptedFamily(table, orphans);
        found.insert(found.end(), more.begin(), more.end());
        bool grew = false;
        for (const ProcessFacts& facts : found) {
            if (orphans.leaders && facts.pid != root && orphans.leaders->contains(facts.pid)) leaders.insert(facts.pid);
            if (!members.emplace(facts.pid, facts.startTime).second) continue;
            grew = true;
            (void)signalExact(facts.pid, facts.startTime, SIGSTOP);
        }
        if (!grew) break;
    }
    int killed = 0;
    for (const auto& [pid, startTime] : members) {
        if (signalExact(pid, startTime, SIGKILL)) ++killed;
    }
    // Collect the members that are (or become, as their parents die) the
    // server's children. The root and the other leaders are their entries' to collect.
    std::map<pid_t, uint64_t> pending;
    for (const auto& [pid, startTime] : members) {
        if (pid != root && !leaders.contains(pid)) pending.emplace(pid, startTime);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reapWaitMilliseconds);
    while (!pending.empty()) {
        for (auto it = pending.begin(); it != pending.end();) {
            int status = 0;
            const pid_t collected = ::waitpid(it->first, &status, WNOHANG);
            const std::optional<ProcessFacts> facts = collected == 0 ? std::nullopt : Proc::factsOf(it->first);
            // Collected here, or gone (its own parent collected it), or the pid
            // belongs to somebody else now.
            if (collected == it->first || (collected < 0 && (!facts || facts->startTime != it->second))) {
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        if (pending.empty() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kReapStep);
    }
    return killed;
}

namespace {

// The guard's family: static, since a forked copy may not allocate.
constexpr size_t kMostMembers = 16384;
pid_t guardMembers[kMostMembers];
size_t guardMemberCount = 0;

bool isGuardMember(pid_t pid) {
    for (size_t i = 0; i < guardMemberCount; ++i) {
        if (guardMembers[i] == pid) return true;
    }
    return false;
}

struct GuardWalk {
    pid_t self = 0;
    bool grew = false;
};

// Takes `pid` into the family, stopped, when it runs and its parent is the
// guard or a member. Pinned by a pidfd and read again before the signal:
// never a process that took over a freed pid.
void considerForGuard(pid_t pid, void* context) {
    GuardWalk& walk = *static_cast<GuardWalk*>(context);
    if (pid == walk.self || guardMemberCount == kMostMembers || isGuardMember(pid)) return;
    ProcFiles::StatLine line;
    if (!ProcFiles::readStatLine(pid, line) || !ProcFiles::runs(line)) return;
    if (line.parent != walk.self && !isGuardMember(line.parent)) return;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) return;
    if (ProcFiles::readStatLine(pid, line) && (line.parent == walk.self || isGuardMember(line.parent))) {
        (void)::syscall(SYS_pidfd_send_signal, pidFd, SIGSTOP, nullptr, 0);
        guardMembers[guardMemberCount++] = pid;
        walk.grew = true;
    }
    ::close(pidFd);
}

// Every process in /proc, for a kernel without children lists.
void considerEveryProcess(GuardWalk& walk) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    ProcFiles::forEachNumberedEntry(proc, considerForGuard, &walk);
    ::close(proc);
}

// Whether the caller has a child, living or not yet collected.
bool hasChild() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 || errno != ECHILD;
}

int64_t monotonicMilliseconds() {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Collects children until none is left (true) or `milliseconds` pass (false).
bool collectUntilNoChild(int milliseconds) {
    const int64_t deadline = monotonicMilliseconds() + milliseconds;
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    for (;;) {
        int status = 0;
        const long reaped = ::syscall(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr);
        if (reaped > 0) continue;
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) return true;  // ECHILD
        const int64_t left = deadline - monotonicMilliseconds();
        if (left <= 0) return false;
        const timespec step{0, static_cast<long>(std::min<int64_t>(left, 20)) * 1000000};
        (void)::sigtimedwait(&childSignal, nullptr, &step);
    }
}

}  // namespace

void endDescendantsOfThisProcess(int reapWaitMilliseconds) {
    GuardWalk walk;
    walk.self = ::getpid();
    const bool listed = ProcFiles::childrenListed();
    while (hasChild()) {
        guardMemberCount = 0;
        for (int round = 0; round < 256; ++round) {
            walk.grew = false;
            if (listed) {
                (void)ProcFiles::forEachChild(walk.self, considerForGuard, &walk);
                // Members found in this round are walked in it too.
                for (size_t i = 0; i < guardMemberCount; ++i) {
                    (void)ProcFiles::forEachChild(guardMembers[i], considerForGuard, &walk);
                }
            } else {
                considerEveryProcess(walk);
            }
            if (!walk.grew) break;
        }
        // All stopped: none can be collected by a parent of its own, so none
        // of their pids can be taken over before this.
        for (size_t i = 0; i < guardMemberCount; ++i) (void)::kill(guardMembers[i], SIGKILL);
        if (collectUntilNoChild(reapWaitMilliseconds)) return;
    }
}

}  // namespace kestrane::ProcessFamily
