#pragma once
// The error of the commander profile (file, process, screenshot and clipboard
// tools). Unlike ServiceError it is one record that carries everything a front
// end needs: a stable code, an HTTP status, a JSON-RPC code, a process exit
// status and a reason. Its description is the reason alone.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "support/JsonFwd.h"

namespace kestrane {

enum class CommanderErrorCode {
    invalidAllowRoot,
    profileToolDisabled,
    screenshotSensitiveWindow,
    screenRecordingDenied,
    fsOutsideAllowRoot,
    fsSpecialOrHardlinkDenied,
    fsSecretDenylist,
    procCommandDenylist,
    approvalRequired,
    fsSha256Mismatch,
    clipboardConcealedData,
    procLimitExceeded,
    resourceCapExceeded,
    platformUnsupported,
};

inline constexpr CommanderErrorCode kAllCommanderErrorCodes[] = {
    CommanderErrorCode::invalidAllowRoot,          CommanderErrorCode::profileToolDisabled,
    CommanderErrorCode::screenshotSensitiveWindow, CommanderErrorCode::screenRecordingDenied,
    CommanderErrorCode::fsOutsideAllowRoot,        CommanderErrorCode::fsSpecialOrHardlinkDenied,
    CommanderErrorCode::fsSecretDenylist,          CommanderErrorCode::procCommandDenylist,
    CommanderErrorCode::approvalRequired,          CommanderErrorCode::fsSha256Mismatch,
    CommanderErrorCode::clipboardConcealedData,    CommanderErrorCode::procLimitExceeded,
    CommanderErrorCode::resourceCapExceeded,       CommanderErrorCode::platformUnsupported,
};

// "ERR_INVALID_ALLOW_ROOT", ...
[[nodiscard]] std::string_view toString(CommanderErrorCode code);
// Exactly the fourteen code texts, letter case significant.
[[nodiscard]] std::optional<CommanderErrorCode> commanderErrorCodeFromString(std::string_view text);

class CommanderError : public Error {
  public:
    CommanderErrorCode code;
    int64_t httpStatus;
    int64_t jsonRpcCode;
    int32_t cliExitCode;
    std::string reason;

    // Stores the five values as passed.
    CommanderError(CommanderErrorCode code, int64_t httpStatus, int64_t jsonRpcCode, int32_t cliExitCode,
                   std::string reason);

    // The reason, without the code.
    [[nodiscard]] const std::string& errorDescription() const noexcept { return reason; }
    [[nodiscard]] const char* what() const noexcept override { return reason.c_str(); }
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::commander; }
    [[nodiscard]] std::string_view codeText() const override { return toString(code); }
    [[nodiscard]] std::string messageText() const override { return reason; }
    [[nodiscard]] int32_t exitCode() const override { return cliExitCode; }

    // One constructor per code: the numbers come from a fixed table. An absent
    // optional reason gives the code's default text; a present one replaces it
    // entirely (an empty text included).
    static CommanderError invalidAllowRoot(std::optional<std::string> reason = std::nullopt);
    static CommanderError profileToolDisabled(std::string_view toolName);
    static CommanderError screenshotSensitiveWindow(std::optional<std::string> reason = std::nullopt);
    // The platform's own text, where it has one, in place of the default.
    static CommanderError screenRecordingDenied(std::optional<std::string> reason = std::nullopt);
    static CommanderError fsOutsideAllowRoot(std::optional<std::string> reason = std::nullopt);
    static CommanderError fsSpecialOrHardlinkDenied(std::optional<std::string> reason = std::nullopt);
    static CommanderError fsSecretDenylist(std::optional<std::string> reason = std::nullopt);
    static CommanderError procCommandDenylist(std::optional<std::string> reason = std::nullopt);
    static CommanderError approvalRequired(std::optional<std::string> reason = std::nullopt);
    static CommanderError fsSha256Mismatch(std::optional<std::string> reason = std::nullopt);
    static CommanderError clipboardConcealedData(std::optional<std::string> reason = std::nullopt);
    static CommanderError procLimitExceeded(std::optional<std::string> reason = std::nullopt);
    static CommanderError resourceCapExceeded(std::string reason);
    static CommanderError platformUnsupported(std::string_view capability);

    friend bool operator==(const CommanderError& a, const CommanderError& b) {
        return a.code == b.code && a.httpStatus == b.httpStatus && a.jsonRpcCode == b.jsonRpcCode &&
               a.cliExitCode == b.cliExitCode && a.reason == b.reason;
    }
};

// JSON form: {"cliExitCode", "code", "httpStatus", "jsonRpcCode", "reason"}.
[[nodiscard]] Json toJson(const CommanderError& error);
// Requires all five keys with their JSON types and a known code text; throws
// JsonDecodeError otherwise.
[[nodiscard]] CommanderError commanderErrorFromJson(const Json& json);

}  // namespace kestrane
