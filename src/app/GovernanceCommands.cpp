#include "app/GovernanceCommands.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "commander/fs/PathJail.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrantLedger.h"
#include "governance/WorkspaceMemoryStore.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane::GovernanceCommands {

namespace {

// The ten options whose value is the next argument, whatever it looks like.
constexpr CommandOption kValuedOptions[] = {
    {"--config-dir", OptionValue::always}, {"--scope", OptionValue::always},
    {"--target", OptionValue::always},     {"--ttl", OptionValue::always},
    {"--arg-prefix", OptionValue::always}, {"--id", OptionValue::always},
    {"--workspace", OptionValue::always},  {"--key", OptionValue::always},
    {"--value", OptionValue::always},      {"--tag", OptionValue::always},
};

constexpr std::string_view kIssuer = "human_cli";

// The store's base directory: "--config-dir" trimmed, "~"-expanded and made
// absolute against the current directory (blank: the current directory),
// else the configuration directory the store finds itself.
std::optional<std::string> storeDirectory(const ParsedGovernanceArgs& parsed,
                                          const OperatorContext& context) {
    const std::optional<std::string> given = parsed.first("--config-dir");
    if (!given) return std::nullopt;
    return absolutePath(KestraneIdentity::expandUserPath(*given, context.environment));
}

// Results are printed whole or not at all: a value JSON cannot hold throws
// JsonWriteError before anything reaches the stream.
void writeResult(const Json& object, const OperatorContext& context) {
    const std::string text = writeJson(object, JsonStyle::pretty);
    context.out << text << '\n';
    context.out.flush();
}

bool isBlank(const std::optional<std::string>& value) {
    return !value || Text::trimWhitespaceAndNewlines(*value).empty();
}

// "--ttl" as decimal seconds. Text that is not a finite number is refused
// here, naming the option; the range is the ledger's to enforce.
double ttlSeconds(const ParsedGovernanceArgs& parsed) {
    const std::optional<std::string> text = parsed.first("--ttl");
    if (!text) return PermissionGrantLedger::defaultTTLSeconds;
    const std::optional<double> value = parseDouble(*text);
    if (!value || !std::isfinite(*value)) {
        throw ServiceError::invalidParameter("--ttl", "Expected numeric seconds for --ttl.");
    }
    return *value;
}

int32_t grant(PermissionGrantLedger& ledger, const ParsedGovernanceArgs& parsed,
              const OperatorContext& context) {
    const std::optional<std::string> scopeText = parsed.first("--scope");
    const std::optional<PermissionGrantScope> scope =
        scopeText ? permissionGrantScopeFromString(*scopeText) : std::nullopt;
    if (!scope) {
        throw ServiceError::invalidParameter(
            "--scope",
            "Expected workspace_root, scoped_writes, command_prefix, clipboard, "
            "display_screenshot, or app_visibility.");
    }
    const std::string target = parsed.first("--target").value_or("*");
    const double ttl = ttlSeconds(parsed);
    const std::string trimmed = Text::trimWhitespaceAndNewlines(target);
    if ((*scope == PermissionGrantScope::workspaceRoot || *scope == PermissionGrantScope::scopedWrites) &&
        !trimmed.empty()) {
        // A folder grant becomes an allow-root of every server run with
        // --use-grants: refuse here what the path jail would refuse there.
        const PathJail jail({KestraneIdentity::expandUserPath(trimmed, context.environment)}, context.environment,
                            context.uid);
    }
    const PermissionGrant issued = ledger.issueGrant(*scope, target, parsed.values("--arg-prefix"), ttl,
                                                     PermissionGrantIssuer::humanCLI, context.clock.now());
    writeResult(Json{{"ok", true},
                     {"command", "permissions.grant"},
                     {"grantId", issued.grantId},
                     {"scope", toString(issued.scope)},
                     {"target", issued.target},
                     {"allowedArgPrefix", issued.allowedArgPrefix},
                     {"expiresAt", issued.expiresAt},
                     {"recordHmacSha256", issued.recordHmacSha256}},
                context);
    return 0;
}

}  // namespace

std::optional<std::string> ParsedGovernanceArgs::first(std::string_view flag) const {
    const auto it = valuesByFlag.find(flag);
    if (it == valuesByFlag.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

std::vector<std::string> ParsedGovernanceArgs::values(std::string_view flag) const {
    const auto it = valuesByFlag.find(flag);
    return it == valuesByFlag.end() ? std::vector<std::string>{} : it->second;
}

ParsedGovernanceArgs parseArguments(std::string_view subcommand, const CommandLine& commandLine) {
    ParsedGovernanceArgs parsed;
    // The subcommand's first appearance, even as another option's value.
    const size_t subcommandAt = commandLine.position(subcommand).value_or(0);
    for (CommandWord& word : commandLine.scan(kValuedOptions)) {
        if (word.position == subcommandAt) continue;
        if (word.option != nullptr) {
            if (!word.value) {
                throw ServiceError::missingArgument(word.text, "Missing value for '" + word.text + "'.");
            }
            parsed.valuesByFlag[word.text].push_back(std::move(*word.value));
        } else if (word.isOption()) {
            parsed.flags.insert(word.text);
        } else if (word.position > subcommandAt && !parsed.action) {
            parsed.action = word.text;
        }
    }
    return parsed;
}

int32_t execute(std::string_view subcommand, const CommandLine& commandLine, const OperatorContext& context) {
    if (commandLine.has("--help") || commandLine.has("-h")) {
        printHelp(subcommand, context.out);
        return 0;
    }
    const ParsedGovernanceArgs parsed = parseArguments(subcommand, commandLine);
    return subcommand == "permissions" ? runPermissions(parsed, context) : runMemory(parsed, context);
}

Json grantObject(const PermissionGrant& grant, double now) {
    return Json{{"grantId", grant.grantId},
                {"scope", toString(grant.scope)},
                {"target", grant.target},
                {"allowedArgPrefix", grant.allowedArgPrefix},
                {"issuedBy", toString(grant.issuedBy)},
                {"createdAt", grant.createdAt},
                {"expiresAt", grant.expiresAt},
                {"revokedAt", grant.revokedAt ? Json(*grant.revokedAt) : Json(nullptr)},
                {"active", grant.isActive(now)}};
}

int32_t runPermissions(const ParsedGovernanceArgs& parsed, const OperatorContext& context) {
    // The ledger is opened first: a directory it refuses is reported whatever the action.
    PermissionGrantLedger ledger(storeDirectory(parsed, context), context.clock, context.environment);
    const std::string action = parsed.action.value_or("list");
    const double now = context.clock.now();
    if (action == "list") {
        const std::vector<PermissionGrant> grants = ledger.listAllGrants(parsed.hasFlag("--all"), now);
        Json listed = Json::array();
        for (const PermissionGrant& g : grants) listed.push_back(grantObject(g, now));
        writeResult(
            Json{{"ok", true}, {"command", "permissions.list"}, {"count", grants.size()}, {"grants", listed}},
            context);
        return 0;
    }
    if (action == "grant") return grant(ledger, parsed, context);
    if (action == "revoke") {
        const std::optional<std::string> id = parsed.first("--id");
        if (isBlank(id)) {
            throw ServiceError::missingArgument("--id", "kestrane permissions revoke --id <grantId>");
        }
        const bool revoked = ledger.revokeGrant(*id, now);
        writeResult(
            Json{{"ok", true}, {"command", "permissions.revoke"}, {"grantId", *id}, {"revoked", revoked}},
            context);
        return 0;
    }
    if (action == "revoke-all") {
        const int count = ledger.revokeAll(now);
        writeResult(Json{{"ok", true}, {"command", "permissions.revoke-all"}, {"revokedCount", count}},
                    context);
        return 0;
    }
    throw ServiceError::invalidParameter(action, "Expected list, grant, revoke, or revoke-all.");
}

int32_t runMemory(const ParsedGovernanceArgs& parsed, const OperatorContext& context) {
    WorkspaceMemoryStore store(storeDirectory(parsed, context), context.clock, context.environment);
    const std::string action = parsed.action.value_or("list");
    const std::string scope = parsed.first("--workspace").value_or("global");
    if (action == "list") {
        const std::optional<std::string> workspace = parsed.first("--workspace");
        const std::optional<std::string> tag = parsed.first("--tag");
        const std::vector<WorkspaceMemoryEntry> entries =
            store.listVerified(workspace ? std::optional<std::string_view>(*workspace) : std::nullopt,
                               tag ? std::optional<std::string_view>(*tag) : std::nullopt);
        Json listed = Json::array();
        for (const WorkspaceMemoryEntry& e : entries) listed.push_back(toJson(e));
        writeResult(Json{{"ok", true},
                         {"command", "memory.list"},
                         {"authoritative", false},
                         {"count", entries.size()},
                         {"entries", listed}},
                    context);
        return 0;
    }
    if (action == "set" || action == "upsert") {
        const std::optional<std::string> key = parsed.first("--key");
        const std::optional<std::string> value = parsed.first("--value");
        if (!key || !value) {
            throw ServiceError::missingArgument("--key/--value",
                                                "kestrane memory set --key <name> --value <note>");
        }
        const WorkspaceMemoryEntry stored =
            store.upsert(scope, *key, *value, parsed.values("--tag"), kIssuer, context.clock.now());
        writeResult(Json{{"ok", true}, {"command", "memory.set"}, {"entry", toJson(stored)}}, context);
        return 0;
    }
    if (action == "delete" || action == "rm") {
        const std::optional<std::string> key = parsed.first("--key");
        if (isBlank(key)) throw ServiceError::missingArgument("--key", "kestrane memory delete --key <name>");
        const bool deleted = store.remove(scope, *key, context.clock.now());
        writeResult(Json{{"ok", true},
                         {"command", "memory.delete"},
                         {"key", *key},
                         {"workspace", scope},
                         {"deleted", deleted}},
                    context);
        return 0;
    }
    throw ServiceError::invalidParameter(action, "Expected list, set, or delete.");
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
