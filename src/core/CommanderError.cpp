#include "core/CommanderError.h"

#include <utility>

#include "core/KestraneIdentity.h"

namespace kestrane {

std::string_view toString(CommanderErrorCode code) {
    switch (code) {
        case CommanderErrorCode::invalidAllowRoot:
            return "ERR_INVALID_ALLOW_ROOT";
        case CommanderErrorCode::profileToolDisabled:
            return "ERR_PROFILE_TOOL_DISABLED";
        case CommanderErrorCode::screenshotSensitiveWindow:
            return "ERR_SCREENSHOT_SENSITIVE_WINDOW";
        case CommanderErrorCode::screenRecordingDenied:
            return "ERR_SCREEN_RECORDING_DENIED";
        case CommanderErrorCode::fsOutsideAllowRoot:
            return "ERR_FS_OUTSIDE_ALLOW_ROOT";
        case CommanderErrorCode::fsSpecialOrHardlinkDenied:
            return "ERR_FS_SPECIAL_OR_HARDLINK_DENIED";
        case CommanderErrorCode::fsSecretDenylist:
            return "ERR_FS_SECRET_DENYLIST";
        case CommanderErrorCode::procCommandDenylist:
            return "ERR_PROC_COMMAND_DENYLIST";
        case CommanderErrorCode::approvalRequired:
            return "ERR_APPROVAL_REQUIRED";
        case CommanderErrorCode::fsSha256Mismatch:
            return "ERR_FS_SHA256_MISMATCH";
        case CommanderErrorCode::clipboardConcealedData:
            return "ERR_CLIPBOARD_CONCEALED_DATA";
        case CommanderErrorCode::procLimitExceeded:
            return "ERR_PROC_LIMIT_EXCEEDED";
        case CommanderErrorCode::resourceCapExceeded:
            return "ERR_RESOURCE_CAP_EXCEEDED";
        case CommanderErrorCode::platformUnsupported:
            return "ERR_PLATFORM_UNSUPPORTED";
    }
    return "";
}

std::optional<CommanderErrorCode> commanderErrorCodeFromString(std::string_view text) {
    for (CommanderErrorCode code : kAllCommanderErrorCodes) {
        if (toString(code) == text) return code;
    }
    return std::nullopt;
}

CommanderError::CommanderError(CommanderErrorCode code, int64_t httpStatus, int64_t jsonRpcCode,
                               int32_t cliExitCode, std::string reason)
    : code(code),
      httpStatus(httpStatus),
      jsonRpcCode(jsonRpcCode),
      cliExitCode(cliExitCode),
      reason(std::move(reason)) {}

namespace {

std::string orDefault(std::optional<std::string> reason, std::string_view fallback) {
    return reason ? std::move(*reason) : std::string(fallback);
}

}  // namespace

CommanderError CommanderError::invalidAllowRoot(std::optional<std::string> reason) {
    return {CommanderErrorCode::invalidAllowRoot, 400, -32000, 78,
            orDefault(std::move(reason),
                      "Commander profile requires >=1 canonical --allow-root directory excluding system and "
                      "unscoped home roots.")};
}

CommanderError CommanderError::profileToolDisabled(std::string_view toolName) {
    return {CommanderErrorCode::profileToolDisabled, 403, -32601, 69,
            "Tool '" + std::string(toolName) + "' is not enabled in the active capability profile."};
}

CommanderError CommanderError::screenshotSensitiveWindow(std::optional<std::string> reason) {
    return {
        CommanderErrorCode::screenshotSensitiveWindow, 403, -32011, 77,
        orDefault(std::move(reason),
                  "Capture refused: target or active input context involves a protected credential window.")};
}

CommanderError CommanderError::screenRecordingDenied(std::optional<std::string> reason) {
    return {CommanderErrorCode::screenRecordingDenied, 403, -32012, 77,
            orDefault(std::move(reason), "macOS Screen Recording permission is not granted for " +
                                             std::string(KestraneIdentity::displayName) + ".")};
}

CommanderError CommanderError::fsOutsideAllowRoot(std::optional<std::string> reason) {
    return {
        CommanderErrorCode::fsOutsideAllowRoot, 403, -32020, 77,
        orDefault(std::move(reason),
                  "Resolved path escapes configured --allow-root jail or traverses a forbidden symlink.")};
}

CommanderError CommanderError::fsSpecialOrHardlinkDenied(std::optional<std::string> reason) {
    return {CommanderErrorCode::fsSpecialOrHardlinkDenied, 403, -32021, 77,
            orDefault(std::move(reason),
                      "Refusing operation on special file node or multi-linked file outside jail proof.")};
}

CommanderError CommanderError::fsSecretDenylist(std::optional<std::string> reason) {
    return {CommanderErrorCode::fsSecretDenylist, 403, -32022, 77,
            orDefault(std::move(reason),
                      "Operation refused: path matches mandatory credential and secret-file denylist.")};
}

CommanderError CommanderError::procCommandDenylist(std::optional<std::string> reason) {
    return {CommanderErrorCode::procCommandDenylist, 403, -32023, 77,
            orDefault(std::move(reason),
                      "Execution refused: executable or subcommand matches mandatory privilege/credential "
                      "denylist.")};
}

CommanderError CommanderError::approvalRequired(std::optional<std::string> reason) {
    return {
        CommanderErrorCode::approvalRequired, 403, -32030, 5,
        orDefault(std::move(reason), "Human approval ticket required for mutating or sensitive operation.")};
}

CommanderError CommanderError::fsSha256Mismatch(std::optional<std::string> reason) {
    return {CommanderErrorCode::fsSha256Mismatch, 409, -32040, 65,
            orDefault(std::move(reason),
                      "File content SHA-256 changed since read; refresh file before fs_edit.")};
}

CommanderError CommanderError::clipboardConcealedData(std::optional<std::string> reason) {
    return {CommanderErrorCode::clipboardConcealedData, 403, -32041, 77,
            orDefault(std::move(reason),
                      "Clipboard read refused: pasteboard contains concealed or transient credential data.")};
}

CommanderError CommanderError::procLimitExceeded(std::optional<std::string> reason) {
    return {CommanderErrorCode::procLimitExceeded, 429, -32042, 75,
            orDefault(std::move(reason), "Maximum concurrent managed process limit (8) reached.")};
}

CommanderError CommanderError::resourceCapExceeded(std::string reason) {
    return {CommanderErrorCode::resourceCapExceeded, 413, -32043, 65, std::move(reason)};
}

CommanderError CommanderError::platformUnsupported(std::string_view capability) {
    return {
        CommanderErrorCode::platformUnsupported, 501, -32050, 69,
        "Capability '" + std::string(capability) + "' is not yet implemented on this host operating system."};
}

}  // namespace kestrane
