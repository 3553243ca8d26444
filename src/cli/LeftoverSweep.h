#pragma once
// What `cleanup` removes besides expired tickets and sessions: the
// temporaries of whole-file writes that died before their rename in the
// runtime, remote and configuration directories, and the scratch folders of
// process supervisors whose server is gone.

#include <sys/types.h>

#include "support/Environment.h"

namespace kestrane::LeftoverSweep {

// A write in progress never takes this long (seconds).
inline constexpr double temporaryLifetime = 900;

// Sweeps the runtime directory of `uid` (its stores' temporaries, by age),
// "remote" in it (every temporary, once
// the locks of its two writers are held; by age when they cannot be), the
// persistent configuration directory (the broker record's temporaries at
// any age when no broker holds its lock, other temporaries by age), and the
// scratch folders of dead servers under TMPDIR (else "/tmp"), told the way a
// starting server tells them (Proc::sweepDeadScratchFolders). Failures are
// skipped: this is tidying.
void sweep(const Environment& environment, uid_t uid, double now);

}  // namespace kestrane::LeftoverSweep
