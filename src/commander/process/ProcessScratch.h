#pragma once
// The private scratch folders of supervised children: one per supervisor,
// under the server's TMPDIR (else "/tmp"), named after the server that owns
// it: "orvanto-proc-scratch-<pid>-<start time>-<uuid>", where the start time
// is the owner's, in clock ticks since boot (/proc/<pid>/stat). A folder
// whose owner died without removing it (a server killed with SIGKILL) is
// recognised by that name and removed by the next server that starts.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/ProcessFacts.h"

namespace kestrane::ProcessScratch {

inline constexpr std::string_view kPrefix = Proc::kScratchFolderPrefix;

// A fresh folder name for a supervisor of this process.
[[nodiscard]] std::string folderNameForThisProcess();

// Whether the server named in a scratch folder's name (the last path
// component, or a whole path) is dead: Proc::scratchFolderOwnerIsGone, the
// test `cleanup` makes too.
[[nodiscard]] bool scratchOwnerIsDead(std::string_view folderName);

// Removes the scratch folders in `base` that are this user's (effective uid),
// real directories (no link), and whose owner is dead. Never follows a link;
// errors leave a folder in place. Returns how many were removed.
size_t sweepDeadScratchFolders(const std::string& base);

}  // namespace kestrane::ProcessScratch
