#pragma once
// The error of the element-reference store (session files of locators). A case
// plus the payload fields that case uses; callers switch over `kind` and read
// the public fields. The service layer converts it before clients see it.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "support/JsonFwd.h"

namespace kestrane {

class ReferenceStoreError : public Error {
  public:
    enum class Kind {
        invalidSessionId,              // sessionId (unlabelled, "_0"), reason
        insecureDirectoryOwner,        // expectedUid, actualUid
        insecureDirectoryPermissions,  // mode
        insecureDirectoryType,         // reason
        insecureFileOwner,             // expectedUid, actualUid
        insecureFilePermissions,       // mode
        insecureFileType,              // reason
        sessionExpired,                // sessionId, expiredAt
        sessionNotFound,               // sessionId
        locatorExpired,                // refId, expiredAt
        locatorNotFound,               // refId, locatorSessionId (label "sessionId", optional)
        capacityExceeded,              // maxAllowed, requested
        storageIOError,                // reason
        serializationError,            // reason
    };
    static constexpr int kKindCount = 14;

    Kind kind;
    // Payload; only the fields listed beside the case are meaningful.
    std::string sessionId;
    std::string reason;
    uint32_t expectedUid = 0;
    uint32_t actualUid = 0;
    uint16_t mode = 0;
    double expiredAt = 0;  // seconds since 1970
    std::string refId;
    std::optional<std::string> locatorSessionId;
    int64_t maxAllowed = 0;
    int64_t requested = 0;

    static ReferenceStoreError invalidSessionId(std::string sessionId, std::string reason);
    static ReferenceStoreError insecureDirectoryOwner(uint32_t expectedUid, uint32_t actualUid);
    static ReferenceStoreError insecureDirectoryPermissions(uint16_t mode);
    static ReferenceStoreError insecureDirectoryType(std::string reason);
    static ReferenceStoreError insecureFileOwner(uint32_t expectedUid, uint32_t actualUid);
    static ReferenceStoreError insecureFilePermissions(uint16_t mode);
    static ReferenceStoreError insecureFileType(std::string reason);
    static ReferenceStoreError sessionExpired(std::string sessionId, double expiredAt);
    static ReferenceStoreError sessionNotFound(std::string sessionId);
    static ReferenceStoreError locatorExpired(std::string refId, double expiredAt);
    static ReferenceStoreError locatorNotFound(std::string refId, std::optional<std::string> sessionId);
    static ReferenceStoreError capacityExceeded(int64_t maxAllowed, int64_t requested);
    static ReferenceStoreError storageIOError(std::string reason);
    static ReferenceStoreError serializationError(std::string reason);

    // The case name ("insecureFilePermissions").
    [[nodiscard]] std::string_view caseName() const;
    // The error's own text, e.g. "Insecure session file permissions: 0o0644
    // (expected 0600).", built from the current payload.
    [[nodiscard]] std::string description() const;
    // The description as built when the error was made.
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }
    // Shown as the service error it converts to (ServiceError::from).
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::referenceStore; }
    [[nodiscard]] std::string_view codeText() const override;
    [[nodiscard]] std::string messageText() const override;
    [[nodiscard]] int32_t exitCode() const override;
    [[nodiscard]] bool outcomeUncertain() const override;

    // Same case and every payload value of that case equal (times numerically).
    friend bool operator==(const ReferenceStoreError& a, const ReferenceStoreError& b);

  private:
    friend ReferenceStoreError referenceStoreErrorFromJson(const Json& json);
    explicit ReferenceStoreError(Kind kind) : kind(kind) {}
    static ReferenceStoreError finish(ReferenceStoreError error);

    std::string what_;
};

[[nodiscard]] std::string_view toString(ReferenceStoreError::Kind kind);  // the case name

// The one-key JSON form shared by the error families: {"<case>": {labels}},
// the unlabelled session id of invalidSessionId under "_0", an absent
// locatorNotFound session id left out. The reader throws JsonDecodeError
// ("Invalid number of keys found, expected one." unless exactly one case key).
[[nodiscard]] Json toJson(const ReferenceStoreError& error);
[[nodiscard]] ReferenceStoreError referenceStoreErrorFromJson(const Json& json);

}  // namespace kestrane
