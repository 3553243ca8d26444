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

namespace kestrane {

// One parsed desktop command. Each case is a nested record; two commands are
// equal when they hold the same case with equal fields. The parser fills every
// session field, also the optional ones.
struct CLICommand {
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Doctor {
        friend bool operator==(const Doctor&, const Doctor&) = default;
    };
    struct Permissions {
        bool prompt = false;
        friend bool operator==(const Permissions&, const Permissions&) = default;
    };
    struct ListApps {
        friend bool operator==(const ListApps&, const ListApps&) = default;
    };
    struct ListWindows {
        friend bool operator==(const ListWindows&, const ListWindows&) = default;
    };
    struct Snapshot {
        std::string app = {};
        std::optional<int64_t> maxDepth = {};
        bool skeleton = false;
        std::optional<std::string> windowId = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    struct Click {
        std::string refId = {};
        bool headed = false;
        std::optional<std::string> approvalTicket = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Click&, const Click&) = default;
    };
    struct Type {
        std::string refId = {};
        std::string text = {};
        bool clear = false;
        std::optional<std::string> approvalTicket = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Type&, const Type&) = default;
    };
    struct SetValue {
        std::string refId = {};
        std::string value = {};
        std::optional<std::string> approvalTicket = {};
        std::optional<std::string> session = {};
        friend bool operator==(const SetValue&, const SetValue&) = default;
    };
    struct Press {
        std::string combo = {};
        std::string app = {};
        std::optional<std::string> windowId = {};
        std::optional<std::string> approvalTicket = {};
        friend bool operator==(const Press&, const Press&) = default;
    };
    struct Focus {
        std::string refId = {};
        std::optional<std::string> approvalTicket = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Focus&, const Focus&) = default;
    };
    struct Approve {
        std::string ticketId = {};
        std::optional<std::string> approvedBy = {};
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Reject {
        std::string ticketId = {};
        std::optional<std::string> reason = {};
        std::optional<std::string> rejectedBy = {};
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    struct Ticket {
        std::string ticketId = {};
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };
    struct Diff {
        std::string app = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Diff&, const Diff&) = default;
    };
    struct Find {
        std::string app = {};
        std::optional<std::string> role = {};
        std::optional<std::string> text = {};
        std::optional<std::string> value = {};
        std::optional<std::string> identifier = {};
        std::optional<int64_t> limit = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Find&, const Find&) = default;
    };
    struct Verify {
        std::string refId = {};
        std::optional<std::string> expectedRole = {};
        std::optional<std::string> expectedValue = {};
        std::optional<std::string> expectedDesc = {};
        std::optional<std::string> session = {};
        friend bool operator==(const Verify&, const Verify&) = default;
    };
    struct Takeover {
        std::string session = {};
        std::optional<std::string> operatorId = {};
        std::optional<std::string> reason = {};
        friend bool operator==(const Takeover&, const Takeover&) = default;
    };
    struct ReleaseTakeover {
        std::string session = {};
        std::optional<std::string> checkpoint = {};
        friend bool operator==(const ReleaseTakeover&, const ReleaseTakeover&) = default;
    };
    struct SessionStatus {
        std::string session = {};
        friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
    };
    struct AuditVerify {
        friend bool operator==(const AuditVerify&, const AuditVerify&) = default;
    };
    struct Cleanup {
        friend bool operator==(const Cleanup&, const Cleanup&) = default;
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

    using Value = std::variant<Status, Doctor, Permissions, ListApps, ListWindows, Snapshot, Click, Type,
                               SetValue, Press, Focus, Approve, Reject, Ticket, Diff, Find, Verify, Takeover,
                               ReleaseTakeover, SessionStatus, AuditVerify, Cleanup, Mcp, Help, Version>;
    Value value;

    // The focus case without an approval ticket.
    [[nodiscard]] static CLICommand focus(std::string refId, std::optional<std::string> session) {
        return CLICommand{Focus{std::move(refId), std::nullopt, std::move(session)}};
    }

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
