#pragma once
// Confines every path the commander tools touch to a fixed set of allow-root
// directories.
//
// Construction opens each allow-root as a directory descriptor and keeps it
// (the root is pinned). A resolution never trusts path text: it walks the
// requested path one component at a time with openat from a pinned
// descriptor, refusing symbolic links, ".." escapes, special files, multiply
// linked files, "..namedfork" components and whatever the secret-file
// denylist names. System directories, the unscoped home directory and the
// product's own configuration and runtime directories can never become
// allow-roots, and nothing inside those two product directories is ever
// resolved, wherever an environment variable placed them.
//
// Paths compare as bytes: a decomposed spelling never selects a composed root.
//
// The path-returning operations leave no descriptor open; the caller that then
// opens the returned path again races a rename of a parent. The open* forms
// return the verified descriptors instead, and callers that act on the target
// use those (openat/renameat relative to `parent`). A pinned root is handed
// out only as a new open of it (openat "."), so closing what a caller got
// never unpins a root, and two listings of a root never share a position.
//
// Errors: CommanderError (ERR_INVALID_ALLOW_ROOT at construction;
// ERR_FS_OUTSIDE_ALLOW_ROOT, ERR_FS_SPECIAL_OR_HARDLINK_DENIED and
// ERR_FS_SECRET_DENYLIST on resolution) and ServiceError invalidParameter with
// the parameter "path". Every descriptor a failed resolution opened is closed
// before the error leaves.
//
// Threads: after construction the jail is immutable; resolutions may run on
// any thread at once.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Environment.h"
#include "support/Files.h"

namespace kestrane {

struct ResolvedJailPath {
    std::string realPath;      // canonical real path of the target
    std::string rootRealPath;  // real path of the allow-root that holds it
    std::string relativePath;  // below the root, no leading "/"; "." for the root
    bool isDirectory = false;
    uint64_t fileSize = 0;
    double modifiedAt = 0;  // seconds since 1970
    uint16_t posixMode = 0;  // st_mode & 07777

    friend bool operator==(const ResolvedJailPath&, const ResolvedJailPath&) = default;
};

struct JailCreationTarget {
    std::string parentDirPath;   // real path of the directory that will hold the file
    std::string fileName;        // last component, unchanged
    std::string fullTargetPath;  // parentDirPath + "/" + fileName
    std::string rootRealPath;

    friend bool operator==(const JailCreationTarget&, const JailCreationTarget&) = default;
};

// An existing target with the descriptors the resolution verified. `leaf` is
// the target itself (opened O_RDONLY|O_NONBLOCK|O_NOFOLLOW), `parent` the
// directory that holds it and `leafName` its name there. For the root itself
// `parent` is invalid and `leafName` is ".".
struct PinnedExistingPath {
    ResolvedJailPath path;
    UniqueFd leaf;
    UniqueFd parent;
    std::string leafName;
};

// A creation target: the verified parent directory and the leaf name to create
// or replace relative to it.
struct PinnedCreationTarget {
    JailCreationTarget target;
    UniqueFd parent;
};

class PathJail {
  public:
    static constexpr std::string_view kDefaultOutsideReason =
        "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.";

    // Validates and pins each root in order (duplicates by real path are
    // pinned once, the first occurrence wins). `environment` supplies HOME,
    // TMPDIR and KESTRANE_CONFIG_DIR for the forbidden and protected
    // directories and for "~" in requested paths, and must outlive the jail;
    // `uid` names the runtime directory. Throws CommanderError
    // invalidAllowRoot; a failed construction holds no descriptor.
    explicit PathJail(const std::vector<std::string>& allowRoots,
                      const Environment& environment = ProcessEnvironment::instance(), uid_t uid = ::getuid());
    ~PathJail();
    PathJail(const PathJail&) = delete;
    PathJail& operator=(const PathJail&) = delete;

    // Real paths of the pinned roots, configuration order.
    [[nodiscard]] const std::vector<std::string>& canonicalRoots() const { return canonicalRoots_; }
    // Real paths of the product's configuration and runtime directories, as
    // resolved at construction (the nearest existing ancestor's real path with
    // the rest appended).
    [[nodiscard]] const std::vector<std::string>& protectedDirectories() const { return protected_; }
    // Whether a real path is one no resolution may return: on the secret-file
    // denylist, or at or below a protected directory. Walkers that meet
    // entries below a resolved directory apply it to each entry's real path.
    [[nodiscard]] bool isRefusedRealPath(std::string_view realPath) const;

    // A target that must exist; with allowDirectory false a directory is refused.
    [[nodiscard]] ResolvedJailPath resolveExisting(std::string_view path, bool allowDirectory) const;
    [[nodiscard]] PinnedExistingPath openExisting(std::string_view path, bool allowDirectory) const;

    // A file that may not exist yet; with createParentDirs true, missing parent
    // directories are created with mode 0700.
    [[nodiscard]] JailCreationTarget resolveForCreation(std::string_view path, bool createParentDirs) const;
    [[nodiscard]] PinnedCreationTarget openForCreation(std::string_view path, bool createParentDirs) const;
    // What openForCreation(path, true) would give, without making anything:
    // with every parent folder present, the same; with one missing, `parent`
    // is invalid and the paths are those the missing folders will have. The
    // same checks and errors, but "Parent directory does not exist.".
    [[nodiscard]] PinnedCreationTarget planCreation(std::string_view path) const;

    // The real path of an open descriptor (readlink of /proc/self/fd/<n>, then
    // realpath, trailing slashes stripped); nullopt when the kernel has none or
    // the object was deleted.
    [[nodiscard]] static std::optional<std::string> fdRealPath(int fd);

  private:
    struct PinnedRoot {
        std::string realPath;
        std::string rawPrefix;
        UniqueFd fd;
    };
    struct Selection {
        const PinnedRoot* root = nullptr;
        std::vector<std::string> segments;
    };
    struct Walk;

    enum class CreationMode { existingParents, makeParents, plan };
    [[nodiscard]] PinnedCreationTarget openCreation(std::string_view path, CreationMode mode) const;
    [[nodiscard]] Selection selectRootAndSegments(std::string_view path) const;
    [[nodiscard]] bool isProtected(std::string_view realPath) const;

    const Environment& environment_;
    std::vector<PinnedRoot> pinned_;
    std::vector<std::string> canonicalRoots_;
    std::vector<std::string> protected_;
};

}  // namespace kestrane
