#include "commander/fs/PathJail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "commander/fs/SecretFileDenylist.h"
#include "core/CommanderError.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kLeafFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

CommanderError outside(std::optional<std::string> reason = std::nullopt) {
    return CommanderError::fsOutsideAllowRoot(std::move(reason));
}

ServiceError badPath(std::string reason) {
    return ServiceError::invalidParameter("path", std::move(reason));
}

// The path with its last component removed and trailing slashes stripped;
// "" when nothing is left.
std::string parentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string parent(path.substr(0, slash));
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    return parent;
}

bool isAtOrBelow(std::string_view path, std::string_view base) {
    if (path == base) return true;
    if (base == "/") return Text::startsWith(path, "/");
    return path.size() > base.size() && Text::startsWith(path, base) && path[base.size()] == '/';
}

// The rest of `path` below `prefix`: "" when equal, the part after
// prefix + "/" when below, nullopt otherwise.
std::optional<std::string> extractSubpathSuffix(std::string_view path, std::string_view prefix) {
    const std::string p = stripTrailingSlashes(path);
    if (p == prefix) return std::string();
    const std::string withSlash = Text::endsWith(prefix, "/") ? std::string(prefix) : std::string(prefix) + "/";
    if (Text::startsWith(p, withSlash)) return p.substr(withSlash.size());
    return std::nullopt;
}

std::vector<std::string> normalizeRelativeSegments(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (out.empty()) throw outside("Parent '..' traversal escapes allow-root.");
            out.pop_back();
            continue;
        }
        out.emplace_back(piece);
    }
    return out;
}

// "/" for the fixed system directories and the Linux pseudo and account
// directories; the home candidates are added per construction.
const std::vector<std::string>& fixedForbiddenRoots() {
    static const std::vector<std::string> roots = {
        "/",    "/System", "/Library", "/etc", "/private/etc", "/var",  "/private/var", "/usr",
        "/bin", "/sbin",   "/dev",     "/proc", "/sys",        "/run",  "/boot",        "/root",
        "/home", "/opt",    "/srv",     "/snap", "/nix",
    };
    return roots;
}

// Folders the system and its package managers own: nothing below them may be
// a root (a sandboxed child could write there), except the world's shared
// temporary folder /var/tmp, and a home directory that a system keeps below
// /var (/var/home) with everything under it.
constexpr std::array<std::string_view, 6> kSystemTreePrefixes = {"/usr/", "/var/", "/opt/", "/srv/", "/snap/", "/nix/"};

bool isInsideSystemTree(std::string_view realRoot, const std::vector<std::string>& homes) {
    const bool inside = std::any_of(kSystemTreePrefixes.begin(), kSystemTreePrefixes.end(),
                                    [&](std::string_view prefix) { return Text::startsWith(realRoot, prefix); });
    if (!inside || isAtOrBelow(realRoot, "/var/tmp")) return false;
    return std::none_of(homes.begin(), homes.end(), [&](const std::string& home) {
        return !home.empty() && home != "/" && realRoot != home && isAtOrBelow(realRoot, home);
    });
}

constexpr std::array<std::string_view, 9> kForbiddenPrefixes = {
    "/System/", "/Library/Keychains", "/etc/", "/private/etc/", "/dev/", "/proc/", "/sys/", "/run/", "/boot/",
};

// Why a root the jail forbids is refused, and what to grant instead.
std::string forbiddenRootReason(const std::string& shown, const std::string& realRoot,
                                const std::vector<std::string>& homes, const std::vector<std::string>& ownDirectories) {
    const auto any = [](const std::vector<std::string>& list, const auto& test) {
        return std::any_of(list.begin(), list.end(), test);
    };
    const std::string head = "Allow-root " + shown;
    if (any(homes, [&](const std::string& home) { return home == realRoot; })) {
        return head + " is your whole home folder: grant a project folder inside it.";
    }
    if (any(homes, [&](const std::string& home) { return isAtOrBelow(home, realRoot); })) {
        return head + " contains your home folder: grant a project folder inside your home instead.";
    }
    if (any(ownDirectories, [&](const std::string& dir) { return isAtOrBelow(realRoot, dir); })) {
        return head + " holds " + std::string(KestraneIdentity::displayName) +
               "'s own settings and records: grant a project folder outside it.";
    }
    return head + " is a system folder: grant a project folder inside your home instead.";
}

std::set<std::string> buildForbiddenExactRoots(const Environment& environment) {
    std::set<std::string> forbidden(fixedForbiddenRoots().begin(), fixedForbiddenRoots().end());
    const std::string candidates[] = {stripTrailingSlashes(KestraneIdentity::accountHomeDirectory()),
                                      KestraneIdentity::resolvedHomeDirectoryPath(environment)};
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        forbidden.insert(candidate);
        if (std::optional<std::string> real = realPathOf(candidate)) {
            forbidden.insert(*real);
            if (std::string parent = parentOf(*real); !parent.empty()) forbidden.insert(parent);
        }
        if (std::string parent = parentOf(candidate); !parent.empty()) forbidden.insert(parent);
    }
    return forbidden;
}

// The real path of a directory that may not exist yet: the nearest existing
// ancestor resolved, the missing rest appended as written.
std::string resolveThroughNearestAncestor(const std::string& path) {
    std::string existing = stripTrailingSlashes(path);
    std::string rest;
    while (!existing.empty()) {
        if (std::optional<std::string> real = realPathOf(existing)) {
            if (rest.empty()) return *real;
            return *real == "/" ? "/" + rest : *real + "/" + rest;
        }
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos) break;
        const std::string name = existing.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
        if (existing == "/" && rest.empty()) break;
    }
    return stripTrailingSlashes(path);
}

// Whether the kernel cannot name an open descriptor's path within PATH_MAX.
bool fdPathTooLong(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(2 * PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno == ENAMETOOLONG;
    return n >= PATH_MAX;
}

// The refusal for a verified descriptor whose real path cannot be had: a path
// over the system's length limit says so; anything else is the jail's default.
[[noreturn]] void throwOutsideOrTooLong(int fd) {
    if (fdPathTooLong(fd)) {
        throw badPath("Path exceeds the system's length limit of " + std::to_string(PATH_MAX) + " bytes.");
    }
    throw outside();
}

// A descriptor of its own for a pinned root: the same folder opened again
// through the pinned descriptor, never a duplicate, which would share one
// directory position with every other reader of that root.
UniqueFd reopenRoot(int rootFd) {
    UniqueFd fresh(::openat(rootFd, ".", kDirectoryFlags));
    if (!fresh) throw outside();
    return fresh;
}

double modifiedSeconds(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

ResolvedJailPath recordFrom(std::string realPath, std::string rootRealPath, std::string relativePath,
                            const struct stat& st) {
    ResolvedJailPath out;
    out.realPath = std::move(realPath);
    out.rootRealPath = std::move(rootRealPath);
    out.relativePath = std::move(relativePath);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.modifiedAt = modifiedSeconds(st);
    out.posixMode = static_cast<uint16_t>(st.st_mode & 07777);
    return out;
}

}  // namespace

// The descriptors one walk opened, closed last first on every path out.
struct PathJail::Walk {
    int rootFd = -1;
    std::vector<UniqueFd> opened;

    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        while (!opened.empty()) opened.pop_back();
    }
    [[nodiscard]] int current() const { return opened.empty() ? rootFd : opened.back().get(); }
    // The current directory as a descriptor the caller owns.
    [[nodiscard]] UniqueFd takeCurrent() {
        if (opened.empty()) return reopenRoot(rootFd);
        UniqueFd last = std::move(opened.back());
        opened.pop_back();
        return last;
    }

    // False (and nothing opened) when the segment does not exist and
    // `missingIsFine`; otherwise as below.
    bool step(const std::string& segment, bool createMissing, bool missingIsFine = false) {
        if (segment == "..namedfork") throw outside();
        const int at = current();
        int fd = ::openat(at, segment.c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && missingIsFine) return false;
        if (fd < 0 && errno == ENOENT) {
            if (!createMissing) throw badPath("Parent directory does not exist.");
            if (::mkdirat(at, segment.c_str(), 0700) != 0 && errno != EEXIST) {
                throw badPath("Failed creating parent directory.");
            }
            fd = ::openat(at, segment.c_str(), kDirectoryFlags);
            if (fd < 0 && errno == ENOENT) throw badPath("Parent directory does not exist.");
            if (fd < 0 && errno != ENOTDIR && errno != ELOOP) throw outside();
        }
        if (fd >= 0) {
            opened.emplace_back(fd);
            return true;
        }
        const int error = errno;
        if (error == ENOTDIR || error == ELOOP) {
            // Linux reports ENOTDIR for O_DIRECTORY|O_NOFOLLOW on a link, so
            // the entry itself decides.
            struct stat st {};
            const bool stated = ::fstatat(at, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if ((stated && S_ISLNK(st.st_mode)) || error == ELOOP) {
                throw outside("Symbolic link directory traversal is forbidden.");
            }
        }
        throw outside();
    }
};

PathJail::PathJail(const std::vector<std::string>& allowRoots, const Environment& environment, uid_t uid)
    : environment_(environment) {
    if (allowRoots.empty()) throw CommanderError::invalidAllowRoot();
    protected_ = {resolveThroughNearestAncestor(KestraneIdentity::persistentConfigDirectoryURL(environment)),
                  resolveThroughNearestAncestor(KestraneIdentity::storageDirectoryURL(uid, environment))};
    const std::set<std::string> forbidden = buildForbiddenExactRoots(environment);
    std::vector<std::string> homes;
    for (const std::string& home : {stripTrailingSlashes(KestraneIdentity::accountHomeDirectory()),
                                    KestraneIdentity::resolvedHomeDirectoryPath(environment)}) {
        if (home.empty()) continue;
        homes.push_back(home);
        if (std::optional<std::string> real = realPathOf(home)) homes.push_back(*real);
    }
    std::set<std::string> seen;
    try {
        for (const std::string& configured : allowRoots) {
            // Checked before any text rule touches it: a name the system
            // holds as other bytes is not a missing one.
            if (!Text::isValidUtf8(configured)) {
                throw CommanderError::invalidAllowRoot("Allow-root path is not valid UTF-8.");
            }
            const std::string trimmed = Text::trimWhitespaceAndNewlines(configured);
            if (trimmed.empty() || trimmed.find('\0') != std::string::npos) {
                throw CommanderError::invalidAllowRoot("Allow-root path cannot be empty or contain NUL bytes.");
            }
            if (trimmed == "~") {
                throw CommanderError::invalidAllowRoot("Allow-root cannot be the unscoped user home directory.");
            }
            const std::string rawPrefix = stripTrailingSlashes(KestraneIdentity::expandUserPath(trimmed, environment));
            struct stat st {};
            if (::lstat(rawPrefix.c_str(), &st) != 0) {
                throw CommanderError::invalidAllowRoot("Allow-root does not exist or cannot be inspected.");
            }
            if (S_ISLNK(st.st_mode)) {
                if (rawPrefix != "/tmp") throw CommanderError::invalidAllowRoot("Allow-root cannot be a symbolic link.");
                struct stat target {};
                if (::stat(rawPrefix.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
                    throw CommanderError::invalidAllowRoot("Allow-root /tmp does not resolve to an existing directory.");
                }
            } else if (!S_ISDIR(st.st_mode)) {
                throw CommanderError::invalidAllowRoot("Allow-root must be an existing directory.");
            }
            const std::optional<std::string> realRoot = realPathOf(rawPrefix);
            if (!realRoot) throw CommanderError::invalidAllowRoot("Failed to resolve canonical path for allow-root.");

            const bool forbiddenRoot =
                forbidden.contains(rawPrefix) || forbidden.contains(*realRoot) ||
                std::any_of(kForbiddenPrefixes.begin(), kForbiddenPrefixes.end(),
                            [&](std::string_view prefix) { return Text::startsWith(*realRoot, prefix); }) ||
                isInsideSystemTree(*realRoot, homes) ||
                std::any_of(protected_.begin(), protected_.end(),
                            [&](const std::string& dir) { return isAtOrBelow(*realRoot, dir); });
            if (forbiddenRoot) {
                throw CommanderError::invalidAllowRoot(forbiddenRootReason(rawPrefix, *realRoot, homes, protected_));
            }
            if (seen.contains(*realRoot)) continue;

            UniqueFd fd(::open(realRoot->c_str(), kDirectoryFlags));
            if (!fd) throw CommanderError::invalidAllowRoot("Unable to pin allow-root directory descriptor.");
            struct stat pinnedStat {};
            const std::optional<std::string> pinnedPath = fdRealPath(fd.get());
            if (::fstat(fd.get(), &pinnedStat) != 0 || !S_ISDIR(pinnedStat.st_mode) || pinnedPath != *realRoot) {
                throw CommanderError::invalidAllowRoot("Allow-root failed descriptor verification.");
            }
            seen.insert(*realRoot);
            pinned_.push_back(PinnedRoot{*realRoot, rawPrefix, std::move(fd)});
        }
    } catch (...) {
        while (!pinned_.empty()) pinned_.pop_back();
        throw;
    }
    for (const PinnedRoot& root : pinned_) canonicalRoots_.push_back(root.realPath);
}

PathJail::~PathJail() {
    while (!pinned_.empty()) pinned_.pop_back();
}

std::optional<std::string> PathJail::fdRealPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0) return std::nullopt;
    const std::string target(buffer, static_cast<size_t>(n));
    if (target.empty() || target.front() != '/' || Text::endsWith(target, " (deleted)")) return std::nullopt;
    return realPathOf(target);
}

bool PathJail::isProtected(std::string_view realPath) const {
    return std::any_of(protected_.begin(), protected_.end(),
                       [&](const std::string& dir) { return isAtOrBelow(realPath, dir); });
}

bool PathJail::isRefusedRealPath(std::string_view realPath) const {
    return SecretFileDenylist::isDenied(realPath) || isProtected(realPath);
}

PathJail::Selection PathJail::selectRootAndSegments(std::string_view rawPath) const {
    std::string path(rawPath);
    if (path == "~" || Text::startsWith(path, "~/") || Text::startsWith(path, "~\\")) {
        path = KestraneIdentity::expandUserPath(path, environment_);
    }
    if (path.empty() || path.front() != '/') {
        return Selection{&pinned_.front(), normalizeRelativeSegments(path)};
    }
    const std::optional<std::string> alias =
        (path == "/tmp" || Text::startsWith(path, "/tmp/")) ? std::optional<std::string>("/private" + path)
                                                            : std::nullopt;
    std::vector<const PinnedRoot*> order;
    for (const PinnedRoot& root : pinned_) order.push_back(&root);
    std::stable_sort(order.begin(), order.end(), [](const PinnedRoot* a, const PinnedRoot* b) {
        return a->realPath.size() > b->realPath.size();
    });
    const std::string trimmed = stripTrailingSlashes(path);
    for (const PinnedRoot* root : order) {
        std::optional<std::string> relative = extractSubpathSuffix(trimmed, root->realPath);
        if (!relative) relative = extractSubpathSuffix(trimmed, root->rawPrefix);
        if (!relative && alias) relative = extractSubpathSuffix(*alias, root->realPath);
        if (relative) return Selection{root, normalizeRelativeSegments(*relative)};
    }
    throw outside();
}

PinnedExistingPath PathJail::openExisting(std::string_view path, bool allowDirectory) const {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        throw outside("Path cannot be empty or contain NUL bytes.");
    }
    if (SecretFileDenylist::isDenied(path)) throw CommanderError::fsSecretDenylist();
    Selection selection = selectRootAndSegments(path);
    const PinnedRoot& root = *selection.root;

    if (selection.segments.empty()) {
        if (!allowDirectory) throw badPath("Expected regular file, found directory.");
        struct stat st {};
        if (::fstat(root.fd.get(), &st) != 0) throw outside("Unable to inspect pinned allow-root.");
        // The root is held to the same real-path rules as everything below it.
        if (SecretFileDenylist::isDenied(root.realPath) || isProtected(root.realPath)) {
            throw CommanderError::fsSecretDenylist();
        }
        return PinnedExistingPath{recordFrom(root.realPath, root.realPath, ".", st), reopenRoot(root.fd.get()),
                                  UniqueFd(), "."};
    }

    const std::string leafName = selection.segments.back();
    selection.segments.pop_back();
    Walk walk;
    walk.rootFd = root.fd.get();
    for (const std::string& segment : selection.segments) walk.step(segment, false);
    if (leafName == ".." || leafName == "..namedfork") throw outside("Parent or resource-fork traversal is forbidden.");

    const int parentFd = walk.current();
    struct stat before {};
    const bool stated = ::fstatat(parentFd, leafName.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (!stated && (errno == ENOENT || errno == ENOTDIR)) throw badPath("Target path does not exist.");
    if (stated) {
        if (S_ISLNK(before.st_mode)) throw outside("Symbolic link traversal is forbidden inside PathJail.");
        if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) throw CommanderError::fsSpecialOrHardlinkDenied();
    }

    UniqueFd leaf(::openat(parentFd, leafName.c_str(), kLeafFlags));
    if (!leaf) {
        if (errno == ENOENT || errno == ENOTDIR) throw badPath("Target path does not exist.");
        if (errno == ELOOP) throw outside("Symbolic link traversal is forbidden inside PathJail.");
        throw outside();
    }
    struct stat st {};
    if (::fstat(leaf.get(), &st) != 0 || !stated || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        throw outside("Concurrent inode change detected during PathJail resolution.");
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) throw CommanderError::fsSpecialOrHardlinkDenied();
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        throw CommanderError::fsSpecialOrHardlinkDenied("Hardlinked regular files (st_nlink > 1) are forbidden.");
    }
    if (S_ISDIR(st.st_mode) && !allowDirectory) throw badPath("Expected regular file, found directory.");

    const std::optional<std::string> realPath = fdRealPath(leaf.get());
    if (!realPath) throwOutsideOrTooLong(leaf.get());
    if (!isAtOrBelow(*realPath, root.realPath)) throw outside();
    if (SecretFileDenylist::isDenied(*realPath) || isProtected(*realPath)) throw CommanderError::fsSecretDenylist();

    std::string relative = *realPath == root.realPath
                               ? std::string(".")
                               : realPath->substr(root.realPath == "/" ? 1 : root.realPath.size() + 1);
    UniqueFd parent = walk.takeCurrent();
    return PinnedExistingPath{recordFrom(*realPath, root.realPath, std::move(relative), st), std::move(leaf),
                              std::move(parent), leafName};
}

ResolvedJailPath PathJail::resolveExisting(std::string_view path, bool allowDirectory) const {
    return openExisting(path, allowDirectory).path;
}

PinnedCreationTarget PathJail::openForCreation(std::string_view path, bool createParentDirs) const {
    return openCreation(path, createParentDirs ? CreationMode::makeParents : CreationMode::existingParents);
}

PinnedCreationTarget PathJail::planCreation(std::string_view path) const {
    return openCreation(path, CreationMode::plan);
}

PinnedCreationTarget PathJail::openCreation(std::string_view path, CreationMode mode) const {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        throw outside("Path cannot be empty or contain NUL bytes.");
    }
    if (SecretFileDenylist::isDenied(path)) throw CommanderError::fsSecretDenylist();
    Selection selection = selectRootAndSegments(path);
    const PinnedRoot& root = *selection.root;
    if (Text::endsWith(path, "/") || selection.segments.empty()) {
        throw badPath("Creation path must specify a file name.");
    }
    const std::string leafName = selection.segments.back();
    if (leafName == "." || leafName == ".." || leafName == "..namedfork") {
        throw outside("Invalid creation target component.");
    }

    // Refuse the product's own directories before any directory is made.
    std::string walked = root.realPath;
    for (const std::string& segment : selection.segments) walked += (walked == "/" ? "" : "/") + segment;
    if (isProtected(walked)) throw CommanderError::fsSecretDenylist();

    selection.segments.pop_back();
    Walk walk;
    walk.rootFd = root.fd.get();
    std::string missing;  // plan: the parent folders still to be made
    for (const std::string& segment : selection.segments) {
        if (!missing.empty()) {
            missing += "/" + segment;
        } else if (!walk.step(segment, mode == CreationMode::makeParents, mode == CreationMode::plan)) {
            missing = segment;
        }
    }

    const std::optional<std::string> existingReal = fdRealPath(walk.current());
    if (!existingReal) throwOutsideOrTooLong(walk.current());
    if (!isAtOrBelow(*existingReal, root.realPath)) throw outside();
    // A folder not made yet holds no link: its real path is its name below
    // the last one that exists.
    const std::string parentReal =
        missing.empty() ? *existingReal : (*existingReal == "/" ? "" : *existingReal) + "/" + missing;
    const std::string fullTarget = (parentReal == "/" ? "" : parentReal) + "/" + leafName;
    if (SecretFileDenylist::isDenied(parentReal) || SecretFileDenylist::isDenied(fullTarget) ||
        isProtected(fullTarget)) {
        throw CommanderError::fsSecretDenylist();
    }
    JailCreationTarget target{parentReal, leafName, fullTarget, root.realPath};
    if (!missing.empty()) return PinnedCreationTarget{std::move(target), UniqueFd()};

    struct stat st {};
    if (::fstatat(walk.current(), leafName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw outside("Refusing to write through symbolic link.");
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) throw CommanderError::fsSpecialOrHardlinkDenied();
    }
    UniqueFd parent = walk.takeCurrent();
    return PinnedCreationTarget{std::move(target), std::move(parent)};
}

JailCreationTarget PathJail::resolveForCreation(std::string_view path, bool createParentDirs) const {
    return openForCreation(path, createParentDirs).target;
}

}  // namespace kestrane
