#pragma once
// A small per-user store of non-authoritative workspace notes, kept in
// "workspace-memory.json" and shared by every process of the user.
//
// Every operation is one transaction: the instance mutex, then an exclusive
// flock on ".memory.lock", then the file read afresh. Every write passes the
// secret guard first, and listings drop stored notes the guard refuses now.
// A file that cannot be decoded is copied to a
// "workspace-memory.corrupt-<ms>[-<n>].bak" backup and left untouched; every
// operation then fails until a person repairs or removes it.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/WorkspaceMemorySecretGuard.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

struct WorkspaceMemoryEntry {
    std::string key;
    std::string value;
    std::vector<std::string> tags;
    std::string workspaceScope;  // "global" or a canonical absolute directory path
    bool authoritative = false;  // false for every note the store writes
    std::string updatedBy;
    double updatedAt = 0;

    // A note as the store writes it: `authoritative` false.
    static WorkspaceMemoryEntry make(std::string key, std::string value, std::vector<std::string> tags,
                                     std::string workspaceScope, std::string updatedBy, double updatedAt);

    friend bool operator==(const WorkspaceMemoryEntry& a, const WorkspaceMemoryEntry& b) = default;
};

// All seven members.
[[nodiscard]] Json toJson(const WorkspaceMemoryEntry& entry);
// All seven members required with their JSON types; others ignored. Throws
// std::invalid_argument.
[[nodiscard]] WorkspaceMemoryEntry workspaceMemoryEntryFromJson(const Json& json);

class WorkspaceMemoryStore {
  public:
    static constexpr std::string_view schemaVersion = "kestrane.memory.v1";
    static constexpr size_t maxEntriesPerWorkspace = 64;
    // The largest store file read: 64 entries per workspace of at most
    // maxValueBytes each keeps a file of many workspaces far below this.
    static constexpr size_t maxFileBytes = 16 * 1024 * 1024;
    static constexpr size_t maxValueBytes = WorkspaceMemorySecretGuard::maxValueBytes;

    // `baseDirectory` absent: the persistent configuration directory of `env`.
    // Secures the directory (created 0700 when missing; a link or a foreign
    // directory refused); its errors (POSIXFileLock::LockError, SystemError)
    // pass out unchanged. Reads and writes no file. `clock` (the time that
    // names corrupt-store backups) and `env` must outlive the store.
    explicit WorkspaceMemoryStore(std::optional<std::string> baseDirectory = std::nullopt,
                                  const Clock& clock = SystemClock::instance(),
                                  const Environment& env = ProcessEnvironment::instance());

    WorkspaceMemoryStore(const WorkspaceMemoryStore&) = delete;
    WorkspaceMemoryStore& operator=(const WorkspaceMemoryStore&) = delete;

    [[nodiscard]] const std::string& baseDirectory() const { return baseDirectory_; }
    [[nodiscard]] const std::string& filePath() const { return file_; }
    [[nodiscard]] const std::string& lockFilePath() const { return lockFile_; }

    // Adds the note, or replaces the note with the canonically equal key in
    // that scope; returns it as stored. The guard's errors come before any file
    // is touched; a new key in a full scope is capacityExceeded.
    WorkspaceMemoryEntry upsert(std::string_view workspaceScope, std::string_view key, std::string_view value,
                                const std::vector<std::string>& tags, std::string_view updatedBy, double now);

    // The notes of one scope in stored order, or of all scopes (no scope, or
    // blank) sorted by key; notes the guard refuses are left out; a non-blank
    // tag keeps only notes carrying it (case-insensitively). Throws
    // WorkspaceMemoryError.
    [[nodiscard]] std::vector<WorkspaceMemoryEntry> listVerified(
        std::optional<std::string_view> workspaceScope = std::nullopt,
        std::optional<std::string_view> tag = std::nullopt);
    // listVerified, but an empty list on any failure.
    [[nodiscard]] std::vector<WorkspaceMemoryEntry> list(
        std::optional<std::string_view> workspaceScope = std::nullopt,
        std::optional<std::string_view> tag = std::nullopt) noexcept;

    // True when a note was removed and the file rewritten; false, and no write,
    // when there was nothing to remove.
    bool remove(std::string_view workspaceScope, std::string_view key, double now);

    // "global" for an empty, blank or exactly "global" text; otherwise the
    // canonical absolute path of the (possibly missing) directory, "~" expanded.
    [[nodiscard]] static std::string normalizeScope(std::string_view scope,
                                                    const Environment& env = ProcessEnvironment::instance());

  private:
    using Scopes = std::map<std::string, std::vector<WorkspaceMemoryEntry>>;

    template <typename F>
    auto withMemoryTransaction(F&& body) -> decltype(body());

    Scopes loadVerifiedLocked();
    std::string preserveCorruptSnapshotLocked(std::string_view content);
    void saveLocked(const Scopes& scopes, double now);
    [[nodiscard]] std::vector<WorkspaceMemoryEntry> filterEntries(
        const Scopes& scopes, std::optional<std::string_view> workspaceScope,
        std::optional<std::string_view> tag) const;

    std::string baseDirectory_;
    std::string file_;
    std::string lockFile_;
    const Clock& clock_;
    const Environment& env_;
    std::mutex lock_;
};

}  // namespace kestrane
