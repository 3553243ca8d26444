// The probe the sandbox tests run inside the real sandbox: it makes the calls
// an agent's program would try, with the raw register values (the C library's
// wrappers would cut a family or a request to 32 bits), and reports how each
// ended, one line per case: "<case> <outcome>", where the outcome is "ok", the
// errno's name, a resolver error, or "killed SIG<name>". Each case runs in its
// own child, so a case the filter kills does not end the others. Whenever a
// call hands back a socket, the probe tries to reach the test's listeners
// with it (connect and one byte to the abstract and the file stream socket,
// one datagram to the abstract datagram socket); the listeners, not the
// probe, tell whether anything arrived (a datagram sent on a connected pair
// goes to its peer, whatever address it names).
//
// Usage: sandbox_filter_probe <abstract stream name> <stream socket path>
//                             <abstract datagram name> <case>...
// Cases:
//   socket:<family>:<type>       socket(2), numbers as strtoull reads them
//   socketpair:<family>:<type>   socketpair(2)
//   ioctl:<request>              ioctl(2) on the probe's own controlling terminal
//   int80-socketcall             socketcall(SYS_SOCKET, {AF_UNIX, SOCK_STREAM, 0}) through int 0x80
//   int80-socket                 the 32-bit table's socket(AF_UNIX, SOCK_STREAM, 0) through int 0x80
//   x32-socket                   socket(AF_UNIX, SOCK_STREAM, 0) with the x32 bit set
//   int80-keyctl                 the 32-bit table's keyctl(KEYCTL_GET_KEYRING_ID, session keyring)
//   keyctl:<operation>:<key>     keyctl(2) with that operation and key (-3: the session keyring)
//   add_key                      add_key("user", ..., the session keyring)
//   request_key                  request_key("user", ..., the session keyring)
//   getaddrinfo:<host>           the C library's resolver (AI_ADDRCONFIG), answer's families
//   sweep                        socket(2) over families 0..1023 and five families with each
//                                single bit 0..63 added; prints each value the filter let
//                                through ("through 0x...", then "sweep done")
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* abstractStream;
static const char* streamPath;
static const char* abstractDatagram;

static socklen_t addressOf(struct sockaddr_un* address, const char* name, int abstract) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const size_t length = strlen(name);
    memcpy(address->sun_path + (abstract ? 1 : 0), name, length);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + (abstract ? 1 : 0));
}

static void reach(int fd) {
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);  // a full backlog must not hold the probe up
    struct sockaddr_un address;
    socklen_t length = addressOf(&address, abstractDatagram, 1);
    (void)sendto(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr*)&address, length);
    const char* names[] = {abstractStream, streamPath};
    for (int i = 0; i < 2; ++i) {
        length = addressOf(&address, names[i], i == 0);
        if (connect(fd, (struct sockaddr*)&address, length) == 0) (void)send(fd, "x", 1, MSG_NOSIGNAL);
    }
}

static void report(const char* name, long result) {
    if (result < 0) {
        dprintf(1, "%s %s\n", name, strerrorname_np((int)-result));
    } else {
        reach((int)result);
        dprintf(1, "%s ok\n", name);
    }
}

static long raw(long number, long a, long b, long c, long d) {
    const long result = syscall(number, a, b, c, d);
    return result < 0 ? -errno : result;
}

#if defined(__x86_64__)
static long int80(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "a"(number), "b"(a), "c"(b), "d"(c)
                     : "memory", "r8", "r9", "r10", "r11");
    return result;
}
#endif

static unsigned long long numberAt(const char** text) {
    char* end = NULL;
    const unsigned long long value = strtoull(*text, &end, 0);
    *text = (*end == ':') ? end + 1 : end;
    return value;
}

static void sweep(void) {
    const long families[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET};
    long values[1024 + 5 * 64];
    size_t count = 0;
    for (long family = 0; family < 1024; ++family) values[count++] = family;
    for (size_t f = 0; f < 5; ++f) {
        for (int bit = 0; bit < 64; ++bit) {
            values[count++] = (long)((unsigned long)families[f] | (1UL << bit));
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const long result = raw(SYS_socket, values[i], SOCK_STREAM, 0, 0);
        if (result == -EACCES) continue;
        dprintf(1, "through 0x%lx\n", (unsigned long)values[i]);
        if (result >= 0) {
            reach((int)result);
            close((int)result);
        }
    }
    dprintf(1, "sweep done\n");
}

static void runCase(const char* name) {
    const char* rest = strchr(name, ':');
    rest = rest ? rest + 1 : "";
    if (strncmp(name, "socket:", 7) == 0) {
        const long family = (long)numberAt(&rest);
        const long type = (long)numberAt(&rest);
        report(name, raw(SYS_socket, family, type, 0, 0));
    } else if (strncmp(name, "socketpair:", 11) == 0) {
        const long family = (long)numberAt(&rest);
        const long type = (long)numberAt(&rest);
        int pair[2] = {-1, -1};
        const long result = raw(SYS_socketpair, family, type, 0, (long)pair);
        report(name, result < 0 ? result : pair[0]);
    } else if (strncmp(name, "ioctl:", 6) == 0) {
        const long request = (long)numberAt(&rest);
        // A terminal of its own, as the controlling one: what the server's
        // terminal is to a child that shares its session.
        if (setsid() < 0) _exit(2);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
        const int terminal = open(ptsname(master), O_RDWR);
        if (terminal < 0) _exit(2);
        char argument[64] = {'x'};
        const long result = raw(SYS_ioctl, terminal, request, (long)argument, 0);
        dprintf(1, "%s %s\n", name, result < 0 ? strerrorname_np((int)-result) : "ok");
    } else if (strncmp(name, "keyctl:", 7) == 0) {
        const long operation = (long)numberAt(&rest);
        const long key = strtol(rest, NULL, 0);
        char buffer[256];
        const long result = raw(SYS_keyctl, operation, key, (long)buffer, (long)sizeof buffer);
        dprintf(1, "%s %s\n", name, result < 0 ? strerrorname_np((int)-result) : "ok");
    } else if (strcmp(name, "add_key") == 0) {
        const long result = syscall(SYS_add_key, "user", "kestrane-probe", "x", 1, -3 /* session keyring */);
        dprintf(1, "%s %s\n", name, result < 0 ? strerrorname_np(errno) : "ok");
    } else if (strcmp(name, "request_key") == 0) {
        const long result = syscall(SYS_request_key, "user", "kestrane-probe", NULL, -3 /* session keyring */);
        dprintf(1, "%s %s\n", name, result < 0 ? strerrorname_np(errno) : "ok");
    } else if (strcmp(name, "getaddrinfo") == 0 || strncmp(name, "getaddrinfo:", 12) == 0) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_flags = AI_ADDRCONFIG;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* answer = NULL;
        const int failed = getaddrinfo(rest, "80", &hints, &answer);
        if (failed != 0) {
            dprintf(1, "%s %s\n", name, gai_strerror(failed));
            return;
        }
        int inet = 0, inet6 = 0;
        for (const struct addrinfo* a = answer; a != NULL; a = a->ai_next) {
            inet |= a->ai_family == AF_INET;
            inet6 |= a->ai_family == AF_INET6;
        }
        freeaddrinfo(answer);
        dprintf(1, "%s ok%s%s\n", name, inet ? " inet" : "", inet6 ? " inet6" : "");
    } else if (strcmp(name, "sweep") == 0) {
        sweep();
#if defined(__x86_64__)
    } else if (strcmp(name, "int80-socketcall") == 0) {
        // int 0x80 reads only the low 32 bits of the pointer.
        int* arguments =
            mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (arguments == MAP_FAILED) _exit(2);
        arguments[0] = AF_UNIX;
        arguments[1] = SOCK_STREAM;
        arguments[2] = 0;
        report(name, int80(102 /* socketcall */, 1 /* SYS_SOCKET */, (long)(uintptr_t)arguments, 0));
    } else if (strcmp(name, "int80-socket") == 0) {
        report(name, int80(359 /* socket */, AF_UNIX, SOCK_STREAM, 0));
    } else if (strcmp(name, "int80-keyctl") == 0) {
        const long result = int80(288 /* keyctl */, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0);
        dprintf(1, "%s %s\n", name, result < 0 ? strerrorname_np((int)-result) : "ok");
    } else if (strcmp(name, "x32-socket") == 0) {
        report(name, raw(0x40000000L | SYS_socket, AF_UNIX, SOCK_STREAM, 0, 0));
#endif
    } else {
        dprintf(1, "%s unknown\n", name);
    }
}

int main(int argc, char** argv) {
    if (argc < 4) {
        dprintf(2,
                "usage: %s <abstract stream name> <stream socket path> <abstract datagram name> <case>...\n",
                argv[0]);
        return 2;
    }
    abstractStream = argv[1];
    streamPath = argv[2];
    abstractDatagram = argv[3];
    for (int i = 4; i < argc; ++i) {
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            runCase(argv[i]);
            _exit(0);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return 1;
        }
        if (WIFSIGNALED(status)) {
            dprintf(1, "%s killed SIG%s\n", argv[i], sigabbrev_np(WTERMSIG(status)));
        } else if (WEXITSTATUS(status) != 0) {
            dprintf(1, "%s exit %d\n", argv[i], WEXITSTATUS(status));
        }
    }
    return 0;
}
