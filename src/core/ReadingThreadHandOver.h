#pragma once
// What code on the trust road does on the thread that reads connections
// (RemoteReadingThread) instead of waiting for something another holder has:
// a file lock another process holds, or a mutex a pool thread holds while it
// waits for such a lock.

#include <mutex>

#include "core/RemoteTransportContract.h"
#include "support/Files.h"

namespace kestrane {

// Thrown instead of waiting. The HTTP router's tracked handler answers it
// with TrackedResponse::handOverToPool, and the driver runs the request again
// on its pool, where waiting stalls no other connection. Deliberately not a
// std::exception: no error-family catch takes it for a failure, and a
// catch-all on the way rethrows it.
//
// Whoever throws it has changed nothing of its own, but the steps of the
// request before it may have, and the pool runs them again: the request is
// counted twice in its operator's rate window, the operator check may have
// ended sessions of an operator no longer paired (already ended the second
// time), the session check may have renewed the session's desktop lock and
// activity time (renewed again), and the trust stores may have read and kept
// their files. No turn budget is spent there: a request that calls a tool is
// never handled on that thread. Nothing of the request's turn is repeated:
// hand-over is only possible up to beginTurn, and the router closes it
// (RemoteReadingThread::Scope(false)) before the engine runs, so the engine
// and everything after it run once; on the reading thread they wait for a
// lock rather than hand over.
struct HandOverToPool {};

// How a file lock is taken on this thread: only tried on the reading thread.
[[nodiscard]] inline LockWait lockWaitOnThisThread() {
    return RemoteReadingThread::active() ? LockWait::tryOnce : LockWait::block;
}

// Throws HandOverToPool when `attempt` failed only because another holder
// has the lock.
inline void handOverIfLockWouldWait(const FileLockAttempt& attempt) {
    if (lockWouldWait(attempt)) throw HandOverToPool{};
}

// Locks `mutex`; on the reading thread only when it is free at once, else
// throws HandOverToPool.
template <class Mutex>
[[nodiscard]] std::unique_lock<Mutex> lockOrHandOver(Mutex& mutex) {
    if (!RemoteReadingThread::active()) return std::unique_lock<Mutex>(mutex);
    std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) throw HandOverToPool{};
    return lock;
}

}  // namespace kestrane
