#pragma once
// Exclusive cross-process locks on lock files, private directories, and path
// canonicalisation that tolerates a missing tail.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Files.h"

namespace kestrane::POSIXFileLock {

// Its what() is exactly the reason text; error() the errno of a failed open
// or flock of the lock file (0 for the other refusals), so that a store can
// tell a full or read-only disk from a refused file.
class LockError : public std::runtime_error {
public:
    explicit LockError(const std::string& reason, int error = 0) : std::runtime_error(reason), error_(error) {}
    [[nodiscard]] std::string reason() const { return what(); }
    [[nodiscard]] int error() const { return error_; }

private:
    int error_;
};

// Runs `body` holding an exclusive flock on `lockFilePath` (created 0600,
// O_NOFOLLOW, regular and owned by the real uid; the toolkit's
// lockFileExclusive), after securing its parent directory. Blocks without a
// time limit, unless `wait` is LockWait::tryOnce: a lock another holder has
// then throws HandOverToPool (core/ReadingThreadHandOver.h) and `body` does
// not run. The lock is released and the descriptor closed on every path;
// body exceptions pass through unchanged.
void withExclusiveLock(const std::string& lockFilePath, const std::function<void()>& body,
                       LockWait wait = LockWait::block);

template <typename F>
auto withExclusiveLockResult(const std::string& lockFilePath, F&& body, LockWait wait = LockWait::block)
    -> decltype(body()) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        withExclusiveLock(lockFilePath, std::forward<F>(body), wait);
    } else {
        std::optional<R> result;
        withExclusiveLock(lockFilePath, [&] { result.emplace(body()); }, wait);
        return std::move(*result);
    }
}

// The shared directory check (securePrivateDirectory, real uid) with this
// module's texts: creates the directory (and parents) 0700 when missing;
// refuses a link, a non-directory or a foreign owner; sets mode 0700 (best
// effort). Throws LockError (or SystemError when creation fails).
void ensureSecureDirectory(const std::string& path);

// Absolute, standardised, with the links of every existing part resolved and
// the missing tail appended as written. Never fails.
[[nodiscard]] std::string canonicalizePathPreservingMissingLeaf(std::string_view path);

}  // namespace kestrane::POSIXFileLock
