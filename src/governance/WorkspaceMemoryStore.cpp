#include "governance/WorkspaceMemoryStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <numeric>
#include <utility>

#include "core/JsonDecoding.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "core/ServiceError.h"
#include "support/Files.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr std::string_view kFileName = "workspace-memory.json";
constexpr std::string_view kBackupPrefix = "workspace-memory.corrupt-";
constexpr std::string_view kBackupSuffix = ".bak";
constexpr size_t kMaxTags = 8;
// Bound on "-<n>" suffixes tried for one millisecond; never reached in practice.
constexpr int kMaxBackupSuffix = 10000;

[[noreturn]] void failStore(std::string ruleId, std::string reason) {
    throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::corruptStore, std::move(ruleId), std::move(reason));
}

[[noreturn]] void backupFailed() {
    failStore("backup_failed",
              "Malformed workspace-memory.json was left untouched, but no backup could be written; "
              "inspect or repair before modifying notes.");
}

bool isOwnRegularFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// Reads a regular file (a backup, compared with the damaged store) without
// following a link or blocking on a FIFO; one above the store's bound is
// never the same bytes.
std::optional<std::string> readRegularFile(const std::string& path) {
    CheckedRead read = readCheckedFile(
        path, [](const struct stat& st) { return S_ISREG(st.st_mode); }, WorkspaceMemoryStore::maxFileBytes);
    if (!read.ok()) return std::nullopt;
    return std::move(read.content);
}

std::vector<std::string> backupNames(const std::string& directory) {
    std::vector<std::string> names;
    // A failed listing counts as an empty one.
    for (std::string& name : listDirectory(directory).value_or(std::vector<std::string>{})) {
        if (Text::startsWith(name, kBackupPrefix) && Text::endsWith(name, kBackupSuffix)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Indices of `entries` ordered by key: code point order of the NFC form, stable.
void sortByKey(std::vector<WorkspaceMemoryEntry>& entries) {
    std::vector<std::string> normalized;
    normalized.reserve(entries.size());
    for (const auto& entry : entries) normalized.push_back(Text::nfc(entry.key));
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return normalized[a] < normalized[b]; });
    std::vector<WorkspaceMemoryEntry> sorted;
    sorted.reserve(entries.size());
    for (size_t index : order) sorted.push_back(std::move(entries[index]));
    entries = std::move(sorted);
}

}  // namespace

WorkspaceMemoryEntry WorkspaceMemoryEntry::make(std::string key, std::string value,
                                                std::vector<std::string> tags, std::string workspaceScope,
                                                std::string updatedBy, double updatedAt) {
    WorkspaceMemoryEntry entry;
    entry.key = std::move(key);
    entry.value = std::move(value);
    entry.tags = std::move(tags);
    entry.workspaceScope = std::move(workspaceScope);
    entry.authoritative = false;
    entry.updatedBy = std::move(updatedBy);
    entry.updatedAt = updatedAt;
    return entry;
}

WorkspaceMemoryStore::WorkspaceMemoryStore(std::optional<std::string> baseDirectory, const Clock& clock,
                                           const Environment& env)
    : clock_(clock), env_(env) {
    std::string base =
        baseDirectory ? std::move(*baseDirectory) : KestraneIdentity::persistentConfigDirectoryURL(env);
    baseDirectory_ = stripTrailingSlashes(base);
    file_ = joinPath(baseDirectory_, kFileName);
    lockFile_ = joinPath(baseDirectory_, ".memory.lock");
    POSIXFileLock::ensureSecureDirectory(baseDirectory_);
}

std::string WorkspaceMemoryStore::normalizeScope(std::string_view scope, const Environment& env) {
    const std::string trimmed = Text::trimWhitespaceAndNewlines(scope);
    if (trimmed.empty() || trimmed == "global") return "global";
    return POSIXFileLock::canonicalizePathPreservingMissingLeaf(
        KestraneIdentity::expandUserPath(trimmed, env));
}

template <typename F>
auto WorkspaceMemoryStore::withMemoryTransaction(F&& body) -> decltype(body()) {
    std::lock_guard guard(lock_);
    try {
        return POSIXFileLock::withExclusiveLockResult(lockFile_, std::forward<F>(body));
    } catch (const Error&) {
        // The store's own errors, and the storage-I/O error of a failed write.
        throw;
    } catch (const POSIXFileLock::LockError& error) {
        if (std::optional<std::string> reason =
                unopenableLockFileFailure("workspace memory lock file", lockFile_, error.error())) {
            throw ServiceError::storageIOError(std::move(*reason));
        }
        if (isStorageWriteError(error.error())) {
            throw ServiceError::storageIOError(
                storageWriteFailure("workspace memory lock file", lockFile_, baseDirectory_, error.error()));
        }
        throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::corruptStore, "lock_io", error.what());
    } catch (const std::exception& error) {
        throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::corruptStore, "lock_io", error.what());
    }
}

WorkspaceMemoryStore::Scopes WorkspaceMemoryStore::loadVerifiedLocked() {
    CheckedRead read = readCheckedFile(stripTrailingSlashes(file_), isOwnRegularFile, maxFileBytes);
    switch (read.failure) {
        case CheckedReadFailure::none:
            break;
        case CheckedReadFailure::tooLarge:
            // Not copied aside like a damaged file: a copy would cost its size again.
            failStore("too_large",
                      storedRecordTooLarge("Workspace memory file", file_, maxFileBytes,
                                           "Next: move the file aside; that drops every workspace "
                                           "memory note in it."));
        case CheckedReadFailure::missing:
            return {};
        case CheckedReadFailure::stat:
            failStore("stat_failed", "Unable to inspect workspace-memory.json.");
        case CheckedReadFailure::rejected:
            failStore("symlink_or_uid", "workspace-memory.json failed regular-file or UID check.");
        case CheckedReadFailure::open:
        case CheckedReadFailure::fstat:
        case CheckedReadFailure::read:
            // A file that cannot be read was never seen, so there is nothing to preserve.
            failStore("read_failed", "Unable to read workspace-memory.json.");
    }
    const std::string content = std::move(read.content);

    try {
        const Json json = parseJson(content);
        if (!json.is_object()) throw std::invalid_argument("envelope is not an object");
        const Json& schema = jsonread::requiredMember(json, "schemaVersion");
        if (!schema.is_string() || schema.get<std::string>() != schemaVersion) {
            throw std::invalid_argument("unsupported schema");
        }
        (void)jsonread::readDouble(json, "updatedAt");
        const Json& byScope = jsonread::requiredMember(json, "entriesByScope");
        if (!byScope.is_object()) throw std::invalid_argument("entriesByScope is not an object");
        Scopes scopes;
        for (const auto& [scope, entries] : byScope.items()) {
            if (!entries.is_array()) throw std::invalid_argument("scope entries are not an array");
            auto& list = scopes[scope];
            for (const Json& entry : entries) list.push_back(workspaceMemoryEntryFromJson(entry));
        }
        return scopes;
    } catch (const std::exception&) {
        // Fall through: the content is preserved below, outside this handler,
        // so that a backup failure is reported on its own.
    }
    const std::string backup = preserveCorruptSnapshotLocked(content);
    failStore("corrupt_json_preserved",
              "Malformed workspace-memory.json preserved cleanly at '" + backup +
                  "' without overwriting; inspect or repair before modifying notes.");
}

std::string WorkspaceMemoryStore::preserveCorruptSnapshotLocked(std::string_view content) {
    for (const std::string& name : backupNames(baseDirectory_)) {
        auto existing = readRegularFile(joinPath(baseDirectory_, name));
        if (existing && *existing == content) return name;
    }

    const int64_t millis = truncateToInt64(clock_.now() * 1000.0).value_or(0);
    const std::string temporary =
        joinPath(baseDirectory_, ".workspace-memory.corrupt.tmp." + uuidV4(UuidCase::upper));
    OpenResult opened = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened.fd) backupFailed();
    TemporaryPath cleanup(temporary);
    if (::fchmod(opened.fd.get(), 0600) != 0 || writeAll(opened.fd.get(), content) != 0) backupFailed();
    (void)::fsync(opened.fd.get());
    opened.fd.reset();

    // The complete copy takes its name without ever replacing an existing file:
    // another backup of the same millisecond (or an earlier one, after the
    // clock was set back) keeps its bytes, and this copy takes the next
    // "-<n>" name.
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        std::string name = std::string(kBackupPrefix) + std::to_string(millis);
        if (n > 0) name += "-" + std::to_string(n);
        name += kBackupSuffix;
        const std::string destination = joinPath(baseDirectory_, name);
        if (::link(temporary.c_str(), destination.c_str()) == 0) return name;
        if (errno == EEXIST) continue;
        // File systems without hard links: a rename that refuses to replace.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
            cleanup.dismiss();
            return name;
        }
        if (errno == EEXIST) continue;
        backupFailed();
    }
    backupFailed();
}

void WorkspaceMemoryStore::saveLocked(const Scopes& scopes, double now) {
    Json byScope = Json::object();
    for (const auto& [scope, entries] : scopes) {
        Json list = Json::array();
        for (const auto& entry : entries) list.push_back(toJson(entry));
        byScope[scope] = std::move(list);
    }
    Json envelope = Json::object();
    envelope["schemaVersion"] = std::string(schemaVersion);
    envelope["updatedAt"] = now;
    envelope["entriesByScope"] = std::move(byScope);
    const std::string text = writeJson(envelope, JsonStyle::pretty);

    const TemporaryWrite written =
        replaceThroughTemporary(baseDirectory_, stripTrailingSlashes(file_), text);
    if (written.ok()) return;
    // A full or read-only disk is a storage failure; the notes from before
    // are still in place.
    if (written.failure == TemporaryWriteFailure::write || isStorageWriteError(written.error)) {
        throw ServiceError::storageIOError(
            storageWriteFailure("workspace memory file", file_, baseDirectory_, written.error));
    }
    if (written.failure == TemporaryWriteFailure::create)
        failStore("tmp_open", "Failed creating temporary memory file.");
    failStore("atomic_rename", "Failed committing workspace-memory.json atomically.");
}

WorkspaceMemoryEntry WorkspaceMemoryStore::upsert(std::string_view workspaceScope, std::string_view key,
                                                  std::string_view value,
                                                  const std::vector<std::string>& tags,
                                                  std::string_view updatedBy, double now) {
    WorkspaceMemorySecretGuard::validate(key, value);

    std::string trimmedKey = Text::trimWhitespaceAndNewlines(key);
    std::string scope = normalizeScope(workspaceScope, env_);
    std::vector<std::string> keptTags;
    for (const std::string& tag : tags) {
        if (keptTags.size() == kMaxTags) break;
        std::string trimmed = Text::trimWhitespaceAndNewlines(tag);
        if (!trimmed.empty()) keptTags.push_back(std::move(trimmed));
    }
    WorkspaceMemoryEntry entry =
        WorkspaceMemoryEntry::make(trimmedKey, Text::trimWhitespaceAndNewlines(value), std::move(keptTags),
                                   scope, std::string(updatedBy), now);

    return withMemoryTransaction([&] {
        Scopes scopes = loadVerifiedLocked();
        std::vector<WorkspaceMemoryEntry>& list = scopes[scope];
        auto existing = std::find_if(list.begin(), list.end(), [&](const WorkspaceMemoryEntry& stored) {
            return Text::canonicallyEqual(stored.key, trimmedKey);
        });
        if (existing != list.end()) {
            *existing = entry;
        } else if (list.size() < maxEntriesPerWorkspace) {
            list.push_back(entry);
        } else {
            throw WorkspaceMemoryError(WorkspaceMemoryErrorCode::capacityExceeded, "max_entries",
                                       "Workspace memory limit (" + std::to_string(maxEntriesPerWorkspace) +
                                           " notes) reached for scope '" + scope + "'.");
        }
        sortByKey(list);
        saveLocked(scopes, now);
        return entry;
    });
}

bool WorkspaceMemoryStore::remove(std::string_view workspaceScope, std::string_view key, double now) {
    const std::string scope = normalizeScope(workspaceScope, env_);
    const std::string trimmedKey = Text::trimWhitespaceAndNewlines(key);
    return withMemoryTransaction([&] {
        Scopes scopes = loadVerifiedLocked();
        auto found = scopes.find(scope);
        if (found == scopes.end()) return false;
        auto& list = found->second;
        const size_t before = list.size();
        std::erase_if(list, [&](const WorkspaceMemoryEntry& stored) {
            return Text::canonicallyEqual(stored.key, trimmedKey);
        });
        if (list.size() == before) return false;
        saveLocked(scopes, now);
        return true;
    });
}

std::vector<WorkspaceMemoryEntry> WorkspaceMemoryStore::filterEntries(
    const Scopes& scopes, std::optional<std::string_view> workspaceScope,
    std::optional<std::string_view> tag) const {
    std::vector<WorkspaceMemoryEntry> entries;
    if (workspaceScope && !Text::trimWhitespaceAndNewlines(*workspaceScope).empty()) {
        auto found = scopes.find(normalizeScope(*workspaceScope, env_));
        if (found != scopes.end()) entries = found->second;
    } else {
        for (const auto& [scope, list] : scopes) entries.insert(entries.end(), list.begin(), list.end());
        sortByKey(entries);
    }

    std::erase_if(entries, [](const WorkspaceMemoryEntry& entry) {
        try {
            WorkspaceMemorySecretGuard::validate(entry.key, entry.value);
            return false;
        } catch (const WorkspaceMemoryError&) {
            return true;
        }
    });

    if (tag) {
        const std::string wanted = Text::trimWhitespaceAndNewlines(*tag);
        if (!wanted.empty()) {
            std::erase_if(entries, [&](const WorkspaceMemoryEntry& entry) {
                return std::none_of(entry.tags.begin(), entry.tags.end(), [&](const std::string& stored) {
                    return Text::equalsCaseInsensitive(stored, wanted);
                });
            });
        }
    }
    return entries;
}

std::vector<WorkspaceMemoryEntry> WorkspaceMemoryStore::listVerified(
    std::optional<std::string_view> workspaceScope, std::optional<std::string_view> tag) {
    return withMemoryTransaction([&] { return filterEntries(loadVerifiedLocked(), workspaceScope, tag); });
}

std::vector<WorkspaceMemoryEntry> WorkspaceMemoryStore::list(std::optional<std::string_view> workspaceScope,
                                                             std::optional<std::string_view> tag) noexcept {
    try {
        return listVerified(workspaceScope, tag);
    } catch (...) {
        return {};
    }
}

}  // namespace kestrane
