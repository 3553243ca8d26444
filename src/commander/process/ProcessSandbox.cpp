#include "commander/process/ProcessSandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "support/Files.h"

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

SandboxPaths buildPaths(const std::vector<std::string>& canonicalRoots, const std::string& scratchDirectory,
                        const std::string& runtimeDirectory, const std::string& homeDirectory,
                        const std::string& configDirectory) {
    SandboxPaths paths;
    std::set<std::string> writable(canonicalRoots.begin(), canonicalRoots.end());
    if (!scratchDirectory.empty()) writable.insert(scratchDirectory);
    paths.writable.assign(writable.begin(), writable.end());  // std::set of std::string: byte order

    paths.denied.push_back(runtimeDirectory);
    // Without a home directory there is nothing to join the subpaths to (a
    // bare ".ssh" would name a folder of the server's working directory).
    if (!homeDirectory.empty()) {
        for (const std::string_view subpath : kProtectedHomeSubpaths) {
            paths.denied.push_back(joinPath(homeDirectory, subpath));
        }
    }
    paths.denied.push_back(configDirectory);
    return paths;
}

std::vector<std::string> wrapperArguments(const SandboxPaths& paths, const std::string& workingDirectory,
                                          const std::string& programPath, const std::vector<std::string>& arguments) {
    std::vector<std::string> out = baseArguments();
    for (const std::string& path : paths.writable) {
        out.insert(out.end(), {"--bind", path, path});
    }
    std::set<std::string> hidden;
    for (const std::string& path : paths.denied) {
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
    out.insert(out.end(), {"--chdir", workingDirectory, "--", programPath});
    out.insert(out.end(), arguments.begin(), arguments.end());
    return out;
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
