#pragma once
// The confinement of supervised children: bubblewrap at a fixed path, never
// looked up in PATH. A wrapped child sees the whole file system read-only,
// may write only inside the allow-roots and its scratch directory, sees empty
// read-only directories in place of the runtime directory, the credential
// folders under the home directory and the configuration directory, keeps the
// network, lives in its own namespaces (a PID namespace, so that a group kill
// of the wrapper ends everything inside) and holds no capability, so that a
// server running as root cannot hand its child the power to unmount what is
// hidden or to remount the root writable.
//
// The rules travel on the wrapper's command line; nothing is written to a
// file. The wrapper passes the program's exit status through (137 for a
// program killed by SIGKILL).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::ProcessSandbox {

inline constexpr std::string_view kWrapperPath = "/usr/bin/bwrap";

// Credential folders under the home directory that a child may neither read
// nor write, in this order.
inline constexpr std::string_view kProtectedHomeSubpaths[] = {
    ".ssh", ".aws", ".gnupg", ".kube", ".orvanto/kestrane", ".local/share/keyrings", ".password-store",
};

// The start-up reason of strict mode inside a place where the wrapper cannot
// build its namespaces.
inline constexpr std::string_view kNestingReason =
    "Strict process sandboxing (--sandbox-proc) cannot nest inside an already-sandboxed parent process.";

// The line a server prints once when the automatic mode has to run children
// directly.
inline constexpr std::string_view kUnsandboxedWarning =
    "[WARN] Child processes run without a sandbox: bubblewrap is missing or cannot create namespaces here. "
    "Install bubblewrap, or start with --no-sandbox-proc to silence this.";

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

// The two lists a wrapped start renders.
struct SandboxPaths {
    // The allow-roots and the scratch directory (when not empty), duplicates
    // collapsed, sorted by bytes.
    std::vector<std::string> writable;
    // The runtime directory, the home directory joined with each protected
    // subpath, then the configuration directory; as given, not yet resolved.
    std::vector<std::string> denied;
};

[[nodiscard]] SandboxPaths buildPaths(const std::vector<std::string>& canonicalRoots,
                                      const std::string& scratchDirectory, const std::string& runtimeDirectory,
                                      const std::string& homeDirectory, const std::string& configDirectory);

// The wrapper's arguments (without the wrapper path itself) for one start:
// the base arguments, a writable bind per writable path, then each denied path
// that exists, resolved through its links: a directory is covered by an empty
// read-only tmpfs, anything else by /dev/null read-only; a missing one is left
// out (a mount point would otherwise be made on the real file system). The
// denied mounts come after the binds, so they hold inside an allow-root too.
// Then the working directory, "--", the program's real path and its arguments.
[[nodiscard]] std::vector<std::string> wrapperArguments(const SandboxPaths& paths, const std::string& workingDirectory,
                                                        const std::string& programPath,
                                                        const std::vector<std::string>& arguments);

}  // namespace kestrane::ProcessSandbox
