#include "desktop/HandoverConsentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "core/JsonDecoding.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "desktop/RuntimeFiles.h"
#include "support/Files.h"
#include "support/Numbers.h"
#include "support/Random.h"
#include "support/StoredRecord.h"
#include "support/Text.h"

namespace kestrane {
namespace {

bool isBlank(std::string_view text) {
    return Text::trimWhitespaceAndNewlines(text).empty();
}

}  // namespace

std::string HandoverConsentStore::defaultBaseDirectory(const Environment& env) {
    return KestraneIdentity::storageDirectoryURL(::getuid(), env);
}

std::string HandoverConsentStore::filePath() const {
    return joinPath(baseDirectory_, fileName);
}

// ---------------------------------------------------------------------------
// Files

HandoverConsentStore::GrantMap HandoverConsentStore::readGrants() const {
    // Nothing is created by a reader: a missing directory holds no grants.
    if (!lstatPath(baseDirectory_)) return {};
    if (!secureRuntimeDirectory(baseDirectory_, expectedUid_).ok()) return {};
    const OwnedFileRead read = readOwnedRegularFile(filePath(), expectedUid_, maxFileBytes);
    if (!read.ok()) return {};
    try {
        const Json json = parseJson(read.content);
        if (!json.is_object()) return {};
        GrantMap grants;
        for (const auto& [key, value] : json.items()) grants.emplace(key, handoverGrantFromJson(value));
        return grants;
    } catch (const std::exception&) {
        return {};
    }
}

void HandoverConsentStore::prepareDirectoryForWrite() const {
    RuntimeFiles::requireSecureDirectory(baseDirectory_, expectedUid_, "Handover consent directory");
}

void HandoverConsentStore::saveAllLocked(const GrantMap& grants) const {
    Json json = Json::object();
    for (const auto& [key, grant] : grants) json[key] = toJson(grant);
    const std::string path = filePath();
    try {
        atomicReplace(path, writeJson(json, JsonStyle::pretty), 0600);
    } catch (const SystemError& error) {
        // A full or read-only disk: the file from before is still in place.
        throw ServiceError::storageIOError(
            storageWriteFailure("handover consent file", path, baseDirectory_, error.error()));
    }
    (void)::chmod(path.c_str(), 0600);
}

std::optional<HandoverGrant> HandoverConsentStore::lookupWithFallbacks(std::string_view sessionId) const {
    GrantMap grants;
    {
        const std::lock_guard guard(mutex_);
        grants = readGrants();
    }
    for (const std::string_view key : {sessionId, std::string_view("default"), std::string_view("*")}) {
        if (const auto found = grants.find(std::string(key)); found != grants.end()) return found->second;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Operations

HandoverGrant HandoverConsentStore::grant(std::string_view sessionId, std::string_view allowedApp,
                                          const std::optional<std::string>& allowedWindowId, double ttl,
                                          std::string_view grantedBy) {
    std::string app = Text::trimWhitespaceAndNewlines(allowedApp);
    if (app.empty()) {
        throw ServiceError::invalidParameter("app",
                                             "Handover grant requires a non-empty target app identifier.");
    }
    // `ttl >= 1` is false for NaN, which therefore gets the minimum.
    const double lifetime = ttl >= 1 ? std::min(ttl, maxTTL) : 1.0;
    const double now = clock_.now();

    HandoverGrant grant;
    grant.grantId = "hov_" + uuidV4(UuidCase::lower).substr(0, 12);
    grant.sessionId = std::string(sessionId);
    grant.allowedApp = std::move(app);
    if (allowedWindowId && !isBlank(*allowedWindowId)) grant.allowedWindowId = allowedWindowId;
    grant.grantedBy = std::string(grantedBy);
    grant.createdAt = now;
    grant.expiresAt = now + lifetime;
    grant.status = "active";

    const std::lock_guard guard(mutex_);
    prepareDirectoryForWrite();
    const RuntimeFiles::HeldLock fileLock =
        RuntimeFiles::lockExclusiveOrThrow(joinPath(baseDirectory_, lockFileName), expectedUid_);
    GrantMap grants = readGrants();
    grants.insert_or_assign(grant.sessionId, grant);
    saveAllLocked(grants);
    return grant;
}

std::optional<HandoverGrant> HandoverConsentStore::revoke(std::string_view sessionId,
                                                          const std::optional<std::string>& reason) {
    const std::lock_guard guard(mutex_);
    prepareDirectoryForWrite();
    const RuntimeFiles::HeldLock fileLock =
        RuntimeFiles::lockExclusiveOrThrow(joinPath(baseDirectory_, lockFileName), expectedUid_);
    GrantMap grants = readGrants();
    const auto found = grants.find(std::string(sessionId));
    if (found == grants.end()) return std::nullopt;
    found->second.status = "revoked";
    found->second.interruptionReason = reason.value_or("Revoked by operator.");
    saveAllLocked(grants);
    return found->second;
}

std::optional<HandoverGrant> HandoverConsentStore::markInterrupted(std::string_view sessionId,
                                                                   std::string_view reason) noexcept {
    try {
        const std::lock_guard guard(mutex_);
        // Without the directory check and the flock nothing is written, but
        // the interruption is still reported to the caller.
        RuntimeFiles::HeldLock fileLock;
        try {
            prepareDirectoryForWrite();
            fileLock =
                RuntimeFiles::lockExclusiveOrThrow(joinPath(baseDirectory_, lockFileName), expectedUid_);
        } catch (...) {
        }
        GrantMap grants = readGrants();
        auto found = grants.find(std::string(sessionId));
        if (found == grants.end()) found = grants.find("*");
        if (found == grants.end()) return std::nullopt;
        found->second.status = "interrupted";
        found->second.interruptionReason = std::string(reason);
        if (fileLock.held()) {
            try {
                saveAllLocked(grants);
            } catch (...) {
            }
        }
        return found->second;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<HandoverGrant> HandoverConsentStore::currentGrant(std::string_view sessionId) const {
    return lookupWithFallbacks(sessionId);
}

HandoverGrant HandoverConsentStore::requireMatchingActiveGrant(
    std::string_view sessionId, int32_t targetPid, const std::optional<std::string>& targetBundleId,
    const std::optional<std::string>& targetAppName, const std::optional<std::string>& targetWindowId,
    std::string_view action) const {
    const std::optional<HandoverGrant> found = lookupWithFallbacks(sessionId);
    const std::string pidText = std::to_string(targetPid);
    const std::string display = targetAppName    ? *targetAppName
                                : targetBundleId ? *targetBundleId
                                                 : "PID " + pidText;
    const std::string actionText(action);

    if (!found) {
        throw ServiceError::handoverConsentRequired(
            actionText, display,
            "No active shared-desktop handover grant exists for session '" + std::string(sessionId) + "'.");
    }
    const HandoverGrant& grant = *found;
    if (grant.status == "interrupted") {
        throw ServiceError::handoverInterrupted(
            actionText,
            grant.interruptionReason.value_or(
                "Previous shared-desktop handover was interrupted by focus drift or user input."));
    }
    if (!grant.isActive(clock_.now())) {
        const double now = clock_.now();
        const std::string reason =
            grant.isExpired(now)
                ? "Shared-desktop handover grant '" + grant.grantId + "' expired."
                : "Shared-desktop handover grant '" + grant.grantId + "' is " + grant.status + ".";
        throw ServiceError::handoverConsentRequired(actionText, display, reason);
    }

    // A grant with an empty app (never written by grant()) covers nothing.
    const std::string allowed = Text::toLower(grant.allowedApp);
    bool covered = false;
    if (!allowed.empty()) {
        covered = allowed == "*" || allowed == pidText || allowed == "pid:" + pidText ||
                  (targetBundleId && Text::toLower(*targetBundleId) == allowed);
        if (!covered && targetAppName) {
            const std::string name = Text::toLower(*targetAppName);
            covered = !name.empty() && name.find(allowed) != std::string::npos;
        }
    }
    if (!covered) {
        throw ServiceError::handoverConsentRequired(actionText, display,
                                                    "Active handover grant '" + grant.grantId + "' covers '" +
                                                        grant.allowedApp + "', not '" + display + "'.");
    }
    if (grant.allowedWindowId && !grant.allowedWindowId->empty() && targetWindowId &&
        !targetWindowId->empty() && *grant.allowedWindowId != *targetWindowId) {
        throw ServiceError::handoverConsentRequired(actionText, grant.allowedApp,
                                                    "Active handover grant '" + grant.grantId +
                                                        "' is scoped to window '" + *grant.allowedWindowId +
                                                        "', not '" + *targetWindowId + "'.");
    }
    return grant;
}

}  // namespace kestrane
