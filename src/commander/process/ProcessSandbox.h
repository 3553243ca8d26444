#pragma once
// The confinement of supervised children: bubblewrap at a fixed path, never
// looked up in PATH. A wrapped child sees the whole file system read-only,
// gets private empty temporary folders (/tmp, /var/tmp, /dev/shm and the
// user's /run/user/<uid>), may write only inside the allow-roots and its
// scratch directory (bound back in), sees empty read-only directories in place
// of the runtime directory, the credential folders under the home directory
// and the configuration directory, reads /dev/null in place of the X
// authority files (the display's cookie), keeps the network over IP, lives in its own
// namespaces (a PID namespace, so that a group kill of the wrapper ends
// everything inside) and holds no capability, so that a server running as
// root cannot hand its child the power to unmount what is hidden or to
// remount the root writable.
//
// A seccomp filter, handed to the wrapper as a descriptor, keeps the child
// off the same user's servers (the display, the session bus, key agents,
// terminal multiplexers), which listen on Unix-domain sockets on the file
// system or in the abstract namespace, where a read-only mount does not stop
// a connect; and off the terminal it shares with the server. It works as an
// allow-list: socket() makes only IP sockets (AF_INET, AF_INET6), every other
// family fails with EACCES (Unix, netlink, packet, vsock, ...); socketpair()
// makes only connected Unix stream and seqpacket pairs (a datagram pair could
// send to any named socket); the ioctls TIOCSTI and TIOCLINUX, which can put
// input into a terminal, fail with EACCES (not EPERM, the kernel's own
// answer, so the filter's refusal can be told apart); keyctl, add_key and
// request_key fail with EACCES, so the child can neither read nor add to the
// person's session, user or process keyrings (Kerberos caches, AFS tokens);
// io_uring_setup fails with ENOSYS (its socket operation would bypass the
// rules). The family, the
// type and the request are compared on their low 32 bits only, as the kernel
// reads them, so no value in the upper half of the register slips past. A
// system call through another architecture's table (int 0x80 from an x86-64
// child, or the x32 bit) kills the calling process with SIGSYS.
//
// The rules travel on the wrapper's command line; nothing is written to a
// file. The wrapper passes the program's exit status through (137 for a
// program killed by SIGKILL).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Files.h"

namespace kestrane::ProcessSandbox {

inline constexpr std::string_view kWrapperPath = "/usr/bin/bwrap";

// Credential folders under the home directory that a child may neither read
// nor write, in this order.
inline constexpr std::string_view kProtectedHomeSubpaths[] = {
    ".ssh", ".aws", ".gnupg", ".kube", ".orvanto/kestrane", ".local/share/keyrings", ".password-store",
};

// Credential files under the home directory that a child may neither read
// nor write: the X authority file, whose cookie opens a display that listens
// on TCP (ssh's X11 forwarding, a server started with -listen tcp). A file is
// never made when it is missing (an empty folder in its place would break the
// person's own X clients).
inline constexpr std::string_view kProtectedHomeFiles[] = {".Xauthority"};

// The start-up reason of strict mode inside a place where the wrapper cannot
// build its namespaces.
inline constexpr std::string_view kNestingReason =
    "Strict process sandboxing (--sandbox-proc) cannot nest inside an already-sandboxed parent process.";

// The line a server prints once when the automatic mode has to run children
// directly.
inline constexpr std::string_view kUnsandboxedWarning =
    "[WARN] Child processes run unconfined, without a sandbox: bubblewrap is missing or cannot create namespaces "
    "here. They can read the home directory's credential folders, reach the same user's display, session bus, key "
    "agents and terminals, and write anywhere this user may. Install bubblewrap, or start with --no-sandbox-proc "
    "to silence this.";

// The line a server prints once when the automatic mode confines children
// but cannot build the socket filter (libseccomp cannot be loaded).
inline constexpr std::string_view kUnfilteredWarning =
    "[WARN] Child processes run in the sandbox without its socket filter: libseccomp cannot be loaded here. "
    "They can connect to the same user's display, session bus, key agents and terminals over Unix-domain "
    "sockets. Install libseccomp2, or start with --sandbox-proc to refuse such starts.";

// The descriptor number the wrapper reads the seccomp filter from.
inline constexpr int kFilterDescriptor = 3;

// The seccomp program (classic BPF, as the wrapper's --seccomp reads it) in
// an anonymous file positioned at its start, or an invalid descriptor when
// libseccomp cannot be loaded or cannot build it here. Every system call is
// allowed but these, compared on the low 32 bits of each argument:
//   socket: any family but AF_INET and AF_INET6       -> EACCES
//   socketpair: any family but AF_UNIX                -> EACCES
//   socketpair(AF_UNIX): any type but SOCK_STREAM and SOCK_SEQPACKET (the
//     type's low four bits; SOCK_NONBLOCK and SOCK_CLOEXEC may be added) -> EACCES
//   ioctl: TIOCSTI, TIOCLINUX                         -> EACCES
//   keyctl, add_key, request_key (any arguments)      -> EACCES
//   io_uring_setup                                    -> ENOSYS
// The program is for the build's own architecture only: a call that comes
// through another table (the 32-bit x86 one, or x86-64 calls with the x32
// bit) kills the process (SECCOMP_RET_KILL_PROCESS, SIGSYS).
[[nodiscard]] UniqueFd socketFilterProgram();

// The server without a sandbox for its children: marks it non-dumpable, so
// that a child of the same user can neither read its memory, environment and
// descriptors through /proc nor attach to it.
void markProcessNonDumpable();

// Runs `wrapperPath` with the base arguments on /bin/true (no input, output to
// /dev/null) and waits for it: true when it exited 0. Blocks for the run.
[[nodiscard]] bool runProbe(const std::string& wrapperPath);
// runProbe, once per process and wrapper path; later calls answer the kept result.
[[nodiscard]] bool probeOnce(const std::string& wrapperPath);

// Where the wrapper is, and the check that it can build its namespaces here.
// Tests inject both.
struct SandboxHost {
    std::string wrapperPath = std::string(kWrapperPath);
    // True when the wrapper at the given path can build its namespaces here.
    std::function<bool(const std::string& wrapperPath)> probe = probeOnce;
};

// What one start does with the sandbox.
enum class SandboxDecision {
    direct,               // run the program itself
    wrap,                 // run it under the wrapper
    refuseMissing,        // strict mode, no wrapper: ERR_PLATFORM_UNSUPPORTED
    refuseNesting,        // strict mode, the probe failed: ERR_PROC_COMMAND_DENYLIST
};

// The mode table. `wrapperPresent` and `probeSucceeded` are called only when
// the mode needs them: disabled never looks at the wrapper, and the probe
// runs only once the wrapper is there.
[[nodiscard]] SandboxDecision decide(bool disabled, bool strict, const std::function<bool()>& wrapperPresent,
                                     const std::function<bool()>& probeSucceeded);

// The wrapper's arguments every wrapped start and the probe share: the read-only
// root, devices, /proc, new namespaces except the network, death with the
// parent, no capabilities.
[[nodiscard]] const std::vector<std::string>& baseArguments();

// The folders every wrapped child gets empty and private, whether or not
// they exist here: /tmp, /var/tmp, /dev/shm and /run/user/<uid>.
[[nodiscard]] std::vector<std::string> privateTemporaryFolders(uid_t uid);

// The lists a wrapped start renders.
struct SandboxPaths {
    // The allow-roots and the scratch directory (when not empty), duplicates
    // collapsed, sorted by bytes.
    std::vector<std::string> writable;
    // The runtime directory, each home directory joined with each protected
    // subpath, then the configuration directory; as given, not yet resolved.
    std::vector<std::string> denied;
    // Each home directory joined with each protected home file, then the
    // server's X authority file (XAUTHORITY) when it names one; hidden like
    // `denied` when they exist, never made when they do not.
    std::vector<std::string> deniedFiles;
    // Folders covered by an empty private tmpfs (privateTemporaryFolders).
    std::vector<std::string> privateTemporary;
};

// `homeDirectories`: the account's home (from the password database) and the
// HOME of the environment; empty ones and repeats are left out.
// `xauthorityFile`: the XAUTHORITY of the server's environment; left out when
// empty or relative.
[[nodiscard]] SandboxPaths buildPaths(const std::vector<std::string>& canonicalRoots,
                                      const std::string& scratchDirectory, const std::string& runtimeDirectory,
                                      const std::vector<std::string>& homeDirectories,
                                      const std::string& configDirectory, const std::string& xauthorityFile = {});

// A denied directory that does not exist yet cannot be covered, and one that
// appears while a child runs (the configuration folder written later by the
// server, a credential folder made inside an allow-root) would be visible to
// it. Before a start this creates, with mode 0700 and missing parents 0700,
// each missing denied path that lies inside a writable path, and the runtime
// and configuration directories (`ownDirectories`) wherever they are; so the
// wrapper can cover them with an empty tmpfs. Throws CommanderError
// procCommandDenylist naming the folder when one cannot be made.
void createMissingDeniedDirectories(const SandboxPaths& paths, const std::vector<std::string>& ownDirectories);

// The wrapper's arguments (without the wrapper path itself) for one start:
// the base arguments, a writable bind per writable path, then each denied path
// and each denied file that exists (a denied file inside a private temporary
// folder and no writable path is left out: it is out of sight already), resolved through its links: a directory is covered by an empty
// read-only tmpfs, anything else by /dev/null read-only; a missing one is left
// out (a mount point would otherwise be made on the real file system). The
// denied mounts come after the binds, so they hold inside an allow-root too.
// The private temporary folders and the writable binds go in order of depth
// (a folder before what lies inside it; at the same path the tmpfs first), so
// an allow-root or the scratch directory under /tmp is bound back over the
// private /tmp. With `filterDescriptor`, "--seccomp" and that number; with
// `reportDescriptor`, "--info-fd" and that number (the wrapper writes there
// once its set-up is done and it again dies with its parent). Then
// the working directory, "--", the program's real path and its arguments.
[[nodiscard]] std::vector<std::string> wrapperArguments(const SandboxPaths& paths, const std::string& workingDirectory,
                                                        const std::string& programPath,
                                                        const std::vector<std::string>& arguments,
                                                        std::optional<int> filterDescriptor = std::nullopt,
                                                        std::optional<int> reportDescriptor = std::nullopt);

}  // namespace kestrane::ProcessSandbox
