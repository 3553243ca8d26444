#pragma once
// The remote layer's error. It lives in core so that every layer can throw and
// inspect it: the self-target guard of the desktop layer raises it, and the
// MCP engine and the command line report it. The remote layer adds its further
// codes and the interrupted-mutation record here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace kestrane {

enum class RemoteErrorCode {
    selfTargetForbidden,  // "ERR_SELF_TARGET_FORBIDDEN"
};

// The code's external text ("ERR_…").
[[nodiscard]] std::string_view toString(RemoteErrorCode code);
// Exactly one of the code texts, else nullopt.
[[nodiscard]] std::optional<RemoteErrorCode> remoteErrorCodeFromString(std::string_view text);

// Thrown as an exception; what() is the reason. Each field is independent of
// the code: the factories give the standard combination.
class RemoteError : public Error {
  public:
    RemoteError(RemoteErrorCode code, int httpStatus, int jsonRpcCode, int32_t cliExitCode,
                std::string reason);

    // 403, -32010, exit 77, "Targeting com.orvanto.kestrane or its approval HUD is forbidden."
    [[nodiscard]] static RemoteError selfTargetForbidden();

    [[nodiscard]] RemoteErrorCode code() const { return code_; }
    [[nodiscard]] std::string_view codeText() const override { return toString(code_); }
    [[nodiscard]] int httpStatus() const { return httpStatus_; }
    [[nodiscard]] int jsonRpcCode() const { return jsonRpcCode_; }
    [[nodiscard]] int32_t cliExitCode() const { return cliExitCode_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }
    [[nodiscard]] const char* what() const noexcept override { return reason_.c_str(); }
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::remote; }
    [[nodiscard]] std::string messageText() const override { return reason_; }
    [[nodiscard]] int32_t exitCode() const override { return cliExitCode_; }

    friend bool operator==(const RemoteError& a, const RemoteError& b);

  private:
    RemoteErrorCode code_;
    int httpStatus_;
    int jsonRpcCode_;
    int32_t cliExitCode_;
    std::string reason_;
};

}  // namespace kestrane
