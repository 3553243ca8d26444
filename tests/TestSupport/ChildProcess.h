#pragma once
// Forked children for tests that need a second process: cross-process locks,
// lowered privileges or resource limits that must not touch the test itself.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

namespace kestrane::testing {

// Runs `body` in a forked child whose exit status is the body's return value
// (99 when it threw). The child never returns into the test.
inline pid_t startChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    return pid;
}

// The child's exit status; 128 when it did not exit normally (a signal).
inline int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline int runInChild(const std::function<int()>& body) {
    return waitChild(startChild(body));
}

}  // namespace kestrane::testing
