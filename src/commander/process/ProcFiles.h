#pragma once
// Reads of /proc made with system calls only: no allocation, no lock, no
// errno-dependent library call, so that a forked copy of the threaded server
// (a child before its exec, or the guard that stays a copy for its whole
// life) may make them as well as the server itself.

#include <sys/types.h>

#include <cstddef>

namespace kestrane::ProcFiles {

// Room `numberedPath` needs for the texts used here.
inline constexpr size_t kPathRoom = 64;

// `prefix`, `number` in decimal, then `suffix`, into `out` (kPathRoom bytes).
void numberedPath(const char* prefix, unsigned number, const char* suffix, char* out);

// What the family walks read from /proc/<pid>/stat.
struct StatLine {
    pid_t parent = 0;
    char state = '?';
    long threads = 1;  // the thread group's tasks, an exited leader among them
};

// false when the process is gone (or the line does not parse).
[[nodiscard]] bool readStatLine(pid_t pid, StatLine& out);

// Whether a process in that state still runs code: not dead, and not a zombie
// unless other threads of it still run (a program whose main thread ended
// first shows as a zombie until its last thread ends).
[[nodiscard]] inline bool runs(const StatLine& line) {
    return line.state != 'X' && line.state != 'x' && (line.state != 'Z' || line.threads > 1);
}

using ChildVisitor = void (*)(pid_t child, void* context);

// Calls `visit(number, context)` for each entry of the open folder `folder`
// whose name is a decimal number: the processes of /proc, the threads of
// /proc/<pid>/task.
void forEachNumberedEntry(int folder, ChildVisitor visit, void* context);

// Calls `visit(child, context)` for each child of `pid`, as every thread's
// /proc/<pid>/task/<tid>/children lists them (a child belongs to the thread
// that started it, and orphans to whichever thread of a subreaper the kernel
// picked). Returns false when those files cannot be read: a kernel built
// without them, or `pid` gone.
bool forEachChild(pid_t pid, ChildVisitor visit, void* context);

// Whether this kernel lists children in /proc (asked of the caller's own
// thread, once per call).
[[nodiscard]] bool childrenListed();

}  // namespace kestrane::ProcFiles
