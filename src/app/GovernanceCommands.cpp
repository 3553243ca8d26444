#include "app/GovernanceCommands.h"

#include <algorithm>
#include <array>

namespace kestrane::GovernanceCommands {

namespace {
constexpr std::array<std::string_view, 2> kSubcommands = {"permissions", "memory"};
}  // namespace

std::span<const std::string_view> subcommands() {
    return kSubcommands;
}

bool isGovernanceSubcommand(std::string_view subcommand) {
    return std::find(kSubcommands.begin(), kSubcommands.end(), subcommand) != kSubcommands.end();
}

std::string helpText(std::string_view subcommand) {
    if (subcommand == "permissions") {
        return "Usage:\n"
               "  kestrane permissions [--prompt]\n"
               "  kestrane permissions [list [--all] | grant --scope <scope> [--target <path>] [--ttl <sec>] "
               "[--arg-prefix <arg>] | revoke --id <grantId> | revoke-all]";
    }
    return "Usage: kestrane " + std::string(subcommand) +
           " [list | set --key <name> --value <note> | delete --key <name>]";
}

void printHelp(std::string_view subcommand, std::ostream& out) {
    out << helpText(subcommand) << '\n';
    out.flush();
}

}  // namespace kestrane::GovernanceCommands
