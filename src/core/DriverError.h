#pragma once
// The one error a platform driver raises (and KeyCombo::parse, through
// invalidKeyCombo). A case plus the payload fields that case uses; the other
// fields stay empty. Callers switch over `kind` and read the public fields.
// Clients never see it as it is: the service layer converts it first.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DesktopModel.h"
#include "core/DriverInputs.h"
#include "core/Error.h"
#include "support/JsonFwd.h"

namespace kestrane {

class DriverError : public Error {
  public:
    enum class Kind {
        unverifiedPlatform,           // platform, details
        unsupportedOperation,         // operation, reason
        applicationNotFound,          // query
        ambiguousApplicationName,     // query, candidates
        windowNotFound,               // windowId
        elementNotFound,              // refId
        elementNotActionable,         // refId, action, reason
        targetVerificationFailed,     // reason
        permissionDenied,             // reason
        actionExecutionFailed,        // action, reason
        invalidKeyCombo,              // combo (unlabelled, "_0"), reason
        destructiveShortcutBlocked,   // combo
        timeout,                      // operation
        internalError,                // message
        unsupportedInputMode,         // action, reason
        pilotKeyboardDisabled,        // action, reason
        sharedInputRequiresHandover,  // action, reason
        handoverConsentRequired,      // action, app, reason
        handoverInterrupted,          // action, reason
        userInputActive,              // action, reason
    };
    static constexpr int kKindCount = 20;

    Kind kind;
    // Payload; only the fields listed beside the case are meaningful.
    std::string platform;
    std::string details;
    std::string operation;
    std::string reason;
    AppQuery query;
    std::vector<AppInfo> candidates;
    std::string windowId;
    std::string refId;
    std::string action;
    std::string combo;
    std::string message;
    std::string app;

    static DriverError unverifiedPlatform(std::string platform, std::string details);
    static DriverError unsupportedOperation(std::string operation, std::string reason);
    static DriverError applicationNotFound(AppQuery query);
    static DriverError ambiguousApplicationName(AppQuery query, std::vector<AppInfo> candidates);
    static DriverError windowNotFound(std::string windowId);
    static DriverError elementNotFound(std::string refId);
    static DriverError elementNotActionable(std::string refId, std::string action, std::string reason);
    static DriverError targetVerificationFailed(std::string reason);
    static DriverError permissionDenied(std::string reason);
    static DriverError actionExecutionFailed(std::string action, std::string reason);
    static DriverError invalidKeyCombo(std::string combo, std::string reason);
    static DriverError destructiveShortcutBlocked(std::string combo);
    static DriverError timeout(std::string operation);
    static DriverError internalError(std::string message);
    static DriverError unsupportedInputMode(std::string action, std::string reason);
    static DriverError pilotKeyboardDisabled(std::string action, std::string reason);
    static DriverError sharedInputRequiresHandover(std::string action, std::string reason);
    static DriverError handoverConsentRequired(std::string action, std::string app, std::string reason);
    static DriverError handoverInterrupted(std::string action, std::string reason);
    static DriverError userInputActive(std::string action, std::string reason);

    // The upper-snake code that opens the message ("APP_NOT_FOUND").
    [[nodiscard]] std::string_view code() const;
    // The case name as written in the JSON form ("applicationNotFound").
    [[nodiscard]] std::string_view caseName() const;
    // The one-line message, built from the current payload.
    [[nodiscard]] std::string description() const;
    // The message as built when the error was made.
    [[nodiscard]] const char* what() const noexcept override { return what_.c_str(); }
    // Shown as the service error it converts to (ServiceError::from).
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::driver; }
    [[nodiscard]] std::string_view codeText() const override;
    [[nodiscard]] std::string messageText() const override;
    [[nodiscard]] int32_t exitCode() const override;
    [[nodiscard]] bool outcomeUncertain() const override;

    // Same case and every payload value of that case equal (texts exactly,
    // the query field by field, candidates in order).
    friend bool operator==(const DriverError& a, const DriverError& b);

  private:
    friend DriverError driverErrorFromJson(const Json& json);
    explicit DriverError(Kind kind) : kind(kind) {}
    static DriverError finish(DriverError error);

    std::string what_;
};

[[nodiscard]] std::string_view toString(DriverError::Kind kind);  // the case name

// The one-key JSON form: {"<case>": {"<label>": value, ...}}, the unlabelled
// combination text of invalidKeyCombo under "_0". The reader ignores keys that
// name no case and throws JsonDecodeError (typeMismatch, "Invalid number of
// keys found, expected one.") unless exactly one case key is present.
[[nodiscard]] Json toJson(const DriverError& error);
[[nodiscard]] DriverError driverErrorFromJson(const Json& json);

}  // namespace kestrane
