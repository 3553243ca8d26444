#pragma once
// The governance subcommands `permissions` (the human-issued grant ledger) and
// `memory` (workspace notes): thin front ends that parse their own arguments,
// open the store in the configuration directory (or "--config-dir"), run one
// store operation and print one JSON object. Grants are issued as "human_cli"
// and notes updated as "human_cli".
//
// Errors are thrown to the operator-command router: ServiceError
// (missingArgument, invalidParameter) for the command line, and the stores'
// own PermissionGrantError, WorkspaceMemoryError or file-system errors.

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/OperatorContext.h"
#include "governance/PermissionGrant.h"
#include "support/JsonFwd.h"

namespace kestrane::GovernanceCommands {

struct ParsedGovernanceArgs {
    std::optional<std::string> action;  // the first positional word after the subcommand
    std::map<std::string, std::vector<std::string>, std::less<>> valuesByFlag;  // in command-line order
    std::set<std::string, std::less<>> flags;  // other words beginning with "-"

    [[nodiscard]] std::optional<std::string> first(std::string_view flag) const;
    [[nodiscard]] std::vector<std::string> values(std::string_view flag) const;
    [[nodiscard]] bool hasFlag(std::string_view flag) const { return flags.contains(flag); }
};

// Parses the command line by governance's own option table. A valued flag takes the next
// argument even when it begins with "-"; a valued flag in last place throws
// ServiceError::missingArgument(flag, "Missing value for '<flag>'."). Positional
// words before the subcommand or after the action are ignored.
[[nodiscard]] ParsedGovernanceArgs parseArguments(std::string_view subcommand,
                                                  const CommandLine& commandLine);

// Runs `permissions` or `memory` for the command line and returns 0.
// With "--help" or "-h" anywhere it prints the help and opens no store.
int32_t execute(std::string_view subcommand, const CommandLine& commandLine, const OperatorContext& context);

int32_t runPermissions(const ParsedGovernanceArgs& parsed, const OperatorContext& context);
int32_t runMemory(const ParsedGovernanceArgs& parsed, const OperatorContext& context);

// The listed form of a grant: exactly nine keys, "revokedAt" null when not
// revoked, "active" as of `now`.
[[nodiscard]] Json grantObject(const PermissionGrant& grant, double now);

// The help text of a governance subcommand, without the final line feed.
[[nodiscard]] std::string helpText(std::string_view subcommand);
// Writes helpText(subcommand) and one line feed to `out`.
void printHelp(std::string_view subcommand, std::ostream& out = std::cout);

}  // namespace kestrane::GovernanceCommands
