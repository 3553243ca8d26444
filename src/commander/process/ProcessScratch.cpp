#include "commander/process/ProcessScratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>

#include "commander/process/ProcessFamily.h"
#include "support/Files.h"
#include "support/Random.h"

namespace kestrane::ProcessScratch {

namespace {

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string folderNameForThisProcess() {
    const pid_t pid = ::getpid();
    return std::string(kPrefix) + std::to_string(pid) + "-" + std::to_string(ProcessFamily::startTimeOf(pid)) + "-" +
           uuidV4(UuidCase::lower);
}

bool scratchOwnerIsDead(std::string_view folderName) {
    const size_t slash = folderName.rfind('/');
    if (slash != std::string_view::npos) folderName.remove_prefix(slash + 1);
    if (folderName.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = folderName.substr(kPrefix.size());
    const size_t firstDash = rest.find('-');
    if (firstDash == std::string_view::npos) return false;
    const size_t secondDash = rest.find('-', firstDash + 1);
    if (secondDash == std::string_view::npos) return false;
    const std::optional<pid_t> pid = number<pid_t>(rest.substr(0, firstDash));
    const std::optional<uint64_t> startTime = number<uint64_t>(rest.substr(firstDash + 1, secondDash - firstDash - 1));
    if (!pid || !startTime || *pid <= 0 || *startTime == 0) return false;
    const std::optional<ProcessFamily::ProcessFacts> owner = ProcessFamily::factsOf(*pid);
    return !owner || owner->startTime != *startTime;
}

size_t sweepDeadScratchFolders(const std::string& base) {
    const UniqueFd directory(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return 0;
    const std::optional<std::vector<std::string>> names = listDirectoryFd(directory.get());
    if (!names) return 0;
    size_t removed = 0;
    for (const std::string& name : *names) {
        if (name.compare(0, kPrefix.size(), kPrefix) != 0 || !scratchOwnerIsDead(name)) continue;
        struct stat st {};
        if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        // remove_all removes a link itself, never what it points to.
        if (std::filesystem::remove_all(joinPath(base, name), ignored) > 0 && !ignored) ++removed;
    }
    return removed;
}

}  // namespace kestrane::ProcessScratch
