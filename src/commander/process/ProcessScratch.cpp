#include "commander/process/ProcessScratch.h"

#include <unistd.h>

#include "support/ProcessFacts.h"
#include "support/Random.h"

namespace kestrane::ProcessScratch {

std::string folderNameForThisProcess() {
    const pid_t pid = ::getpid();
    return std::string(kPrefix) + std::to_string(pid) + "-" + std::to_string(Proc::startTimeOf(pid)) + "-" +
           uuidV4(UuidCase::lower);
}

bool scratchOwnerIsDead(std::string_view folderName) { return Proc::scratchFolderOwnerIsGone(folderName); }

size_t sweepDeadScratchFolders(const std::string& base) { return Proc::sweepDeadScratchFolders(base, ::geteuid()); }

}  // namespace kestrane::ProcessScratch
