#include "commander/fs/FSReadAndSearchService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "commander/fs/LiteralSearch.h"
#include "commander/fs/SecretFileDenylist.h"
#include "core/CommanderError.h"
#include "core/DigestEngine.h"
#include "core/ServiceError.h"
#include "support/Base64.h"
#include "support/Files.h"
#include "support/LazyLibrary.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

void gateRelative(const std::string& relativePath) {
    if (!relativePath.empty() && relativePath != ".") SecretFileDenylist::assertAllowed(relativePath);
}

// `count` bytes from `offset`, fewer at end of file; EINTR retried.
std::string preadRange(int fd, uint64_t offset, uint64_t count, const std::string& label) {
    std::string out;
    if (count == 0) return out;
    out.resize(count);
    uint64_t pos = 0;
    while (pos < count) {
        const ssize_t n = ::pread(fd, out.data() + pos, count - pos, static_cast<off_t>(offset + pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError("pread", label, errno);
        }
        if (n == 0) break;
        pos += static_cast<uint64_t>(n);
    }
    out.resize(pos);
    return out;
}

// fstat of a descriptor the jail opened: a regular file with one link, or
// else ERR_FS_SPECIAL_OR_HARDLINK_DENIED. Returns the size.
uint64_t verifiedRegularSize(int fd, const std::string& label) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwSystemError("fstat", label, errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink >= 2) throw CommanderError::fsSpecialOrHardlinkDenied();
    return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string childPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The path relative to the allow-root: "." for the root, the rest below it,
// or the path unchanged when it is not below.
std::string relativeToRoot(const std::string& fullPath, const std::string& rootRealPath) {
    if (fullPath == rootRealPath) return ".";
    const std::string prefix = Text::endsWith(rootRealPath, "/") ? rootRealPath : rootRealPath + "/";
    if (Text::startsWith(fullPath, prefix)) return fullPath.substr(prefix.size());
    return fullPath;
}

struct AllowedEntry {
    bool isDirectory = false;
    uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// An entry of a directory being walked, inspected without following a link:
// only directories and singly linked regular files, and nothing the denylist
// (relative path, bare name) or the jail (real path) refuses.
std::optional<AllowedEntry> inspectEntry(const PathJail& jail, int directoryFd, const std::string& name,
                                         const std::string& relativePath, const std::string& fullPath) {
    struct stat st {};
    if (::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return std::nullopt;
    if (SecretFileDenylist::isDenied(relativePath) || SecretFileDenylist::isDenied(name)) return std::nullopt;
    if (jail.isRefusedRealPath(fullPath)) return std::nullopt;
    return AllowedEntry{S_ISDIR(st.st_mode), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, st.st_dev,
                        st.st_ino};
}

// A subdirectory met by a walk, opened relative to its parent and proved to
// be the directory that was inspected.
UniqueFd openSubdirectory(int directoryFd, const std::string& name, const AllowedEntry& entry) {
    UniqueFd fd(::openat(directoryFd, name.c_str(), kDirectoryFlags));
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != entry.device || st.st_ino != entry.inode) return UniqueFd();
    return fd;
}

// Names of a walked directory that JSON can carry, sorted by the code points
// of their NFC forms.
std::vector<std::string> sortedNames(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return !Text::isValidUtf8(name); });
    Text::sortNfc(names);
    return names;
}

std::string formatMode(uint16_t mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
    return buffer;
}

struct ListWalk {
    const PathJail& jail;
    std::string rootRealPath;
    int64_t depthLimit = 1;
    std::optional<std::string> glob;
    bool globHasSlash = false;
    FSListing listing;
};

}  // namespace

// The mutable state of one search.
struct FSReadAndSearchService::SearchState {
    const std::string& pattern;
    bool isRegex = false;
    size_t cap = 1;
    double deadline = 0;
    const MonotonicClock& clock;
    std::unique_ptr<icu::RegexPattern> compiled;
    std::unique_ptr<icu::RegexMatcher> matcher;
    FSSearchResult result;
    bool stopped = false;

    [[nodiscard]] bool pastDeadline() const { return clock.seconds() >= deadline; }
    void stop() {
        result.truncated = true;
        stopped = true;
    }
};

namespace {

// ICU calls this every few thousand steps of a match; false abandons it.
UBool matchCallback(const void* context, int32_t /*steps*/) {
    const auto* deadline = static_cast<const std::pair<const MonotonicClock*, double>*>(context);
    return deadline->first->seconds() < deadline->second;
}

}  // namespace

FSReadAndSearchService::FSReadAndSearchService(const PathJail& jail, const MonotonicClock& clock, FSServiceHooks hooks)
    : jail_(jail), clock_(clock), hooks_(std::move(hooks)) {}

std::string FSReadAndSearchService::sha256Hex(std::string_view bytes) {
    return DigestEngine::sha256(bytes);
}

std::optional<std::vector<std::string>> FSReadAndSearchService::readDirectory(int directoryFd) const {
    if (hooks_.readDirectory) return hooks_.readDirectory(directoryFd);
    return listDirectoryFd(directoryFd);
}

FSReadOutput FSReadAndSearchService::readFile(std::string_view path, uint64_t offset,
                                              std::optional<int64_t> length) const {
    SecretFileDenylist::assertAllowed(path);
    if (length && *length < 0) throw ServiceError::invalidParameter("length", "length must be non-negative.");
    if (length && *length > kMaxReadBytes) {
        throw CommanderError::resourceCapExceeded("fs_read requested length exceeds 2 MiB per-call limit.");
    }
    const PinnedExistingPath pinned = jail_.openExisting(path, false);
    gateRelative(pinned.path.relativePath);
    if (hooks_.afterResolve) hooks_.afterResolve();
    const std::string& realPath = pinned.path.realPath;
    const uint64_t size = verifiedRegularSize(pinned.leaf.get(), realPath);

    const uint64_t remaining = offset >= size ? 0 : size - offset;
    uint64_t count = remaining;
    if (length) {
        count = std::min(remaining, static_cast<uint64_t>(*length));
    } else if (remaining > static_cast<uint64_t>(kMaxReadBytes)) {
        throw CommanderError::resourceCapExceeded(
            "fs_read exceeds 2 MiB per-call limit; pass offset and length <= 2097152.");
    }
    const std::string data = preadRange(pinned.leaf.get(), offset, count, realPath);

    FSReadOutput out;
    if (size > kMaxStatHashBytes || (offset == 0 && data.size() == size)) {
        out.sha256 = sha256Hex(data);
    } else {
        out.sha256 = sha256Hex(preadRange(pinned.leaf.get(), 0, size, realPath));
    }
    if (data.find('\0') != std::string::npos || !Text::isValidUtf8(data)) {
        out.encoding = "base64";
        out.content = base64Encode(data);
    } else {
        out.encoding = "utf-8";
        out.content = data;
    }
    out.path = realPath;
    out.byteLength = static_cast<int64_t>(data.size());
    out.totalFileSize = size;
    out.truncated = offset + data.size() < size;
    return out;
}

FSStatOutput FSReadAndSearchService::statPath(std::string_view path) const {
    SecretFileDenylist::assertAllowed(path);
    const PinnedExistingPath pinned = jail_.openExisting(path, true);
    gateRelative(pinned.path.relativePath);
    if (hooks_.afterResolve) hooks_.afterResolve();
    FSStatOutput out;
    out.path = pinned.path.realPath;
    out.isDirectory = pinned.path.isDirectory;
    out.sizeBytes = pinned.path.fileSize;
    out.modifiedAt = pinned.path.modifiedAt;
    out.posixPermissions = formatMode(pinned.path.posixMode);
    if (!pinned.path.isDirectory && pinned.path.fileSize <= kMaxStatHashBytes) {
        const uint64_t size = verifiedRegularSize(pinned.leaf.get(), out.path);
        if (size <= kMaxStatHashBytes) out.sha256 = sha256Hex(preadRange(pinned.leaf.get(), 0, size, out.path));
    }
    return out;
}

bool FSReadAndSearchService::matchesGlob(std::string_view patternText, std::string_view candidateText) {
    const std::vector<std::string> pattern = Text::graphemeClusters(patternText);
    const std::vector<std::string> candidate = Text::graphemeClusters(candidateText);
    size_t p = 0;
    size_t c = 0;
    std::optional<size_t> starP;
    size_t starC = 0;
    while (c < candidate.size()) {
        if (p < pattern.size() && (pattern[p] == "?" || pattern[p] == candidate[c])) {
            ++p;
            ++c;
        } else if (p < pattern.size() && pattern[p] == "*") {
            starP = p;
            starC = c;
            ++p;
        } else if (starP) {
            ++starC;
            c = starC;
            p = *starP + 1;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == "*") ++p;
    return p == pattern.size();
}

namespace {

// One directory of a listing, then its subdirectories within the depth limit.
// The recursion holds at most 16 descriptors, one per open ancestor.
void walkList(ListWalk& walk, int directoryFd, const std::string& directoryPath, int64_t depth, bool isRoot,
              const std::function<std::optional<std::vector<std::string>>(int)>& readDirectory) {
    errno = 0;
    std::optional<std::vector<std::string>> names = readDirectory(directoryFd);
    if (!names) {
        if (isRoot) throwSystemError("readdir", directoryPath, errno != 0 ? errno : EIO);
        return;
    }
    for (const std::string& name : sortedNames(std::move(*names))) {
        const std::string full = childPath(directoryPath, name);
        const std::string relative = relativeToRoot(full, walk.rootRealPath);
        const std::optional<AllowedEntry> entry = inspectEntry(walk.jail, directoryFd, name, relative, full);
        if (!entry) continue;
        const bool matches =
            !walk.glob || FSReadAndSearchService::matchesGlob(*walk.glob, walk.globHasSlash ? relative : name);
        if (matches) {
            if (walk.listing.entries.size() >= FSReadAndSearchService::kMaxListEntries) {
                walk.listing.truncated = true;
                return;
            }
            walk.listing.entries.push_back(FSListEntry{relative, entry->isDirectory, entry->isDirectory ? 0 : entry->size});
        }
        if (entry->isDirectory && depth < walk.depthLimit) {
            // A subdirectory that cannot be opened is listed with no children.
            const UniqueFd child = openSubdirectory(directoryFd, name, *entry);
            if (child) walkList(walk, child.get(), full, depth + 1, false, readDirectory);
            if (walk.listing.truncated) return;
        }
    }
}

}  // namespace

FSListing FSReadAndSearchService::listDirectory(std::string_view path, int64_t maxDepth,
                                                const std::optional<std::string>& glob) const {
    SecretFileDenylist::assertAllowed(path);
    const PinnedExistingPath pinned = jail_.openExisting(path, true);
    gateRelative(pinned.path.relativePath);
    if (!pinned.path.isDirectory) throw ServiceError::invalidParameter("path", "Target path is not a directory.");
    if (hooks_.afterResolve) hooks_.afterResolve();
    ListWalk walk{jail_, pinned.path.rootRealPath, std::clamp<int64_t>(maxDepth, 1, 16), std::nullopt, false, {}};
    if (glob && !glob->empty()) {
        walk.glob = *glob;
        walk.globHasSlash = glob->find('/') != std::string::npos;
    }
    walkList(walk, pinned.leaf.get(), pinned.path.realPath, 1, true,
             [this](int fd) { return readDirectory(fd); });
    return std::move(walk.listing);
}

void FSReadAndSearchService::scanFile(int directoryFd, const std::string& name, const std::string& relativePath,
                                      SearchState& state) const {
    const UniqueFd fd(::openat(directoryFd, name.c_str(), kFileFlags));
    if (!fd) return;
    scanOpenedFile(fd.get(), relativePath, state);
}

void FSReadAndSearchService::scanOpenedFile(int fd, const std::string& relativePath, SearchState& state) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink >= 2) return;
    if (st.st_size > kMaxReadBytes) return;
    state.result.filesVisited += 1;
    std::string text;
    try {
        text = preadRange(fd, 0, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, relativePath);
    } catch (const SystemError&) {
        return;
    }
    if (text.find('\0') != std::string::npos || !Text::isValidUtf8(text)) return;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(nullptr, &utext_close);
    size_t start = 0;
    int64_t lineNumber = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) {
            end = text.size();
            // The piece after a final line feed is not a line.
            if (start == text.size() && start != 0) break;
        }
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNumber;
        start = end + 1;

        // The budget holds inside a file too, whichever kind of pattern.
        if (state.pastDeadline()) {
            state.stop();
            return;
        }
        bool matched = false;
        if (state.isRegex) {
            status = U_ZERO_ERROR;
            utext.reset(utext_openUTF8(utext.release(), line.data(), static_cast<int64_t>(line.size()), &status));
            state.matcher->reset(utext.get());
            matched = state.matcher->find(status);
            if (status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT) {
                state.stop();
                return;
            }
            if (U_FAILURE(status)) matched = false;
        } else {
            matched = LiteralSearch::contains(line, state.pattern);
        }
        if (matched) {
            if (state.result.matches.size() >= state.cap) {
                state.stop();
                return;
            }
            const std::string preview = Text::graphemeCount(line) > kPreviewClusters
                                            ? Text::graphemePrefix(line, kPreviewClusters)
                                            : std::string(line);
            state.result.matches.push_back(FSSearchMatch{relativePath, lineNumber, preview});
        }
        if (last) break;
    }
}

FSSearchResult FSReadAndSearchService::searchFiles(std::string_view path, const std::string& pattern, bool isRegex,
                                                   int64_t maxResults) const {
    if (pattern.empty()) throw ServiceError::invalidParameter("pattern", "Search pattern must not be empty.");
    SearchState state{pattern, isRegex, 1, 0, clock_, nullptr, nullptr, {}, false};
    if (isRegex) {
        if (const std::optional<std::string> failure = loadTextLibraries()) {
            throw LibraryUnavailableError(describeUnloadableLibrary(
                "The Unicode library ICU, needed for regular expressions,", *failure));
        }
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        const icu::UnicodeString source = icu::UnicodeString::fromUTF8(pattern);
        state.compiled.reset(icu::RegexPattern::compile(source, 0, parseError, status));
        if (U_SUCCESS(status) && state.compiled) state.matcher.reset(state.compiled->matcher(status));
        if (U_FAILURE(status) || !state.matcher) {
            throw ServiceError::invalidParameter("pattern", "Invalid regular expression.");
        }
    }
    SecretFileDenylist::assertAllowed(path);
    const PinnedExistingPath pinned = jail_.openExisting(path, true);
    gateRelative(pinned.path.relativePath);
    if (hooks_.afterResolve) hooks_.afterResolve();

    state.cap = static_cast<size_t>(std::clamp<int64_t>(maxResults, 1, kMaxSearchResults));
    state.deadline = clock_.seconds() + kMaxSearchWallSeconds;
    const std::pair<const MonotonicClock*, double> deadline{&clock_, state.deadline};
    if (state.matcher) {
        UErrorCode status = U_ZERO_ERROR;
        state.matcher->setMatchCallback(&matchCallback, &deadline, status);
    }

    if (!pinned.path.isDirectory) {
        scanOpenedFile(pinned.leaf.get(), pinned.path.relativePath, state);
    } else {
        struct Frame {
            UniqueFd fd;
            std::string path;
            std::vector<std::pair<std::string, AllowedEntry>> subdirectories;
            size_t next = 0;
        };
        // Open descriptors: the directory being searched and its ancestors.
        std::vector<Frame> stack;
        const auto enter = [&](UniqueFd fd, std::string directoryPath) {
            if (state.pastDeadline()) return state.stop();
            Frame frame{std::move(fd), std::move(directoryPath), {}, 0};
            std::optional<std::vector<std::string>> names = readDirectory(frame.fd.get());
            for (const std::string& name : sortedNames(names.value_or(std::vector<std::string>{}))) {
                if (state.pastDeadline()) return state.stop();
                const std::string full = childPath(frame.path, name);
                const std::string relative = relativeToRoot(full, pinned.path.rootRealPath);
                const std::optional<AllowedEntry> entry = inspectEntry(jail_, frame.fd.get(), name, relative, full);
                if (!entry) continue;
                if (entry->isDirectory) {
                    frame.subdirectories.emplace_back(name, *entry);
                    continue;
                }
                if (entry->size > static_cast<uint64_t>(kMaxReadBytes)) continue;
                if (state.result.filesVisited >= kMaxSearchFilesVisited) return state.stop();
                scanFile(frame.fd.get(), name, relative, state);
                if (state.stopped) return;
            }
            stack.push_back(std::move(frame));
        };
        enter(UniqueFd(::fcntl(pinned.leaf.get(), F_DUPFD_CLOEXEC, 0)), pinned.path.realPath);
        while (!state.stopped && !stack.empty()) {
            Frame& top = stack.back();
            if (top.next >= top.subdirectories.size()) {
                stack.pop_back();
                continue;
            }
            const auto& [name, entry] = top.subdirectories[top.next++];
            UniqueFd child = openSubdirectory(top.fd.get(), name, entry);
            if (!child) continue;
            std::string childFull = childPath(top.path, name);
            enter(std::move(child), std::move(childFull));
        }
    }

    std::stable_sort(state.result.matches.begin(), state.result.matches.end(),
                     [](const FSSearchMatch& a, const FSSearchMatch& b) {
                         if (a.relativePath != b.relativePath) return Text::nfcLess(a.relativePath, b.relativePath);
                         return a.lineNumber < b.lineNumber;
                     });
    return std::move(state.result);
}

}  // namespace kestrane
