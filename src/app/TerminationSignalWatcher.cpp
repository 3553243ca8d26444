#include "app/TerminationSignalWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace kestrane {

namespace {

// The three signals, less any the process was told to ignore (nohup): those
// keep being ignored.
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

TerminationSignalWatcher::TerminationSignalWatcher() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previousMask_);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !stop_) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        throwSystemError(!signals_ ? "signalfd" : "eventfd", "", error);
    }
    if (const int error = pthread_create(&thread_, nullptr, &TerminationSignalWatcher::runThread, this); error != 0) {
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        throwSystemError("pthread_create", "", error);
    }
}

void* TerminationSignalWatcher::runThread(void* watcher) {
    static_cast<TerminationSignalWatcher*>(watcher)->run();
    return nullptr;
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
    const uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    pthread_join(thread_, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void TerminationSignalWatcher::setCleanup(std::function<void()> cleanup) {
    const std::lock_guard guard(lock_);
    cleanup_ = std::move(cleanup);
}

void TerminationSignalWatcher::run() {
    while (true) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        const ssize_t n = ::read(signals_.get(), &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        {
            const std::lock_guard guard(lock_);
            if (cleanup_) cleanup_();
        }
        // Die of the signal as the process would have without the watcher.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        ::sigaction(signal, &defaultAction, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);  // not reached when the signal's action is to end the process
    }
}

}  // namespace kestrane
