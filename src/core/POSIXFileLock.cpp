#include "core/POSIXFileLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/ReadingThreadHandOver.h"
#include "support/Files.h"

namespace kestrane::POSIXFileLock {
namespace {

// The most symbolic links followed while canonicalising one path; past it the
// path is taken to hold a loop.
constexpr int kMaxLinkHops = 40;

// Splits on "/", dropping empty components.
std::vector<std::string> splitComponents(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joinComponents(const std::vector<std::string>& components) {
    if (components.empty()) return "/";
    std::string out;
    for (const std::string& component : components) {
        out += '/';
        out += component;
    }
    return out;
}

// Absolute and lexically standardised: "." and empty components dropped, ".."
// removes the component before it (and stays at the root).
std::vector<std::string> standardizedComponents(std::string_view path) {
    std::string absolute;
    if (path.empty() || path.front() != '/') {
        absolute = currentDirectory();
        absolute += '/';
    }
    absolute += path;
    std::vector<std::string> out;
    for (std::string& component : splitComponents(absolute)) {
        if (component == ".") continue;
        if (component == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(std::move(component));
    }
    return out;
}

std::optional<std::string> readLink(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 16)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

void ensureSecureDirectory(const std::string& location) {
    std::string path = stripTrailingSlashes(location);
    // An empty location names the current directory.
    if (path.empty()) path = ".";

    const DirectoryCheck check = securePrivateDirectory(path, ::getuid());
    switch (check.failure) {
        case DirectoryCheckFailure::none:
        case DirectoryCheckFailure::modeChangeFailed:  // tightening the mode is best effort here
            return;
        case DirectoryCheckFailure::createFailed:
            // A folder above that one run with sudo made in the user's home.
            if (std::optional<std::string> reason =
                    foreignFolderCreateFailure("config directory", path, check.error, ::getuid())) {
                throw LockError(*reason, check.error);
            }
            throw SystemError("mkdir", path, check.error);
        case DirectoryCheckFailure::statFailed:
            throw LockError(withForeignFolder(check.created ? "Unable to verify created config directory."
                                                            : "Unable to inspect config directory.",
                                              path, ::getuid()));
        case DirectoryCheckFailure::symbolicLink:
        case DirectoryCheckFailure::notDirectory:
        case DirectoryCheckFailure::foreignOwner:
        case DirectoryCheckFailure::unsafeParent:  // not made by the private check
            break;
    }
    throw LockError(check.failure == DirectoryCheckFailure::foreignOwner
                        ? withForeignFolder("Config directory failed symlink or UID check.", path, ::getuid())
                        : "Config directory failed symlink or UID check.");
}

void withExclusiveLock(const std::string& lockFilePath, const std::function<void()>& body, LockWait wait) {
    const std::string path = stripTrailingSlashes(lockFilePath);
    const std::string name = lastComponent(path);
    const std::string parent = parentPath(path);
    ensureSecureDirectory(parent.empty() ? std::string(".") : parent);

    const FileLockAttempt attempt = lockFileExclusive(path, ::getuid(), wait);
    if (wait == LockWait::tryOnce) handOverIfLockWouldWait(attempt);
    switch (attempt.failure) {
        case FileLockFailure::none:
            break;
        case FileLockFailure::open:
        case FileLockFailure::symbolicLink:
            throw LockError(
                "Unable to open lock file '" + name + "' (errno " + std::to_string(attempt.error) + ").",
                attempt.error);
        case FileLockFailure::notRegular:
        case FileLockFailure::foreignOwner:
            throw LockError("Lock file '" + name + "' failed regular-file or UID check.");
        case FileLockFailure::flock:
            throw LockError("Failed acquiring exclusive flock on '" + name + "' (errno " +
                                std::to_string(attempt.error) + ").",
                            attempt.error);
    }
    // The lock is released on return and on a throwing body alike. The lock
    // file itself is never removed.
    body();
}

std::string canonicalizePathPreservingMissingLeaf(std::string_view path) {
    const std::vector<std::string> standardized = standardizedComponents(path);
    if (standardized.empty()) return "/";

    // Walk from the root with lstat. `resolved` is the link-free path so far;
    // once a component is missing, it and everything after it are kept as
    // written (".." still removes a kept component). A link is replaced by its
    // target, even when the target does not exist, so that a dangling link
    // does not survive into the result.
    std::deque<std::string> pending(standardized.begin(), standardized.end());
    std::vector<std::string> resolved;
    std::optional<size_t> firstMissing;
    int hops = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            if (!resolved.empty()) resolved.pop_back();
            if (firstMissing && resolved.size() <= *firstMissing) firstMissing.reset();
            continue;
        }
        if (firstMissing) {
            resolved.push_back(std::move(component));
            continue;
        }

        resolved.push_back(component);
        const std::string candidate = joinComponents(resolved);
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) {
            firstMissing = resolved.size() - 1;
            continue;
        }
        if (!S_ISLNK(info.st_mode)) continue;

        const std::optional<std::string> target = hops < kMaxLinkHops ? readLink(candidate) : std::nullopt;
        if (!target) {
            // A loop (or an unreadable link): stop resolving, keep the rest.
            for (std::string& rest : pending) resolved.push_back(std::move(rest));
            break;
        }
        ++hops;
        resolved.pop_back();
        if (!target->empty() && target->front() == '/') resolved.clear();
        const std::vector<std::string> targetComponents = splitComponents(*target);
        pending.insert(pending.begin(), targetComponents.begin(), targetComponents.end());
    }
    return stripTrailingSlashes(joinComponents(resolved));
}

}  // namespace kestrane::POSIXFileLock
