#include "support/ProcessFacts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <vector>

#include "support/Files.h"

namespace kestrane::Proc {

namespace {

// The kernel never hands out a pid above this (PID_MAX_LIMIT).
constexpr long kLargestPid = 4'194'304;

template <typename T>
bool parseDecimal(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessFacts> parseStat(std::string_view text) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcessFacts facts;
    std::string_view head = text.substr(0, open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (!parseDecimal(head, facts.pid)) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(close + 1);
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        const size_t end = rest.find_first_of(" \n");
        const std::string_view field = rest.substr(0, end);
        if (!field.empty()) fields.push_back(field);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // After the name: state, parent, group, session, ..., the start time is
    // the twentieth.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    facts.state = fields[0][0];
    if (!parseDecimal(fields[1], facts.parent) || !parseDecimal(fields[3], facts.session) ||
        !parseDecimal(fields[19], facts.startTime)) {
        return std::nullopt;
    }
    return facts;
}

std::optional<std::string> statTextOf(pid_t pid) {
    try {
        return readFileIfPresent("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return std::nullopt;  // ESRCH: it ended while being read
    }
}

std::optional<ProcessFacts> factsOf(pid_t pid) {
    const std::optional<std::string> text = statTextOf(pid);
    if (!text) return std::nullopt;
    return parseStat(*text);
}

uint64_t startTimeOf(pid_t pid) {
    const std::optional<ProcessFacts> facts = factsOf(pid);
    return facts ? facts->startTime : 0;
}

std::optional<pid_t> scratchFolderOwner(std::string_view name) {
    if (!name.starts_with(kScratchFolderPrefix)) return std::nullopt;
    name.remove_prefix(kScratchFolderPrefix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || name[0] == '0') return std::nullopt;
    long pid = 0;
    if (!parseDecimal(name.substr(0, dash), pid) || pid < 1 || pid > kLargestPid) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool scratchFolderOwnerIsGone(std::string_view name) {
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::optional<pid_t> pid = scratchFolderOwner(name);
    if (!pid) return false;
    // "<pid>-<start time>-…": the start time runs to the next dash.
    std::string_view rest = name.substr(kScratchFolderPrefix.size());
    rest.remove_prefix(rest.find('-') + 1);
    const size_t dash = rest.find('-');
    uint64_t startTime = 0;
    if (dash == std::string_view::npos || !parseDecimal(rest.substr(0, dash), startTime) || startTime == 0) {
        return false;
    }
    const std::optional<ProcessFacts> owner = factsOf(*pid);
    return !owner || owner->startTime != startTime;
}

size_t sweepDeadScratchFolders(const std::string& base, uid_t uid) {
    const UniqueFd directory = openFile(base, O_RDONLY | O_DIRECTORY).fd;
    if (!directory) return 0;
    size_t removed = 0;
    for (const std::string& name : listDirectoryFd(directory.get()).value_or(std::vector<std::string>{})) {
        if (!scratchFolderOwnerIsGone(name)) continue;
        struct stat st {};
        if (::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        std::error_code ignored;
        // remove_all removes links inside, never what they name.
        if (std::filesystem::remove_all(joinPath(base, name), ignored) > 0 && !ignored) ++removed;
    }
    return removed;
}

}  // namespace kestrane::Proc
