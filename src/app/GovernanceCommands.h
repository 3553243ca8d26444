#pragma once
// The governance subcommands `permissions` (the human-issued grant ledger) and
// `memory` (workspace notes). This build answers their help; running them
// arrives with the grant and memory commands.

#include <iostream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kestrane::GovernanceCommands {

// "permissions" and "memory".
[[nodiscard]] std::span<const std::string_view> subcommands();
[[nodiscard]] bool isGovernanceSubcommand(std::string_view subcommand);

// The help text of a governance subcommand, without the final line feed.
[[nodiscard]] std::string helpText(std::string_view subcommand);
// Writes helpText(subcommand) and one line feed to `out`.
void printHelp(std::string_view subcommand, std::ostream& out = std::cout);

}  // namespace kestrane::GovernanceCommands
