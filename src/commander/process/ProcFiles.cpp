#include "commander/process/ProcFiles.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kestrane::ProcFiles {

namespace {

// One record of getdents64: the length at byte 16, the name from byte 19.
constexpr size_t kRecordLengthAt = 16;
constexpr size_t kRecordNameAt = 19;

// The decimal number `name` spells, or 0 when it is not one.
pid_t numberNamed(const char* name) {
    pid_t value = 0;
    if (name[0] == '\0') return 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
    }
    return value;
}

// Reads the whole of `fd` into `text` (at most `room` - 1 bytes), closed with a NUL.
ssize_t readAll(int fd, char* text, size_t room) {
    size_t used = 0;
    while (used + 1 < room) {
        const ssize_t n = ::read(fd, text + used, room - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    text[used] = '\0';
    return static_cast<ssize_t>(used);
}

// Calls `visit` for each number in the children file `fd` ("pid pid ... "),
// read in pieces: a number may span two reads.
void visitNumbers(int fd, ChildVisitor visit, void* context) {
    char buffer[1024];
    pid_t number = 0;
    bool inNumber = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9') {
                number = number * 10 + (c - '0');
                inNumber = true;
            } else if (inNumber) {
                visit(number, context);
                number = 0;
                inNumber = false;
            }
        }
    }
    if (inNumber) visit(number, context);
}

}  // namespace

void numberedPath(const char* prefix, unsigned number, const char* suffix, char* out) {
    size_t at = 0;
    for (size_t i = 0; prefix[i] != '\0' && at + 1 < kPathRoom; ++i) out[at++] = prefix[i];
    char digits[12];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0 && at + 1 < kPathRoom) out[at++] = digits[--count];
    for (size_t i = 0; suffix[i] != '\0' && at + 1 < kPathRoom; ++i) out[at++] = suffix[i];
    out[at] = '\0';
}

bool readStatLine(pid_t pid, StatLine& out) {
    char path[kPathRoom];
    numberedPath("/proc/", static_cast<unsigned>(pid), "/stat", path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The fields read here come well before byte 1024 whatever the name.
    char text[1024];
    const ssize_t n = readAll(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return false;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, so the
    // fields start after its last ')'.
    ssize_t close = n - 1;
    while (close >= 0 && text[close] != ')') --close;
    if (close < 0) return false;
    // Fields after the name, from 0: state, parent, ..., thread count (17).
    int field = 0;
    long value = 0;
    bool inField = false;
    for (ssize_t i = close + 1; i <= n; ++i) {
        const char c = i < n ? text[i] : ' ';
        if (c != ' ' && c != '\n') {
            if (!inField && field == 0) out.state = c;
            if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
            inField = true;
            continue;
        }
        if (!inField) continue;
        if (field == 1) out.parent = static_cast<pid_t>(value);
        if (field == 17) {
            out.threads = value;
            return true;
        }
        ++field;
        value = 0;
        inField = false;
    }
    return false;
}

void forEachNumberedEntry(int folder, ChildVisitor visit, void* context) {
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got <= 0) return;
        for (long offset = 0; offset < got;) {
            const char* record = buffer + offset;
            unsigned short length = 0;
            __builtin_memcpy(&length, record + kRecordLengthAt, sizeof length);
            offset += length;
            const pid_t number = numberNamed(record + kRecordNameAt);
            if (number > 0) visit(number, context);
        }
    }
}

namespace {

struct TaskWalk {
    int tasks;
    ChildVisitor visit;
    void* context;
};

void visitChildrenOfTask(pid_t task, void* context) {
    const TaskWalk& walk = *static_cast<const TaskWalk*>(context);
    char children[kPathRoom];
    numberedPath("", static_cast<unsigned>(task), "/children", children);
    // A thread that ended meanwhile has no file any more.
    const int fd = ::openat(walk.tasks, children, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    visitNumbers(fd, walk.visit, walk.context);
    ::close(fd);
}

}  // namespace

bool forEachChild(pid_t pid, ChildVisitor visit, void* context) {
    char path[kPathRoom];
    numberedPath("/proc/", static_cast<unsigned>(pid), "/task", path);
    const int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return false;
    TaskWalk walk{tasks, visit, context};
    forEachNumberedEntry(tasks, visitChildrenOfTask, &walk);
    ::close(tasks);
    return true;
}

bool childrenListed() {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kestrane::ProcFiles
