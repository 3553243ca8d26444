#pragma once
// The read-only side of the jailed file system: read a byte range of a file,
// stat a file or directory, list a directory tree, search file contents.
//
// Every target passes the secret-file denylist (the path as given and the
// resolved relative path) and the jail. Nothing is opened again by path text
// after the jail's walk: reads and stats use the descriptor the walk verified,
// and listings and searches descend with openat relative to the directory
// they are reading (O_NOFOLLOW), inspect entries with fstatat without
// following links, and open files with O_NOFOLLOW|O_NONBLOCK before fstat. A
// directory swapped for a link after resolution is therefore never followed.
// Entries that are links, special files, multiply linked files, names that
// are not UTF-8, or whose relative path, name or real path the denylist or
// the jail's protected directories refuse, are left out silently.
//
// Errors: CommanderError (the jail's, ERR_FS_SECRET_DENYLIST,
// ERR_RESOURCE_CAP_EXCEEDED, ERR_FS_SPECIAL_OR_HARDLINK_DENIED), ServiceError
// invalidParameter, and SystemError for a failed read of an opened file or of
// the listed directory.
//
// Threads: no mutable state; calls may run at once on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commander/fs/FSRecords.h"
#include "commander/fs/PathJail.h"
#include "support/MonotonicClock.h"

namespace kestrane {

// Seams of the file services for tests; every member is optional.
struct FSServiceHooks {
    // Runs after the jail has resolved a target and before it is used.
    std::function<void()> afterResolve;
    // Lists an open directory (names without "." and ".."); nullopt when it
    // cannot be read. Default: listDirectoryFd.
    std::function<std::optional<std::vector<std::string>>(int directoryFd)> readDirectory;
    // Flushes a written file to storage: 0, or -1 with errno set. Default: fsync.
    std::function<int(int fd)> flush;
    // The clock of an edit's time budget. Default: the system's monotonic clock.
    const MonotonicClock* budgetClock = nullptr;
    // Runs once a write's or an edit's new content is in its temporary file,
    // just before the target is looked at one last time and replaced.
    std::function<void()> beforeReplace = {};
};

class FSReadAndSearchService {
  public:
    static constexpr int64_t kMaxReadBytes = 2097152;
    static constexpr uint64_t kMaxStatHashBytes = 4194304;
    static constexpr size_t kMaxListEntries = 2000;
    static constexpr int64_t kMaxSearchFilesVisited = 10000;
    static constexpr double kMaxSearchWallSeconds = 5.0;
    static constexpr int64_t kMaxSearchResults = 500;
    static constexpr size_t kPreviewClusters = 240;

    // `jail` and `clock` must outlive the service; the clock bounds searches.
    explicit FSReadAndSearchService(const PathJail& jail,
                                    const MonotonicClock& clock = SystemMonotonicClock::instance(),
                                    FSServiceHooks hooks = {});

    // Bytes [offset, offset + count) of a regular file; without a length at
    // most 2 MiB may remain after the offset. The digest covers the whole file
    // when it is at most 4 MiB, else only the returned bytes.
    [[nodiscard]] FSReadOutput readFile(std::string_view path, uint64_t offset, std::optional<int64_t> length) const;
    [[nodiscard]] FSStatOutput statPath(std::string_view path) const;
    // Depth-first pre-order, siblings by the code points of their NFC forms;
    // maxDepth clamped to 1...16; at most 2000 entries (then truncated). An
    // empty or absent glob lists everything.
    [[nodiscard]] FSListing listDirectory(std::string_view path, int64_t maxDepth,
                                          const std::optional<std::string>& glob) const;
    // Lines of UTF-8 files that contain `pattern` (or match it as an ICU
    // regular expression), at most one match per line; bounded by
    // clamp(maxResults, 1, 500) matches, 10000 files and 5 s of the monotonic
    // clock, checked between entries and inside every regular-expression
    // match. A bound that stops the search sets truncated.
    [[nodiscard]] FSSearchResult searchFiles(std::string_view path, const std::string& pattern, bool isRegex,
                                             int64_t maxResults) const;

    // SHA-256 as 64 lower-case hexadecimal characters.
    [[nodiscard]] static std::string sha256Hex(std::string_view bytes);
    // Grapheme-based "*" (any run, "/" included) and "?" with one backtrack
    // point; a literal equal to the candidate's character wins over "*".
    [[nodiscard]] static bool matchesGlob(std::string_view pattern, std::string_view candidate);

  private:
    struct SearchState;
    void scanFile(int directoryFd, const std::string& name, const std::string& relativePath, SearchState& state) const;
    void scanOpenedFile(int fd, const std::string& relativePath, SearchState& state) const;
    [[nodiscard]] std::optional<std::vector<std::string>> readDirectory(int directoryFd) const;

    const PathJail& jail_;
    const MonotonicClock& clock_;
    FSServiceHooks hooks_;
};

}  // namespace kestrane
