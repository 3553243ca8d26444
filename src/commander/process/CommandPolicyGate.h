#pragma once
// Decides whether the agent may start an executable with an argument list,
// before any child exists. The executable text becomes the canonical real
// path of an existing executable regular file (a bare name is looked up only
// in a fixed list of system directories, never in PATH); privilege,
// credential, persistence, desktop-automation and disk-destruction tools are
// refused by their basename, both as typed and after resolution; `env`
// wrappers are looked through to the program they would run. The result says
// whether the command is an interpreter and whether it needs a person's
// approval ticket.
//
// Errors: ServiceError invalidParameter ("executable" or "arguments") for
// malformed or unresolvable input, CommanderError procCommandDenylist for a
// refusal. Nothing is logged and nothing changes on failure.
//
// Threads: immutable after construction; validate may run on any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/JsonFwd.h"

namespace kestrane {

// Argument-list prefixes under which one executable runs without a ticket.
struct SignedCommandAllowlistRule {
    std::string executableRealPath;                             // compared as exact text
    std::vector<std::vector<std::string>> allowedArgPrefixes;  // an empty prefix matches every list

    friend bool operator==(const SignedCommandAllowlistRule&, const SignedCommandAllowlistRule&) = default;
};

struct ValidatedCommandSpec {
    std::string executableRealPath;
    // The file that was checked at that path: a start runs this file or none.
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    std::string basename;           // lower-cased last component of the real path
    std::vector<std::string> argv;  // the real path, then the arguments unchanged
    bool isInterpreter = false;
    bool requiresTicket = true;

    friend bool operator==(const ValidatedCommandSpec&, const ValidatedCommandSpec&) = default;
};

class CommandPolicyGate {
  public:
    // Lookup order for bare names.
    static const std::vector<std::string>& safeLookupDirs();

    explicit CommandPolicyGate(std::vector<SignedCommandAllowlistRule> allowlistRules = {});

    [[nodiscard]] const std::vector<SignedCommandAllowlistRule>& allowlistRules() const { return rules_; }

    // The whole check; throws as described above. Does not start anything.
    [[nodiscard]] ValidatedCommandSpec validate(std::string_view executable,
                                                const std::vector<std::string>& arguments) const;

    // Helpers with fixed rules, public for their tests.
    // The last non-empty "/"-separated piece, lower-cased; the whole text
    // lower-cased when there is none.
    [[nodiscard]] static std::string extractBasename(std::string_view text);
    // Drops every "/" that directly follows another "/".
    [[nodiscard]] static std::string collapseSlashes(std::string_view text);
    // Throws procCommandDenylist when the basename or one of its subcommand
    // arguments is refused.
    static void enforceDenylist(std::string_view basename, const std::vector<std::string>& arguments);

  private:
    [[nodiscard]] ValidatedCommandSpec validateInternal(std::string_view executable,
                                                        const std::vector<std::string>& arguments, int depth) const;
    [[nodiscard]] std::optional<ValidatedCommandSpec> validateEnvWrappedTarget(
        const std::vector<std::string>& arguments, int depth) const;
    [[nodiscard]] bool matchesAllowlist(const std::string& executableRealPath,
                                        const std::vector<std::string>& arguments) const;

    std::vector<SignedCommandAllowlistRule> rules_;
};

// JSON form of a rule: exactly {"allowedArgPrefixes", "executableRealPath"};
// the reader requires both and throws JsonDecodeError otherwise.
[[nodiscard]] Json toJson(const SignedCommandAllowlistRule& rule);
[[nodiscard]] SignedCommandAllowlistRule signedCommandAllowlistRuleFromJson(const Json& json);

}  // namespace kestrane
