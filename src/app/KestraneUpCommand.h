#pragma once
// The workspace commands `up`, `quickstart` and `down`, and the usage texts
// that the operator-command router prints for `--help` of every operator
// subcommand except `permissions` and `memory` (which print their own).

#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrane::KestraneUpCommand {

// The usage text of `subcommand`, without the final line feed. A subcommand
// without a text of its own gets "Usage: kestrane <subcommand> [options]".
[[nodiscard]] std::string subcommandHelp(std::string_view subcommand);

// Writes subcommandHelp(subcommand) and one line feed to `out`. Never fails.
void printSubcommandHelp(std::string_view subcommand, std::ostream& out = std::cout);

}  // namespace kestrane::KestraneUpCommand
