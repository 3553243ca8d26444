#include "commander/process/ProcessSandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/CommanderError.h"
#include "support/Files.h"
#include "support/LazyLibrary.h"

extern char** environ;

namespace kestrane::ProcessSandbox {

SandboxDecision decide(bool disabled, bool strict, const std::function<bool()>& wrapperPresent,
                       const std::function<bool()>& probeSucceeded) {
    if (disabled) return SandboxDecision::direct;
    if (!wrapperPresent()) return strict ? SandboxDecision::refuseMissing : SandboxDecision::direct;
    if (!probeSucceeded()) return strict ? SandboxDecision::refuseNesting : SandboxDecision::direct;
    return SandboxDecision::wrap;
}

const std::vector<std::string>& baseArguments() {
    // No --new-session: the child's session and group are the supervisor's
    // (it starts the wrapper as a group leader), and a new session would keep
    // the group's SIGTERM from the program inside.
    static const std::vector<std::string> arguments = {
        "--ro-bind",     "/",           "/",                 //
        "--dev",         "/dev",                             //
        "--proc",        "/proc",                            //
        "--unshare-all", "--share-net", "--die-with-parent", //
        "--cap-drop",    "ALL",
    };
    return arguments;
}

std::vector<std::string> privateTemporaryFolders(uid_t uid) {
    return {"/tmp", "/var/tmp", "/dev/shm", "/run/user/" + std::to_string(uid)};
}

SandboxPaths buildPaths(const std::vector<std::string>& canonicalRoots, const std::string& scratchDirectory,
                        const std::string& runtimeDirectory, const std::vector<std::string>& homeDirectories,
                        const std::string& configDirectory, const std::string& xauthorityFile) {
    SandboxPaths paths;
    std::set<std::string> writable(canonicalRoots.begin(), canonicalRoots.end());
    if (!scratchDirectory.empty()) writable.insert(scratchDirectory);
    paths.writable.assign(writable.begin(), writable.end());  // std::set of std::string: byte order

    paths.denied.push_back(runtimeDirectory);
    std::set<std::string> homes;
    for (const std::string& home : homeDirectories) {
        // Without a home directory there is nothing to join the subpaths to (a
        // bare ".ssh" would name a folder of the server's working directory).
        if (home.empty() || !homes.insert(home).second) continue;
        for (const std::string_view subpath : kProtectedHomeSubpaths) {
            paths.denied.push_back(joinPath(home, subpath));
        }
        for (const std::string_view file : kProtectedHomeFiles) paths.deniedFiles.push_back(joinPath(home, file));
    }
    paths.denied.push_back(configDirectory);
    if (!xauthorityFile.empty() && xauthorityFile.front() == '/' &&
        std::find(paths.deniedFiles.begin(), paths.deniedFiles.end(), xauthorityFile) == paths.deniedFiles.end()) {
        paths.deniedFiles.push_back(xauthorityFile);
    }
    return paths;
}

namespace {

bool isInside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path.front() == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

size_t depthOf(const std::string& path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) - (path == "/" ? 1 : 0);
}

// mkdir -p with mode 0700 for every folder it makes; true when `path` is a
// directory at the end.
bool makeDirectories(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

void createMissingDeniedDirectories(const SandboxPaths& paths, const std::vector<std::string>& ownDirectories) {
    for (const std::string& path : paths.denied) {
        if (path.empty() || path.front() != '/') continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) continue;  // there: covered as it is (a dangling link stays)
        const bool own = std::find(ownDirectories.begin(), ownDirectories.end(), path) != ownDirectories.end();
        const bool writable = std::any_of(paths.writable.begin(), paths.writable.end(),
                                          [&](const std::string& folder) { return isInside(path, folder); });
        if (!own && !writable) continue;  // the child cannot make it; only the person can
        if (!makeDirectories(path)) {
            const SystemError failure("mkdir", path, errno);
            throw CommanderError::procCommandDenylist(
                std::string("The sandbox cannot hide a protected folder that does not exist yet (") +
                failure.what() + "); start refused.");
        }
    }
}

std::vector<std::string> wrapperArguments(const SandboxPaths& paths, const std::string& workingDirectory,
                                          const std::string& programPath, const std::vector<std::string>& arguments,
                                          std::optional<int> filterDescriptor, std::optional<int> reportDescriptor) {
    std::vector<std::string> out = baseArguments();
    struct Mount {
        std::string path;
        bool tmpfs;
    };
    std::vector<Mount> mounts;
    for (const std::string& path : paths.privateTemporary) {
        // A missing folder is left out: its mount point would have to be made
        // on the read-only root.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mounts.push_back({path, true});
    }
    for (const std::string& path : paths.writable) mounts.push_back({path, false});
    std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
        const size_t da = depthOf(a.path);
        const size_t db = depthOf(b.path);
        if (da != db) return da < db;
        return a.path == b.path && a.tmpfs && !b.tmpfs;
    });
    for (const Mount& mount : mounts) {
        if (mount.tmpfs) {
            out.insert(out.end(), {"--tmpfs", mount.path});
        } else {
            out.insert(out.end(), {"--bind", mount.path, mount.path});
        }
    }
    std::set<std::string> hidden;
    std::vector<std::string> covered = paths.denied;
    for (const std::string& file : paths.deniedFiles) {
        // A file in a private temporary folder is out of sight already,
        // unless a writable path brings it back (a mount there would only
        // make its folders in the private copy).
        const auto within = [&](const std::vector<std::string>& folders) {
            return std::any_of(folders.begin(), folders.end(),
                               [&](const std::string& folder) { return isInside(file, folder); });
        };
        if (within(paths.privateTemporary) && !within(paths.writable)) continue;
        covered.push_back(file);
    }
    for (const std::string& path : covered) {
        if (path.empty()) continue;
        // The mount goes on the object the path names: a link to a folder
        // elsewhere hides that folder.
        const std::optional<std::string> real = realPathOf(path);
        if (!real || !hidden.insert(*real).second) continue;
        struct stat st {};
        if (::stat(real->c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A read-only empty directory: the contents are gone and nothing
            // can be written there. Mode bits alone would not stop root.
            out.insert(out.end(), {"--tmpfs", *real, "--remount-ro", *real});
        } else {
            out.insert(out.end(), {"--ro-bind", "/dev/null", *real});
        }
    }
    if (filterDescriptor) out.insert(out.end(), {"--seccomp", std::to_string(*filterDescriptor)});
    if (reportDescriptor) out.insert(out.end(), {"--info-fd", std::to_string(*reportDescriptor)});
    out.insert(out.end(), {"--chdir", workingDirectory, "--", programPath});
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
}

namespace {

// One comparison of an argument: (value & mask) == datum. The mask never
// reaches the upper 32 bits.
struct MaskedValue {
    uint32_t mask;
    uint32_t datum;
};

void collectOthers(const std::vector<uint32_t>& values, uint32_t mask, uint32_t prefix, int bit,
                   std::vector<MaskedValue>& out) {
    if (bit < 0) return;  // every bit fixed: an allowed value itself
    const uint32_t flag = uint32_t{1} << bit;
    for (const uint32_t side : {uint32_t{0}, flag}) {
        std::vector<uint32_t> taken;
        for (const uint32_t value : values) {
            if ((value & flag) == side) taken.push_back(value);
        }
        if (taken.empty()) {
            out.push_back({mask | flag, prefix | side});
        } else {
            collectOthers(taken, mask | flag, prefix | side, bit - 1, out);
        }
    }
}

// Comparisons that together match exactly the values of the low `width` bits
// that are not in `allowed`. A seccomp rule can only name what it refuses, so
// an allow-list becomes its complement: walking the bits from the top, each
// branch that no allowed value takes is one comparison (the bits above it as
// the allowed values there have them, that bit as none has it). The bits above
// `width` are in no mask, so nothing there can change the answer.
std::vector<MaskedValue> everyValueBut(const std::vector<uint32_t>& allowed, int width) {
    std::vector<MaskedValue> out;
    collectOthers(allowed, 0, 0, width - 1, out);
    return out;
}

}  // namespace

UniqueFd socketFilterProgram() {
    if (loadSandboxLibraries()) return {};  // libseccomp cannot be loaded
    scmp_filter_ctx context = ::seccomp_init(SCMP_ACT_ALLOW);
    if (context == nullptr) return {};
    const auto release = [&] { ::seccomp_release(context); };
    constexpr uint32_t kRefused = SCMP_ACT_ERRNO(EACCES);
    constexpr uint64_t kLow32 = 0xffffffff;
    // The kernel reads the family, the type and the ioctl request as 32-bit
    // integers, whatever the upper half of the register holds: every rule
    // compares the low 32 bits only (a socket type's low four bits).
    bool built =
        // A call through another system-call table (int 0x80 or the x32 bit
        // from an x86-64 child) would meet none of the rules below: the
        // calling process is killed with SIGSYS instead (kernels before 4.14
        // can only kill the calling thread, libseccomp's own default).
        (::seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 ||
         ::seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL) == 0) &&
        ::seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0) == 0;
    for (const MaskedValue& family : everyValueBut({AF_INET, AF_INET6}, 32)) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(socket), 1,
                                            SCMP_A0(SCMP_CMP_MASKED_EQ, family.mask, family.datum)) == 0;
    }
    for (const MaskedValue& family : everyValueBut({AF_UNIX}, 32)) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(socketpair), 1,
                                            SCMP_A0(SCMP_CMP_MASKED_EQ, family.mask, family.datum)) == 0;
    }
    // The type carries SOCK_NONBLOCK and SOCK_CLOEXEC above its low four bits.
    for (const MaskedValue& type : everyValueBut({SOCK_STREAM, SOCK_SEQPACKET}, 4)) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(socketpair), 2,
                                            SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, AF_UNIX),
                                            SCMP_A1(SCMP_CMP_MASKED_EQ, type.mask, type.datum)) == 0;
    }
    for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
        built = built && ::seccomp_rule_add(context, kRefused, SCMP_SYS(ioctl), 1,
                                            SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, request)) == 0;
    }
    // The kernel's keyrings (the session keyring the child would inherit, the
    // user's, the process's) are refused whole: a child neither reads the
    // person's keys nor plants its own.
    for (const int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
        built = built && ::seccomp_rule_add(context, kRefused, call, 0) == 0;
    }
    if (!built) {
        release();
        return {};
    }
    UniqueFd file(::memfd_create("kestrane-seccomp", MFD_CLOEXEC));
    const bool exported = file && ::seccomp_export_bpf(context, file.get()) == 0 &&
                          ::lseek(file.get(), 0, SEEK_SET) == 0;
    release();
    if (!exported) return {};
    return file;
}

void markProcessNonDumpable() {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool runProbe(const std::string& wrapperPath) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> arguments = baseArguments();
    arguments.insert(arguments.end(), {"--", "/bin/true"});
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(wrapperPath.c_str()));
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, wrapperPath.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool probeOnce(const std::string& wrapperPath) {
    static std::mutex lock;
    static std::map<std::string, bool> answers;
    const std::lock_guard guard(lock);
    const auto it = answers.find(wrapperPath);
    if (it != answers.end()) return it->second;
    const bool answer = runProbe(wrapperPath);
    answers.emplace(wrapperPath, answer);
    return answer;
}

}  // namespace kestrane::ProcessSandbox
