#pragma once
// Ends the server cleanly on SIGTERM, SIGINT and SIGHUP. Construction blocks
// the three signals in the calling thread, so every thread started after it
// inherits the block, and starts one thread that waits for them on a
// signalfd. On a signal it runs the cleanup (when one is set), then lets the
// signal end the process as it would have (default action, unblocked,
// raised again). A signal handler could kill children but not remove a
// directory; this thread can do both.
//
// Destruction stops the thread and restores the caller's signal mask. Build
// it on the thread that serves, before any other thread exists.

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <mutex>

#include "support/Files.h"

namespace kestrane {

class TerminationSignalWatcher {
  public:
    TerminationSignalWatcher();
    ~TerminationSignalWatcher();
    TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
    TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

    // Replaces the cleanup; an empty function clears it. The cleanup runs on
    // the watcher's thread and must not wait for the serving thread.
    void setCleanup(std::function<void()> cleanup);

  private:
    void run();
    static void* runThread(void* watcher);

    sigset_t previousMask_{};
    UniqueFd signals_;
    UniqueFd stop_;
    std::mutex lock_;
    std::function<void()> cleanup_;
    // A plain POSIX thread: std::thread's start state is freed on the new
    // thread, and that first free gives the thread a malloc arena of its own
    // (a 64 MiB reservation and its pages) that this idle thread never needs.
    pthread_t thread_{};
};

}  // namespace kestrane
