#pragma once
// The processes that descend from one supervised child, found in /proc and
// ended together.
//
// A supervised child is started as a child subreaper, and the server is one
// too: while the child lives, every process it ever started stays in its tree
// (an orphan is adopted by the child, whatever sessions and groups it made);
// when the child dies, what is left is adopted by the server. So the family of
// a living child is its tree, and the family of a child that has just died is
// the server's adopted children (not a leader the supervisor started, and not
// in the server's own session, which a child's descendants can never join)
// that started after it, with their trees.
//
// Ending a family stops every member with SIGSTOP, looks again until no new
// member appears (a stopped process cannot fork), then sends SIGKILL, so a
// process that forks in a loop cannot outrun it. Signals go through a pidfd
// checked against the process's start time, never to a pid that was reused.
// Members that are the server's own children are then collected.
//
// The family is found through the kernel's children lists
// (/proc/<pid>/task/<tid>/children), from the child or the server down, so
// a child that left nobody behind costs a few small reads, not a read of
// every process on the machine; a kernel without those lists is served by a
// scan of all of /proc.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "support/ProcessFacts.h"

namespace kestrane::ProcessFamily {

// A process as /proc/<pid>/stat shows it (support/ProcessFacts.h).
using Proc::ProcessFacts;

// Every process /proc shows now.
[[nodiscard]] std::vector<ProcessFacts> scan();

// The living descendants of `root` in `table` (not root itself), zombies left out.
[[nodiscard]] std::vector<ProcessFacts> descendantsOf(const std::vector<ProcessFacts>& table, pid_t root);

// The leaders a supervisor started, so that a search for adopted processes
// never takes one of them. A spawn holds the set from before its fork until
// the new pid is added, and each round of a kill holds it while it reads
// /proc, so a new leader is never mistaken for an orphan.
class LeaderSet {
  public:
    // The one set of this process, shared by every supervisor in it.
    [[nodiscard]] static LeaderSet& ofThisProcess();

    [[nodiscard]] std::unique_lock<std::mutex> hold() const { return std::unique_lock(lock_); }
    // These three expect the caller to hold the set.
    void add(pid_t pid) { pids_.insert(pid); }
    void remove(pid_t pid) { pids_.erase(pid); }
    [[nodiscard]] bool contains(pid_t pid) const { return pids_.contains(pid); }

  private:
    mutable std::mutex lock_;
    std::set<pid_t> pids_;
};

// What the family of a child that is gone looks like from the server.
struct Orphans {
    pid_t server = 0;                  // the server's pid
    pid_t serverSession = 0;           // its session
    uint64_t notBefore = 0;            // the child's start time
    const LeaderSet* leaders = nullptr;  // may be null: no leader to spare

    // The server's own pid and session, adopted processes started at or after `notBefore`.
    [[nodiscard]] static Orphans ofThisServer(uint64_t notBefore, const LeaderSet* leaders);
};
// The server's adopted children that match `orphans`, with their descendants.
[[nodiscard]] std::vector<ProcessFacts> adoptedFamily(const std::vector<ProcessFacts>& table, const Orphans& orphans);

// Ends `root` (when not 0 and still the process that started at
// `orphans.notBefore`) with its living tree, or, for a root that is gone, the
// adopted family of `orphans`. Returns how many processes got
// SIGKILL. Blocks for the rounds of /proc reads and up to `reapWait` for the
// server's own children among them to be collected.
int killFamily(pid_t root, const Orphans& orphans, int reapWaitMilliseconds = 1000);

// For a guard: a child subreaper forked from the threaded server, whose
// whole family is its tree. Ends every process below the caller and returns
// once it has no child left: stops each member (a stopped process cannot
// fork) and looks again until no new one appears, kills them all, then waits
// up to `reapWaitMilliseconds` for them to come back; one that has not (not
// dead yet, or missed by the walk) is walked to and killed again, so it never
// returns while a member lives. A member whose main thread ended while other
// threads run is one. The walk reads the kernel's children lists from the
// caller down (every process in /proc where the kernel has none); a caller
// without a child pays one wait call. SIGCHLD must be blocked. System calls
// only, no allocation: the guard is a forked copy.
void endDescendantsOfThisProcess(int reapWaitMilliseconds = 500);

// How many tasks (threads included) the processes of `uid` have now: what
// RLIMIT_NPROC counts for that user. Processes are attributed by the owner of
// their /proc entry.
[[nodiscard]] uint64_t taskCountOfUser(uid_t uid);

}  // namespace kestrane::ProcessFamily
