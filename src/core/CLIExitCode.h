#pragma once
// The exit statuses of the command line. A command that ends with a service
// error exits with that error's exitCode (one of 1 to 5).

#include <cstdint>

namespace kestrane {

enum class CLIExitCode : int32_t {
    success = 0,
    internalError = 1,
    invalidArguments = 2,
    notFound = 3,
    permissionsMissing = 4,
    approvalRequired = 5,
};

[[nodiscard]] constexpr int32_t toInt(CLIExitCode code) {
    return static_cast<int32_t>(code);
}

}  // namespace kestrane
