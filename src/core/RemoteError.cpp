#include "core/RemoteError.h"

namespace kestrane {

std::string_view toString(RemoteErrorCode code) {
    switch (code) {
        case RemoteErrorCode::selfTargetForbidden:
            return "ERR_SELF_TARGET_FORBIDDEN";
    }
    return "ERR_SELF_TARGET_FORBIDDEN";
}

std::optional<RemoteErrorCode> remoteErrorCodeFromString(std::string_view text) {
    if (text == "ERR_SELF_TARGET_FORBIDDEN") return RemoteErrorCode::selfTargetForbidden;
    return std::nullopt;
}

RemoteError::RemoteError(RemoteErrorCode code, int httpStatus, int jsonRpcCode, int32_t cliExitCode,
                         std::string reason)
    : code_(code),
      httpStatus_(httpStatus),
      jsonRpcCode_(jsonRpcCode),
      cliExitCode_(cliExitCode),
      reason_(std::move(reason)) {}

RemoteError RemoteError::selfTargetForbidden() {
    return RemoteError(RemoteErrorCode::selfTargetForbidden, 403, -32010, 77,
                       "Targeting com.orvanto.kestrane or its approval HUD is forbidden.");
}

bool operator==(const RemoteError& a, const RemoteError& b) {
    return a.code_ == b.code_ && a.httpStatus_ == b.httpStatus_ && a.jsonRpcCode_ == b.jsonRpcCode_ &&
           a.cliExitCode_ == b.cliExitCode_ && a.reason_ == b.reason_;
}

}  // namespace kestrane
