#pragma once
// The parsed form of one desktop command line (`kestrane snapshot --app Notes`,
// `kestrane approve t1`, ...) and the two parse errors. Parsing itself is
// CLIRunner::parseCommand (cli/CLIRunner.h).

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "core/CLIExitCode.h"
#include "core/Error.h"
#include "desktop/DesktopCommand.h"

namespace kestrane {

// One parsed desktop command. Each case is a nested record; two commands are
// equal when they hold the same case with equal fields. The parser fills every
// session field, also the optional ones.
struct CLICommand {
    // The desktop commands (desktop/DesktopCommand.h) ...
    using Status = DesktopCommand::Status;
    using Doctor = DesktopCommand::Doctor;
    using Permissions = DesktopCommand::Permissions;
    using ListApps = DesktopCommand::ListApps;
    using ListWindows = DesktopCommand::ListWindows;
    using Snapshot = DesktopCommand::Snapshot;
    using ElementAction = DesktopCommand::ElementAction;
    using Press = DesktopCommand::Press;
    using Approve = DesktopCommand::Approve;
    using Reject = DesktopCommand::Reject;
    using Ticket = DesktopCommand::Ticket;
    using Diff = DesktopCommand::Diff;
    using Find = DesktopCommand::Find;
    using Verify = DesktopCommand::Verify;
    using Takeover = DesktopCommand::Takeover;
    using ReleaseTakeover = DesktopCommand::ReleaseTakeover;
    using SessionStatus = DesktopCommand::SessionStatus;
    using Cleanup = DesktopCommand::Cleanup;
    // ... and the command line's own.
    struct AuditVerify {
        friend bool operator==(const AuditVerify&, const AuditVerify&) = default;
    };
    struct Mcp {
        friend bool operator==(const Mcp&, const Mcp&) = default;
    };
    struct Help {
        friend bool operator==(const Help&, const Help&) = default;
    };
    struct Version {
        friend bool operator==(const Version&, const Version&) = default;
    };

    using Value = std::variant<Status, Doctor, Permissions, ListApps, ListWindows, Snapshot, ElementAction,
                               Press, Approve, Reject, Ticket, Diff, Find, Verify, Takeover, ReleaseTakeover,
                               SessionStatus, AuditVerify, Cleanup, Mcp, Help, Version>;
    Value value;

    // The case's payload, or nullptr when the command holds another case.
    template <class Case>
    [[nodiscard]] const Case* as() const {
        return std::get_if<Case>(&value);
    }

    friend bool operator==(const CLICommand&, const CLICommand&) = default;
};

// A command line that names no known command or lacks a required argument.
class CLIError : public Error {
  public:
    enum class Kind { missingRequiredArgument, unknownCommand };

    // "Missing required argument: <name>".
    [[nodiscard]] static CLIError missingRequiredArgument(std::string name);
    // "Unknown command: '<word>'. Run with --help for usage."
    [[nodiscard]] static CLIError unknownCommand(std::string word);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The argument name or the command word the error carries.
    [[nodiscard]] const std::string& value() const { return value_; }
    [[nodiscard]] const std::string& description() const { return description_; }
    [[nodiscard]] const char* what() const noexcept override { return description_.c_str(); }
    // The runner reports it as INVALID_ARGUMENTS with exit status 2.
    [[nodiscard]] ErrorFamily family() const noexcept override { return ErrorFamily::commandLine; }
    [[nodiscard]] std::string_view codeText() const override { return "INVALID_ARGUMENTS"; }
    [[nodiscard]] std::string messageText() const override { return description_; }
    [[nodiscard]] int32_t exitCode() const override { return 2; }

    friend bool operator==(const CLIError& a, const CLIError& b) {
        return a.kind_ == b.kind_ && a.value_ == b.value_;
    }

  private:
    CLIError(Kind kind, std::string value, std::string description)
        : kind_(kind), value_(std::move(value)), description_(std::move(description)) {}
    Kind kind_;
    std::string value_;
    std::string description_;
};

}  // namespace kestrane
