#include "governance/PermissionGrantLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <utility>

#include "core/DigestEngine.h"
#include "core/JsonDecoding.h"
#include "core/KestraneIdentity.h"
#include "core/POSIXFileLock.h"
#include "core/ServiceError.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {

namespace {

// `cleanup` leaves the ledger alone: moving its file aside is the way out,
// and it costs every grant.
constexpr std::string_view kDamagedLedgerNextStep =
    "Next: move the file aside; that drops every permission grant in it, so grant again what is still needed "
    "(kestrane permissions grant, or kestrane up).";

constexpr std::string_view kInterpreterExact[] = {
    "*",    "sh",  "bash",  "zsh",   "dash",       "ksh",  "csh",        "tcsh",
    "fish", "env", "nohup", "xargs", "caffeinate", "arch", "xcrun",      "swift",
    "php",  "lua", "perl",  "ruby",  "osascript",  "pwsh", "powershell", "cmd",
};
constexpr std::string_view kInterpreterPrefixes[] = {
    "python", "pypy", "node", "deno", "bun", "ruby", "perl", "java", "dotnet",
};

constexpr size_t kKeyLength = 32;

[[noreturn]] void fail(PermissionGrantErrorCode code, std::string reason) {
    throw PermissionGrantError(code, std::move(reason));
}
[[noreturn]] void failSignature(std::string reason) {
    fail(PermissionGrantErrorCode::signatureInvalid, std::move(reason));
}

// The last component of a path as a file path: trailing slashes ignored, "/"
// for the root itself, the whole text when it holds no "/".
std::string lastPathComponentOf(std::string_view path) {
    std::string stripped = stripTrailingSlashes(path);
    if (stripped == "/") return stripped;
    auto slash = stripped.rfind('/');
    return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

bool containsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool constantTimeEqualHex(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    auto lower = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    };
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(lower(static_cast<unsigned char>(a[i])) ^
                                           lower(static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

// The shared directory check with the ledger's own texts; a failed mode
// change is ignored.
void ensureLedgerDirectory(const std::string& directory) {
    const std::string path = stripTrailingSlashes(directory);
    const DirectoryCheck check = securePrivateDirectory(path, ::getuid());
    switch (check.failure) {
        case DirectoryCheckFailure::none:
        case DirectoryCheckFailure::modeChangeFailed:
            return;
        case DirectoryCheckFailure::createFailed:
            // A folder above that one run with sudo made in the user's home.
            if (std::optional<std::string> reason =
                    foreignFolderCreateFailure("permission ledger directory", path, check.error, ::getuid())) {
                throw ServiceError::storageIOError(std::move(*reason));
            }
            if (isStorageWriteError(check.error)) {
                throw ServiceError::storageIOError(
                    storageWriteFailure("permission ledger directory", path, parentPath(path), check.error));
            }
            throwSystemError("mkdir", path, check.error);
        case DirectoryCheckFailure::statFailed:
            failSignature(withForeignFolder(check.created ? "Unable to verify created permission ledger directory."
                                                          : "Unable to inspect permission ledger directory.",
                                            path, ::getuid()));
        case DirectoryCheckFailure::symbolicLink:
        case DirectoryCheckFailure::notDirectory:
        case DirectoryCheckFailure::foreignOwner:
        case DirectoryCheckFailure::unsafeParent:  // not made by the private check
            break;
    }
    failSignature(check.failure == DirectoryCheckFailure::foreignOwner
                      ? withForeignFolder("Permission ledger directory failed symlink or UID check.", path, ::getuid())
                      : "Permission ledger directory failed symlink or UID check.");
}

bool acceptableLedgerFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

// The whole file, or nullopt when it does not exist. Refuses anything but a
// regular file of ours without group or other permission bits, and one of
// more than `maxBytes`.
std::optional<std::string> readSecureFile(const std::string& file, size_t maxBytes) {
    const std::string path = stripTrailingSlashes(file);
    CheckedRead read = readCheckedFile(path, acceptableLedgerFile, maxBytes);
    switch (read.failure) {
        case CheckedReadFailure::none:
            return std::move(read.content);
        case CheckedReadFailure::tooLarge:
            failSignature(
                storedRecordTooLarge("Permission ledger file", path, maxBytes, kDamagedLedgerNextStep));
        case CheckedReadFailure::missing:
            return std::nullopt;
        case CheckedReadFailure::stat:
            failSignature("Unable to stat ledger file.");
        case CheckedReadFailure::open:
            failSignature("Failed opening ledger file.");
        case CheckedReadFailure::rejected:
        case CheckedReadFailure::fstat:
            failSignature("Ledger file failed regular-file, UID, or 0600 mode check.");
        case CheckedReadFailure::read:
            throwSystemError("read", path, read.error);
    }
    failSignature("Unable to stat ledger file.");
}

// Writes through an exclusive temporary file in `directory`, fsync, rename.
// Leaves no temporary file behind on any path.
void writeSecureFile(std::string_view data, const std::string& destinationFile,
                     const std::string& directory) {
    const std::string destination = stripTrailingSlashes(destinationFile);
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        failSignature("Refusing to overwrite symlink ledger file.");
    }
    const std::string parent = stripTrailingSlashes(directory);
    const TemporaryWrite written = replaceThroughTemporary(parent, destination, data);
    if (written.ok()) return;
    // A full or read-only disk is a storage failure; the ledger from before
    // is still in place.
    if (written.failure == TemporaryWriteFailure::write || isStorageWriteError(written.error)) {
        throw ServiceError::storageIOError(
            storageWriteFailure("permission ledger file", destination, parent, written.error));
    }
    if (written.failure == TemporaryWriteFailure::create)
        failSignature("Failed creating temporary ledger file.");
    failSignature("Failed committing ledger file atomically.");
}

struct Envelope {
    std::vector<PermissionGrant> grants;
    std::string ledgerHmac;
};

// Strict decoding of the stored envelope; throws on any deviation.
Envelope decodeEnvelope(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("envelope is not an object");
    const auto member = [&json](const char* key) -> const Json& {
        return jsonread::requiredMember(json, key);
    };
    const Json& schema = member("schemaVersion");
    if (!schema.is_string() || schema.get<std::string>() != PermissionGrantLedger::schemaVersion) {
        throw std::invalid_argument("unsupported schema");
    }
    if (!jsonDouble(member("updatedAt"))) throw std::invalid_argument("updatedAt is not a number");
    const Json& grants = member("grants");
    if (!grants.is_array()) throw std::invalid_argument("grants is not an array");
    const Json& mac = member("ledgerHmacSha256");
    if (!mac.is_string()) throw std::invalid_argument("ledgerHmacSha256 is not a string");

    Envelope envelope;
    envelope.ledgerHmac = mac.get<std::string>();
    envelope.grants.reserve(grants.size());
    for (const Json& grant : grants) envelope.grants.push_back(permissionGrantFromJson(grant));
    return envelope;
}

void sign(PermissionGrant& grant, std::string_view key) {
    grant.recordHmacSha256 = PermissionGrantLedger::hmacSHA256Hex(grant.canonicalSigningString(), key);
}

bool startsWithPrefixList(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix) {
    if (arguments.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (arguments[i] != prefix[i]) return false;
    }
    return true;
}

}  // namespace

PermissionGrantLedger::PermissionGrantLedger(std::optional<std::string> baseDirectory, const Clock& clock,
                                             const Environment& env)
    : clock_(clock), env_(env) {
    std::string base =
        baseDirectory ? std::move(*baseDirectory) : KestraneIdentity::persistentConfigDirectoryURL(env);
    baseDirectory_ = stripTrailingSlashes(base);
    ledgerFile_ = joinPath(baseDirectory_, "grants.json");
    keyFile_ = joinPath(baseDirectory_, "ledger.key");
    lockFile_ = joinPath(baseDirectory_, ".grants.lock");
    ensureLedgerDirectory(baseDirectory_);
}

template <typename F>
auto PermissionGrantLedger::withLedgerTransaction(F&& body) -> decltype(body()) {
    std::lock_guard guard(lock_);
    try {
        return POSIXFileLock::withExclusiveLockResult(lockFile_, std::forward<F>(body));
    } catch (const Error&) {
        // The ledger's own errors, and the storage-I/O error of a failed write.
        throw;
    } catch (const POSIXFileLock::LockError& error) {
        if (std::optional<std::string> reason =
                unopenableLockFileFailure("permission ledger lock file", lockFile_, error.error())) {
            throw ServiceError::storageIOError(std::move(*reason));
        }
        if (isStorageWriteError(error.error())) {
            throw ServiceError::storageIOError(
                storageWriteFailure("permission ledger lock file", lockFile_, baseDirectory_, error.error()));
        }
        throw PermissionGrantError(PermissionGrantErrorCode::signatureInvalid, error.what());
    } catch (const std::exception& error) {
        // Lock, platform and encoding failures all surface as a signature
        // failure that carries the original description.
        throw PermissionGrantError(PermissionGrantErrorCode::signatureInvalid, error.what());
    }
}

std::string PermissionGrantLedger::loadOrCreateSecretKeyLocked() {
    ensureLedgerDirectory(baseDirectory_);
    if (auto existing = readSecureFile(keyFile_, maxKeyFileBytes)) {
        if (existing->size() != kKeyLength) failSignature("Invalid permission ledger HMAC key length.");
        return std::move(*existing);
    }
    std::vector<uint8_t> bytes = secureRandomBytes(kKeyLength);
    std::string key(bytes.begin(), bytes.end());
    writeSecureFile(key, keyFile_, baseDirectory_);
    return key;
}

std::vector<PermissionGrant> PermissionGrantLedger::loadVerifiedGrantsLocked(std::string_view key) {
    auto data = readSecureFile(ledgerFile_, maxLedgerFileBytes);
    if (!data) return {};
    Envelope envelope = decodeStoredRecord(
        *data, [](const Json& json) { return decodeEnvelope(json); },
        [this](const std::string& why) {
            failSignature(
                "Corrupted or unsupported permission ledger format. " +
                storedRecordFailure("Permission ledger file", ledgerFile_, why, kDamagedLedgerNextStep));
        });
    for (const PermissionGrant& grant : envelope.grants) {
        if (!constantTimeEqualHex(hmacSHA256Hex(grant.canonicalSigningString(), key),
                                  grant.recordHmacSha256)) {
            failSignature("Permission grant '" + grant.grantId + "' failed HMAC tamper check.");
        }
    }
    if (!constantTimeEqualHex(computeLedgerMac(envelope.grants, key), envelope.ledgerHmac)) {
        failSignature("Permission ledger envelope failed HMAC tamper check.");
    }
    return std::move(envelope.grants);
}

void PermissionGrantLedger::saveVerifiedGrantsLocked(const std::vector<PermissionGrant>& grants,
                                                     std::string_view key, double now) {
    Json grantsJson = Json::array();
    for (const PermissionGrant& grant : grants) grantsJson.push_back(toJson(grant));
    Json envelope = Json::object();
    envelope["schemaVersion"] = std::string(schemaVersion);
    envelope["updatedAt"] = now;
    envelope["grants"] = std::move(grantsJson);
    envelope["ledgerHmacSha256"] = computeLedgerMac(grants, key);
    writeSecureFile(writeJson(envelope, JsonStyle::pretty), ledgerFile_, baseDirectory_);
}

std::string PermissionGrantLedger::checkGrantRequest(PermissionGrantScope scope, std::string_view target,
                                                     const std::vector<std::string>& allowedArgPrefix,
                                                     double ttlSeconds) const {
    const std::string trimmedTarget = Text::trimWhitespaceAndNewlines(target);
    if (trimmedTarget.empty() || containsNul(trimmedTarget)) {
        fail(PermissionGrantErrorCode::invalidGrantScope, "Grant target must be non-empty.");
    }
    for (const std::string& prefix : allowedArgPrefix) {
        if (Text::trimWhitespaceAndNewlines(prefix).empty() || containsNul(prefix)) {
            fail(PermissionGrantErrorCode::invalidGrantScope,
                 "Grant allowedArgPrefix entries must be non-empty.");
        }
    }
    if (!std::isfinite(ttlSeconds) || ttlSeconds < minTTLSeconds || ttlSeconds > maxTTLSeconds) {
        fail(PermissionGrantErrorCode::invalidGrantScope,
             "Grant TTL must be between 60s and 604800s (permanent grants are forbidden).");
    }

    std::string storedTarget = trimmedTarget;
    switch (scope) {
        case PermissionGrantScope::workspaceRoot:
        case PermissionGrantScope::scopedWrites: {
            const std::string expanded = KestraneIdentity::expandUserPath(trimmedTarget, env_);
            const std::string home =
                stripTrailingSlashes(KestraneIdentity::resolvedHomeDirectoryPath(env_));
            const std::string canonicalHome = POSIXFileLock::canonicalizePathPreservingMissingLeaf(home);
            const std::string canonicalTarget =
                POSIXFileLock::canonicalizePathPreservingMissingLeaf(expanded);
            if (expanded == home || expanded == "/" || canonicalTarget == canonicalHome ||
                canonicalTarget == "/") {
                fail(PermissionGrantErrorCode::invalidGrantScope,
                     "Cannot grant unscoped home or root directory.");
            }
            storedTarget = canonicalTarget;
            break;
        }
        case PermissionGrantScope::commandPrefix: {
            if (isInterpreterBinary(trimmedTarget)) {
                bool safe = !allowedArgPrefix.empty();
                if (safe) {
                    const std::string first =
                        Text::toLower(Text::trimWhitespaceAndNewlines(allowedArgPrefix.front()));
                    for (std::string_view flag : inlineCodeFlags) {
                        if (first == flag) safe = false;
                    }
                }
                if (!safe) {
                    fail(PermissionGrantErrorCode::interpreterWildcardForbidden,
                         "Interpreter command_prefix grants require a safe non-empty subcommand prefix "
                         "(excluding -c/-e).");
                }
            }
            break;
        }
        case PermissionGrantScope::clipboard:
        case PermissionGrantScope::displayScreenshot:
        case PermissionGrantScope::appVisibility:
            break;
    }
    return storedTarget;
}

PermissionGrant PermissionGrantLedger::issueGrant(PermissionGrantScope scope, std::string_view target,
                                                  const std::vector<std::string>& allowedArgPrefix,
                                                  double ttlSeconds, PermissionGrantIssuer issuedBy,
                                                  double now) {
    const std::string storedTarget = checkGrantRequest(scope, target, allowedArgPrefix, ttlSeconds);
    return withLedgerTransaction([&] {
        const std::string key = loadOrCreateSecretKeyLocked();
        std::vector<PermissionGrant> grants = loadVerifiedGrantsLocked(key);

        std::string uuid = uuidV4(UuidCase::lower);
        std::string compact;
        for (char c : uuid) {
            if (c != '-') compact += c;
        }
        PermissionGrant grant;
        grant.grantId = "grt_" + Text::toLower(compact.substr(0, 20));
        grant.scope = scope;
        grant.target = storedTarget;
        grant.allowedArgPrefix = allowedArgPrefix;
        grant.issuedBy = issuedBy;
        grant.createdAt = now;
        grant.expiresAt = now + ttlSeconds;
        sign(grant, key);

        // The newest grant of a scope, target and prefix list replaces every
        // unrevoked older one, expired or not.
        for (PermissionGrant& existing : grants) {
            if (existing.scope == scope && existing.target == storedTarget &&
                existing.allowedArgPrefix == allowedArgPrefix && !existing.revokedAt) {
                existing.revokedAt = now;
                sign(existing, key);
            }
        }
        grants.push_back(grant);
        saveVerifiedGrantsLocked(grants, key, now);
        return grant;
    });
}

bool PermissionGrantLedger::revokeGrant(std::string_view grantId, double now) {
    return withLedgerTransaction([&] {
        const std::string key = loadOrCreateSecretKeyLocked();
        std::vector<PermissionGrant> grants = loadVerifiedGrantsLocked(key);
        bool changed = false;
        for (PermissionGrant& grant : grants) {
            if (grant.grantId == grantId && !grant.revokedAt) {
                grant.revokedAt = now;
                sign(grant, key);
                changed = true;
            }
        }
        if (changed) saveVerifiedGrantsLocked(grants, key, now);
        return changed;
    });
}

int PermissionGrantLedger::revokeAll(double now) {
    return withLedgerTransaction([&] {
        const std::string key = loadOrCreateSecretKeyLocked();
        std::vector<PermissionGrant> grants = loadVerifiedGrantsLocked(key);
        int count = 0;
        for (PermissionGrant& grant : grants) {
            if (!grant.revokedAt) {
                grant.revokedAt = now;
                sign(grant, key);
                ++count;
            }
        }
        if (count > 0) saveVerifiedGrantsLocked(grants, key, now);
        return count;
    });
}

std::vector<PermissionGrant> PermissionGrantLedger::listAllGrants(bool includeInactive, double now) {
    return withLedgerTransaction([&] {
        const std::string key = loadOrCreateSecretKeyLocked();
        std::vector<PermissionGrant> grants = loadVerifiedGrantsLocked(key);
        if (includeInactive) return grants;
        std::vector<PermissionGrant> active;
        for (PermissionGrant& grant : grants) {
            if (grant.isActive(now)) active.push_back(std::move(grant));
        }
        return active;
    });
}

std::vector<std::string> PermissionGrantLedger::activeWorkspaceRoots(double now) {
    std::vector<std::string> roots;
    for (const PermissionGrant& grant : listAllGrants(false, now)) {
        if (grant.scope != PermissionGrantScope::workspaceRoot &&
            grant.scope != PermissionGrantScope::scopedWrites) {
            continue;
        }
        std::string root = POSIXFileLock::canonicalizePathPreservingMissingLeaf(grant.target);
        bool seen = false;
        for (const std::string& existing : roots) {
            if (existing == root) seen = true;
        }
        if (!seen) roots.push_back(std::move(root));
    }
    return roots;
}

bool PermissionGrantLedger::hasActiveScopedWriteGrant(std::string_view targetPath, double now) {
    const std::string candidate = POSIXFileLock::canonicalizePathPreservingMissingLeaf(
        KestraneIdentity::expandUserPath(targetPath, env_));
    for (const PermissionGrant& grant : listAllGrants(false, now)) {
        if (grant.scope != PermissionGrantScope::scopedWrites) continue;
        const std::string root = POSIXFileLock::canonicalizePathPreservingMissingLeaf(grant.target);
        if (candidate == root || Text::startsWith(candidate, root + "/")) return true;
    }
    return false;
}

bool PermissionGrantLedger::hasActiveCommandGrant(std::string_view executableRealPath,
                                                  const std::vector<std::string>& arguments, double now) {
    const std::string executableName = lastPathComponentOf(executableRealPath);
    for (const PermissionGrant& grant : listAllGrants(false, now)) {
        if (grant.scope != PermissionGrantScope::commandPrefix) continue;
        const bool executableMatches =
            grant.target == "*" || grant.target == executableRealPath || grant.target == executableName;
        if (executableMatches && startsWithPrefixList(arguments, grant.allowedArgPrefix)) return true;
    }
    return false;
}

bool PermissionGrantLedger::hasActiveSimpleScope(PermissionGrantScope scope, std::string_view target,
                                                 std::optional<double> now) {
    const double at = now ? *now : clock_.now();
    for (const PermissionGrant& grant : listAllGrants(false, at)) {
        if (grant.scope != scope) continue;
        if (grant.target == "*" || Text::equalsCaseInsensitive(grant.target, target)) return true;
    }
    return false;
}

bool PermissionGrantLedger::isInterpreterBinary(std::string_view target) {
    const std::string trimmed = Text::trimWhitespaceAndNewlines(target);
    if (trimmed.empty()) return true;
    const std::string name = Text::toLower(lastPathComponentOf(trimmed));
    if (name.empty()) return true;
    for (std::string_view exact : kInterpreterExact) {
        if (name == exact) return true;
    }
    for (std::string_view prefix : kInterpreterPrefixes) {
        if (Text::startsWith(name, prefix)) return true;
    }
    return false;
}

void PermissionGrantLedger::assertNoMCPGrantMutation(std::string_view toolName) {
    const std::string name = Text::toLower(Text::trimWhitespaceAndNewlines(toolName));
    if (Text::startsWith(name, "kestrane_grant") || Text::startsWith(name, "kestrane_permission") ||
        name == "grants_write") {
        fail(PermissionGrantErrorCode::mcpMutationForbidden,
             "MCP agents are strictly forbidden from creating, modifying, or revoking Kestrane permission "
             "grants.");
    }
}

std::string PermissionGrantLedger::hmacSHA256Hex(std::string_view message, std::string_view key) {
    return DigestEngine::hmacSha256(key, message);
}

std::string PermissionGrantLedger::computeLedgerMac(const std::vector<PermissionGrant>& grants,
                                                    std::string_view key) {
    std::string message(schemaVersion);
    message += '|';
    for (size_t i = 0; i < grants.size(); ++i) {
        if (i > 0) message += ',';
        message += grants[i].grantId;
        message += ':';
        message += grants[i].recordHmacSha256;
    }
    return hmacSHA256Hex(message, key);
}

}  // namespace kestrane
