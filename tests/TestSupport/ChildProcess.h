#pragma once
// Forked children for tests that need a second process: cross-process locks,
// lowered privileges or resource limits that must not touch the test itself.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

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

// Forks `count` children that wait at one gate and, once all are forked, run
// body(index) together; returns their exit statuses in order, as waitChild
// gives them.
inline std::vector<int> raceInChildren(int count, const std::function<int(int)>& body) {
    int gate[2];
    if (::pipe(gate) != 0) throw std::runtime_error("pipe");
    const auto openGate = [&gate] {
        ::close(gate[0]);
        ::close(gate[1]);  // every child's read returns at once
    };
    std::vector<pid_t> children;
    try {
        for (int i = 0; i < count; ++i) {
            children.push_back(startChild([&gate, &body, i] {
                ::close(gate[1]);
                char byte;
                while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                return body(i);
            }));
        }
    } catch (...) {
        openGate();  // the children forked so far must not wait forever
        for (const pid_t child : children) (void)waitChild(child);
        throw;
    }
    openGate();
    std::vector<int> codes;
    for (const pid_t child : children) codes.push_back(waitChild(child));
    return codes;
}

}  // namespace kestrane::testing
