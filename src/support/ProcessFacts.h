#pragma once
// What /proc/<pid>/stat tells of a process, and the one test of whether the
// server that named a scratch folder after itself is still running.
//
// A pid alone does not name a process: the kernel hands a freed pid out
// again. A process is named by its pid and its start time (clock ticks since
// boot, which never repeat for one pid while the machine is up).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::Proc {

struct ProcessFacts {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    uint64_t startTime = 0;  // clock ticks since boot
    char state = '?';
};

// Fields of one /proc/<pid>/stat text; nullopt when it does not parse.
[[nodiscard]] std::optional<ProcessFacts> parseStat(std::string_view text);
// The stat text of one process; nullopt when it is gone (a process can end
// between a listing and the read).
[[nodiscard]] std::optional<std::string> statTextOf(pid_t pid);
// One process; nullopt when it is gone.
[[nodiscard]] std::optional<ProcessFacts> factsOf(pid_t pid);
// The start time of `pid`; 0 when it is gone.
[[nodiscard]] uint64_t startTimeOf(pid_t pid);

// The scratch folders of process supervisors are named after the server that
// owns them: "orvanto-proc-scratch-<pid>-<start time>-<uuid>".
inline constexpr std::string_view kScratchFolderPrefix = "orvanto-proc-scratch-";

// The server pid a scratch folder's name (its last component) carries: the
// pid in decimal without a leading zero and at most the kernel's largest
// pid. nullopt for any other name (a folder named by a UUID alone carries
// none, even when its first group is all digits).
[[nodiscard]] std::optional<pid_t> scratchFolderOwner(std::string_view name);

// Whether the server named in a scratch folder's name (the last path
// component, or a whole path) is gone: no process has that pid with that
// start time. False for a name that carries no pid and start time, whose
// owner cannot be told.
[[nodiscard]] bool scratchFolderOwnerIsGone(std::string_view name);

// Removes the scratch folders in `base` that are `uid`'s real directories (no
// link) and whose owner is gone, with what they hold (links inside are
// removed, never followed). Errors leave a folder in place. Returns how many
// were removed.
size_t sweepDeadScratchFolders(const std::string& base, uid_t uid);

}  // namespace kestrane::Proc
