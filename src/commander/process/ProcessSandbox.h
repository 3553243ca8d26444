#pragma once
// The confinement of supervised children: bubblewrap at a fixed path, never
// looked up in PATH. A wrapped child sees the whole file system read-only,
// gets private empty temporary folders (/tmp, /var/tmp, /dev/shm and the
// user's /run/user/<uid>), may write only inside the allow-roots and its
// scratch directory (bound back in), never sees the runtime directory, the
// credential folders and cookie files under the home directory, the
// configuration directory or the server's X authority file (each folder on the
// way to one, and on the way its links lead, down to the deepest that exists,
// is a private copy made at the start without the hidden names; planMounts),
// cannot read the kernel's key lists, keeps the network over IP, lives in its
// own namespaces (a PID namespace, so that a group kill of the wrapper ends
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

// Names under each home directory that a child may neither read nor write:
// every name that begins with one of these. The X authority file, with the
// temporaries xauth writes beside it before it renames one over it ("-n",
// "-c", "-l"), and startx's server cookies (".serverauth.<pid>"): their
// cookies open a display that listens on TCP (ssh's X11 forwarding, a server
// started with -listen tcp).
inline constexpr std::string_view kProtectedHomeFilePrefixes[] = {".Xauthority", ".serverauth."};

// The kernel's lists of the keys this user may view (their descriptions name
// the person's session keys): /dev/null is bound over each that exists, so a
// child reads neither.
inline constexpr std::string_view kKernelKeyLists[] = {"/proc/keys", "/proc/key-users"};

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

// Whether this process can make a user and mount namespace of its own and
// mount there (ChildSpawner's private mounts): a child that tries exits 0.
// Run once per process; later calls answer the kept result. Blocks for the try.
[[nodiscard]] bool privateMountsWork();

// Where the wrapper is, and the check that it can build its namespaces here.
// Tests inject both.
struct SandboxHost {
    std::string wrapperPath = std::string(kWrapperPath);
    // True when the wrapper at the given path can build its namespaces here.
    std::function<bool(const std::string& wrapperPath)> probe = probeOnce;
    // The folders a child gets empty and private; privateTemporaryFolders of
    // the real user when not set (a test sets none, to see its fixture).
    std::optional<std::vector<std::string>> privateTemporary = std::nullopt;
    // True when the private copies may be made before the wrapper starts
    // (far faster than the wrapper's own mounts); else the wrapper makes them.
    std::function<bool()> privateMounts = privateMountsWork;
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

// One of the server's own folders as the server names it when it opens it:
// the text its stores walk, links and all.
struct OwnFolder {
    enum class Kind { runtime, configuration };
    std::string path;
    Kind kind = Kind::runtime;
};

// What a wrapped start hides and what it lets the child write.
struct SandboxPaths {
    // The allow-roots and the scratch directory (when not empty), duplicates
    // collapsed, sorted by bytes.
    std::vector<std::string> writable;
    // The server's own folders: the runtime directory, then the
    // configuration directory, each its real path (as named while missing).
    std::vector<std::string> own;
    // The same two as the server names them.
    std::vector<OwnFolder> ownNamed;
    // The person's protected paths: each home joined with each protected
    // subpath, then the server's X authority file (XAUTHORITY).
    std::vector<std::string> person;
    // Each home joined with each protected file prefix: every name in that
    // home that begins with the prefix is hidden.
    std::vector<std::string> personPrefixes;
    // The home directories, where the private copies of the person's
    // protected paths begin.
    std::vector<std::string> homes;
    // Folders covered by an empty private tmpfs (privateTemporaryFolders).
    std::vector<std::string> privateTemporary;
};

// `runtimeDirectory`, `configDirectory`: as the server names them (TMPDIR's
// and KESTRANE_CONFIG_DIR's text made absolute); `own` gets their real paths.
// `homeDirectories`: the account's home (from the password database) and the
// HOME of the environment; empty ones and repeats are left out.
// `xauthorityFile`: the XAUTHORITY of the server's environment; left out when
// empty or relative.
[[nodiscard]] SandboxPaths buildPaths(const std::vector<std::string>& canonicalRoots,
                                      const std::string& scratchDirectory, const std::string& runtimeDirectory,
                                      const std::vector<std::string>& homeDirectories,
                                      const std::string& configDirectory, const std::string& xauthorityFile = {});

// A folder the child sees as a private copy made at its start: an empty
// tmpfs with the folder's permission bits, holding a read-only bind of every
// entry the real folder had then (a symbolic link is made as the same link,
// never bound through), less the hidden names, then made read-only. Names the
// real folder gains later, and a name renamed over in it, never show; an
// entry that is itself a level of a hidden path is a private copy too.
struct FolderView {
    struct Entry {
        enum class Kind { bind, link, view };
        std::string name;
        Kind kind = Kind::bind;
        std::string linkTarget;  // link: the link's text
    };
    std::string path;
    mode_t mode = 0700;
    UniqueFd folder;             // the real folder, opened when the copy was planned
    std::vector<Entry> entries;  // sorted by name bytes
};

// How a wrapped start keeps every hidden path out of the child's sight.
struct MountLayout {
    // The private copies, a folder before the copies inside it. Each starts at
    // the home that holds a hidden path, else at the hidden path's folder.
    std::vector<FolderView> views;
    // The server's own folders that lie inside a writable path: that folder
    // stays the real one, and these are covered in place by an empty
    // read-only tmpfs (made first when missing).
    std::vector<std::string> covered;
};

// Refuses the allow-roots with which no wrapped start could be made safe,
// reading the folders as they are now; planMounts refuses the same at every
// start, and a server checks them once when it starts, before any ticket.
// Throws CommanderError invalidAllowRoot, the reason naming the allow-root,
// the folder and the step, when an allow-root
// - lies inside a hidden path, or holds one of the person's (in a folder the
//   child may write, such a name could be replaced or made while it runs);
// - holds a folder or a link on the way to one of the server's own folders,
//   walked as the server names it: the child could rename or replace that
//   entry and put a folder of its own, with approval tickets or grants it
//   wrote, where the server looks. Only what is a mount point in the child's
//   view stays put: an allow-root itself, and the server's own folder, which
//   is covered in place. So the runtime folder may lie directly in an
//   allow-root (TMPDIR equal to it), and so may the configuration folder;
//   a name still missing on the way counts as the folder the server will
//   make there.
void checkAllowRoots(const SandboxPaths& paths);

// Plans the mounts for `paths`, reading the folders as they are now. Each
// hidden path is walked one name at a time, following links as the person's
// own programs would (at most 40, as the kernel): where it leads is hidden
// too, and where a name on the way is missing, the deepest folder that exists
// is copied without that name, so nothing made below it later shows through
// any path. A hidden name that is a symbolic link also hides what it names (a
// link it leads to, and where that leads). A hidden path in
// a private temporary folder is out of sight already (unless a writable path
// brings it back). Throws CommanderError:
// - invalidAllowRoot for what checkAllowRoots refuses;
// - procCommandDenylist when a hidden path lies directly in "/", of which no
//   private copy is made.
[[nodiscard]] MountLayout planMounts(const SandboxPaths& paths);

// The hidden path (a prefix ends in "*") that holds `path`, a real path, as
// planMounts would hide it; nullopt when none does. A program there cannot
// run in the sandbox: its file is out of the child's sight.
[[nodiscard]] std::optional<std::string> hiddenFolderHolding(const SandboxPaths& paths, const std::string& path);

// checkAllowRoots, then hiddenFolderHolding of `program`, from one reading
// of the hidden paths: the checks of a start before its ticket.
[[nodiscard]] std::optional<std::string> checkAllowRootsFor(const SandboxPaths& paths, const std::string& program);

// One step of making a private copy.
struct ViewStep {
    enum class Kind {
        tmpfs,     // the copy's empty tmpfs, with `mode`
        bind,      // entry `name` of views[view].folder bound read-only on `path`
        link,      // a symbolic link with the text `name` at `path`
        readOnly,  // the copy at `path` made read-only
    };
    Kind kind = Kind::tmpfs;
    std::string path;
    size_t view = 0;
    std::string name;
    mode_t mode = 0700;
};

// The copies that lie inside no other, by index.
[[nodiscard]] std::vector<size_t> outermostViews(const MountLayout& layout);
// The steps that make views[index] with every copy inside it, in order: its
// tmpfs, its entries by name (a copy inside it made in its entry's place),
// then read-only.
[[nodiscard]] std::vector<ViewStep> viewSteps(const MountLayout& layout, size_t index);

// Makes each of the server's own folders that is missing, with mode 0700 and
// missing parents 0700, so a covered one exists to be covered. Throws
// CommanderError procCommandDenylist naming the folder when one cannot be made.
void createOwnDirectories(const SandboxPaths& paths);

// One wrapped start's program and descriptors.
struct WrappedStart {
    std::string workingDirectory;
    std::string programPath;  // what the wrapper runs (the start check's shell, or the program)
    std::vector<std::string> arguments;
    std::optional<int> filterDescriptor;  // "--seccomp N"
    std::optional<int> reportDescriptor;  // "--info-fd N": written once the set-up is done
    // The checked program file, opened when the start was validated, as the
    // child's descriptor N: `programLink` (programLinkFor) is made a link to
    // /proc/self/fd/N in a private read-only folder, after every other mount,
    // for the program to be executed through. Nothing is mounted on the
    // program's own path, which the child may replace, remove or clean away.
    std::optional<int> programDescriptor;
    std::string programLink;
};

// The private folder of a wrapped child's view that holds the link its
// program is executed through: inside the wrapper's own /dev (an allow-root
// may never lie there).
inline constexpr std::string_view kProgramLinkFolder = "/dev/.kestrane-program";

// The link a binary at `programPath` is executed through: named like the
// program (its last component), so the process's name (/proc/<pid>/comm),
// which the kernel takes from the executed name, is the program's own.
[[nodiscard]] std::string programLinkFor(const std::string& programPath);

// The wrapper's arguments (without the wrapper path itself): the base
// arguments, /dev/null over the kernel's key lists, then in order of depth (a folder before what lies inside it; at
// one path the private temporary folder, then the private copy, then the
// writable bind) each private temporary folder that exists, each private copy
// of `layout` when `viewsInArguments` (else the copies are made before the
// wrapper starts, ChildSpawner's private mounts), and a writable bind per
// writable path; then the covered folders, the program's link, the filter
// and report descriptors, the working directory, "--", the program and its
// arguments. An allow-root or the scratch directory under /tmp is so bound
// back over the private /tmp.
[[nodiscard]] std::vector<std::string> wrapperArguments(const SandboxPaths& paths, const MountLayout& layout,
                                                        bool viewsInArguments, const WrappedStart& start);

}  // namespace kestrane::ProcessSandbox
