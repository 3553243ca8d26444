#pragma once
// Operator consent to shared-desktop input, per session: short-lived grants in
// "handover-consent.json" in the runtime directory (one grant per session key;
// "default" and "*" are ordinary keys that lookups use as fallbacks). The
// handover command writes grants; the desktop service and the platform driver
// check them before a focus change, typing or a key press in handover mode.
//
// Trust: before a grant is believed, the directory passes the shared runtime
// directory check and the file must be a regular file owned by the user (not
// a symbolic link); otherwise it counts as holding no grants.
//
// Concurrency: grant, revoke and markInterrupted hold the store's mutex and an
// exclusive flock on ".handover-consent.lock" for their whole read-modify-
// write, so writers in different processes never lose each other's changes.
// Readers take the mutex only while reading the file, and no flock: every
// write is an atomic whole-file replacement.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/Environment.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

struct HandoverGrant {
    std::string grantId;     // "hov_" + 12 characters
    std::string sessionId;   // the key it was recorded under, as given
    std::string allowedApp;  // "*", a pid, "pid:<pid>", a bundle id or an application name
    std::optional<std::string> allowedWindowId;
    std::string grantedBy;
    double createdAt = 0;
    double expiresAt = 0;
    std::string status;  // "active", "revoked" or "interrupted"; read as free text
    std::optional<std::string> interruptionReason;

    // Strictly after expiresAt.
    [[nodiscard]] bool isExpired(double now) const { return now > expiresAt; }
    [[nodiscard]] bool isActive(double now) const { return status == "active" && !isExpired(now); }

    friend bool operator==(const HandoverGrant&, const HandoverGrant&) = default;
};

// Keys are the field names; the two optionals are left out when absent.
[[nodiscard]] Json toJson(const HandoverGrant& grant);
// Requires every field but allowedWindowId and interruptionReason; throws
// std::invalid_argument.
[[nodiscard]] HandoverGrant handoverGrantFromJson(const Json& json);

class HandoverConsentStore {
  public:
    static constexpr double defaultTTL = 120;
    static constexpr double maxTTL = 900;
    static constexpr std::string_view fileName = "handover-consent.json";
    static constexpr std::string_view lockFileName = ".handover-consent.lock";
    // The largest consent file read: one grant per session, each a few
    // hundred bytes; a file above this is damage and reads as no grants.
    static constexpr size_t maxFileBytes = 1024 * 1024;

    // Touches nothing on disk.
    HandoverConsentStore(std::string baseDirectory, const Clock& clock, uid_t expectedUid);
    HandoverConsentStore(const HandoverConsentStore&) = delete;
    HandoverConsentStore& operator=(const HandoverConsentStore&) = delete;

    [[nodiscard]] static std::string defaultBaseDirectory(
        const Environment& env = ProcessEnvironment::instance());
    [[nodiscard]] const std::string& baseDirectory() const { return baseDirectory_; }
    [[nodiscard]] std::string filePath() const;

    // Records a new active grant under `sessionId`, replacing any there. The
    // app is trimmed (blank: ServiceError invalidParameter, nothing written);
    // the lifetime is clamped to 1...900 (NaN gives 1); a blank window id
    // means any window. Throws the file system's error, or ServiceError
    // insecureStorage when the directory or lock file fails its check.
    HandoverGrant grant(std::string_view sessionId, std::string_view allowedApp,
                        const std::optional<std::string>& allowedWindowId, double ttl,
                        std::string_view grantedBy);
    // Marks the grant under exactly `sessionId` revoked ("Revoked by operator."
    // without a reason); nullopt when there is none.
    std::optional<HandoverGrant> revoke(std::string_view sessionId,
                                        const std::optional<std::string>& reason = std::nullopt);
    // Marks the grant under `sessionId`, else under "*", interrupted. Never
    // throws: a failure to lock or save is ignored and the marked grant is
    // still returned.
    std::optional<HandoverGrant> markInterrupted(std::string_view sessionId,
                                                 std::string_view reason) noexcept;
    // The grant for the session, else "default", else "*", whatever its state.
    [[nodiscard]] std::optional<HandoverGrant> currentGrant(std::string_view sessionId) const;
    // The grant that permits `action` on the target, or ServiceError
    // handoverConsentRequired / handoverInterrupted.
    HandoverGrant requireMatchingActiveGrant(std::string_view sessionId, int32_t targetPid,
                                             const std::optional<std::string>& targetBundleId,
                                             const std::optional<std::string>& targetAppName,
                                             const std::optional<std::string>& targetWindowId,
                                             std::string_view action) const;

  private:
    using GrantMap = std::map<std::string, HandoverGrant>;

    [[nodiscard]] GrantMap readGrants() const;
    void saveAllLocked(const GrantMap& grants) const;
    void prepareDirectoryForWrite() const;
    [[nodiscard]] std::optional<HandoverGrant> lookupWithFallbacks(std::string_view sessionId) const;

    std::string baseDirectory_;
    const Clock& clock_;
    uid_t expectedUid_;
    mutable std::mutex mutex_;
};

}  // namespace kestrane
