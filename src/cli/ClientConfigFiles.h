#pragma once
// Helpers for writing the AI clients' configuration files, shared by the
// command line and the setup app. The files are the user's own: they are read
// through symbolic links with readFileIfPresent and replaced whole with
// atomicReplace (src/support/Files.h) at mode 0600, because they hold other
// servers' keys and our remote token.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/Files.h"
#include "support/JsonFwd.h"

namespace kestrane::ClientConfigFiles {

// A backup copy: its path, or why none could be written.
struct Backup {
    std::optional<std::string> path;
    std::string problem;  // "<call> <path>: <reason>" when `path` is absent
};

// Copies `content` into `backupDir` (created 0700 with its parents when
// missing) as "<stem>-<seconds>.bak", or "<stem>-<seconds>-<n>.bak" with the
// first n from 1 whose name is free: an existing backup is never replaced.
// The file is created 0600 with O_EXCL before its first byte and fsync'ed.
// Run as root, the folders made and the copy belong to the owner of the
// nearest folder that was there (makeClientFolders). A failure leaves no
// partial file and is reported, never thrown.
[[nodiscard]] Backup writeBackup(const std::string& backupDir, std::string_view stem, int64_t seconds,
                                 std::string_view content);

// A client file as it was read: its bytes ("" when there is no file) and
// the stamp of the very file that was opened (nullopt when there was none).
struct ReadSnapshot {
    std::string content;
    std::optional<FileStamp> stamp;
};

// Reads `path` following symbolic links, like readFileIfPresent (a FIFO
// cannot hang it; anything but a regular file is refused), and stamps the
// opened file before reading it. Throws SystemError naming the failed call.
[[nodiscard]] ReadSnapshot readSnapshot(const std::string& path);

// Whether two stamps name the same unchanged file: device, inode, size and
// modification time to the nanosecond. A client that rewrites its file in
// place changes the size or the time; one that renames a new file over it
// changes the inode.
[[nodiscard]] bool sameFileState(const FileStamp& a, const FileStamp& b);

// How many times mergeAndReplace reads and merges a file that keeps changing
// under it before it gives up.
inline constexpr int kMergeAttempts = 3;

// One read-merge-replace of a client file that its own program may rewrite
// at any moment.
struct MergePlan {
    // The merged text for the bytes read ("" for a missing file). It may
    // throw to refuse the file; nothing is written then. Called once per
    // attempt.
    std::function<std::string(const std::string& existing)> merge;
    // The new file's permission bits, from what was read.
    std::function<mode_t(const ReadSnapshot& read)> mode;
    // Reads the file; readSnapshot unless the caller words its own errors.
    std::function<ReadSnapshot(const std::string& path)> read = readSnapshot;
    // Where the replaced bytes are copied first; no backups when absent.
    std::optional<std::string> backupDir;
    std::string backupStem;
    int64_t backupSeconds = 0;
    // Runs once the merged text waits in its temporary, right before the
    // file is compared with what was read: where a test plays the other
    // writer.
    std::function<void()> beforeReplace;
    // Called when the file belongs to another user and this process, not
    // being root, could not give the merged file back to that owner: writing
    // it would take the file from its owner. It must throw (the caller's own
    // error, worded with foreignFolderProblem); nothing is read or written.
    // Unset: std::runtime_error with that text.
    std::function<void(const ForeignFolder& file)> refuseForeignOwner;
};

struct MergeResult {
    enum class Outcome {
        unchanged,     // the merge gave the bytes the file holds: nothing written, nothing backed up
        written,       // the merged text replaced the file
        keptChanging,  // every attempt found the file changed before the rename: nothing written
    };
    Outcome outcome = Outcome::unchanged;
    ReadSnapshot read;                      // what the last attempt read
    std::optional<std::string> backupPath;  // the copy of the bytes that were replaced
    // Why there is no backup of a written file: no file or an empty one
    // (nothing to keep), or the failure of writeBackup.
    std::string backupNote;
};

// Reads `target` (never a symbolic link: the caller resolves one first),
// merges, backs up the bytes read when they are not empty and differ from
// the last copy made, writes the merged text to a temporary beside the file
// and renames it over the file only when the file still has the stamp it was
// read with (still absent, when it was). A file changed in between is read
// and merged again, up to kMergeAttempts times in all. The file keeps its
// owner and group: run as root (sudo -E with the user's HOME), the merged
// file is given to the owner of the file it replaces, or, for a new file, to
// the owner of its folder; run as another user than the owner, the merge is
// refused first (`refuseForeignOwner`). Throws what `read`, `merge` and
// `refuseForeignOwner` throw, and SystemError when the temporary cannot be
// written, given its owner or renamed; on every path no temporary is left
// behind.
[[nodiscard]] MergeResult mergeAndReplace(const std::string& target, const MergePlan& plan);

// mkdir -p of a client file's folder (mode `mode` for each folder made).
// Run as root, each folder it makes is given to the owner and group of the
// nearest folder that was already there, so that a run with sudo -E leaves
// no folder in the user's home that the user's client cannot write. 0 or
// errno.
[[nodiscard]] int makeClientFolders(const std::string& folder, mode_t mode);

// The 1-based line of the first byte that is not UTF-8 text; nullopt for
// valid UTF-8.
[[nodiscard]] std::optional<size_t> firstNonUtf8Line(std::string_view text);

// Why `text` is not a JSON document, from the parser's message: the
// parser's reason without its error number and without the bytes it last
// read (a client file may hold keys), and the line — "<reason> (line N)".
[[nodiscard]] std::string jsonProblem(std::string_view text, std::string_view parserMessage);

// The file that writing `path` replaces: the final target of a symbolic link
// (a dotfiles link stays a link and its target gets the new text, written in
// the target's own folder), else `path` itself.
[[nodiscard]] std::string writeTarget(const std::string& path);

// The 1-based line that a JSON parser's message names ("... at line N, ..."),
// or nullopt when it names none.
[[nodiscard]] std::optional<size_t> jsonErrorLine(std::string_view parserMessage);

// `document` in the writer's pretty form (sorted keys, `"key" : value`, "\/")
// and one final line feed: the text of a JSON client file.
[[nodiscard]] std::string jsonFileText(const Json& document);

}  // namespace kestrane::ClientConfigFiles
