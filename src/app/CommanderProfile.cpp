#include "app/CommanderProfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "cli/InteractionSettings.h"
#include "commander/fs/PathJail.h"
#include "core/CommanderContracts.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "governance/PermissionGrantLedger.h"
#include "platform/Platform.h"
#include "support/Text.h"

namespace kestrane::CommanderBootstrap {

namespace {

bool existsOnDisk(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The reason the path jail refuses `root` as an allow-root; nullopt when it
// takes it.
std::optional<std::string> jailRefusal(const std::string& root, const CommanderPackHost& host) {
    try {
        const PathJail jail({root}, *host.environment, host.uid);
        return std::nullopt;
    } catch (const CommanderError& e) {
        return e.reason;
    }
}

}  // namespace

CommanderProfileConfig readProfileConfig(const CommandLine& commandLine, std::vector<std::string> allowRoots,
                                         bool enableMemory, bool useGrants, const Environment& environment) {
    const bool autoAll =
        commandLine.has("--auto-approve-scoped") || environment.flag("KESTRANE_AUTO_APPROVE_SCOPED");
    std::optional<std::set<std::string>> allowedTools;
    if (const std::optional<std::string> list = commandLine.startupValue("--allow-tools")) {
        allowedTools.emplace();
        size_t start = 0;
        while (start <= list->size()) {
            size_t end = list->find(',', start);
            if (end == std::string::npos) end = list->size();
            const std::string name = Text::trimWhitespaceAndNewlines(std::string_view(*list).substr(start, end - start));
            if (!name.empty()) allowedTools->insert(name);
            start = end + 1;
        }
    }
    ProcessSandboxMode sandbox = ProcessSandboxMode::automatic;
    if (commandLine.has("--no-sandbox-proc")) {
        sandbox = ProcessSandboxMode::disabled;
    } else if (commandLine.has("--sandbox-proc")) {
        sandbox = ProcessSandboxMode::strict;
    }
    return CommanderProfileConfig::make(
        std::move(allowRoots), autoAll || commandLine.has("--auto-approve-scoped-writes"),
        autoAll || commandLine.has("--auto-approve-scoped-proc"), std::move(allowedTools), 8, "default",
        !commandLine.has("--no-clipboard"), !commandLine.has("--no-screenshots"),
        !commandLine.has("--no-proc"), sandbox, enableMemory, useGrants);
}

CommanderStartup parseAndBuildPack(const CommandLine& commandLine, bool isMock,
                                   std::shared_ptr<ApprovalStoreProtocol> approvalStore,
                                   CommanderPackHost host) {
    const Environment& environment = *host.environment;
    const bool useGrants = commandLine.has("--use-grants") || environment.flag("KESTRANE_USE_GRANTS");
    const bool enableMemory =
        commandLine.has("--enable-memory") || environment.flag("KESTRANE_ENABLE_MEMORY");
    const std::optional<std::string> profileOption = commandLine.startupValue("--profile");

    std::shared_ptr<PermissionGrantLedger> ledger;
    std::vector<std::string> grantRoots;
    if (useGrants) {
        ledger = std::make_shared<PermissionGrantLedger>(std::nullopt, *host.clock, environment);
        try {
            grantRoots = ledger->activeWorkspaceRoots(host.clock->now());
        } catch (const std::exception&) {
            grantRoots.clear();  // an unreadable ledger contributes no roots
        }
    }

    const std::string name =
        profileOption ? *profileOption : (useGrants && !grantRoots.empty() ? "commander" : "accessibility");
    if (name != "accessibility" && name != "commander") {
        throw ServiceError::invalidParameter(
            "--profile", "Unsupported profile '" + name + "'. Expected 'accessibility' or 'commander'.");
    }
    if (name == "accessibility") return {};

    if (environment.flag(CommanderMCPToolPack::kDisableVariable)) throw CommanderError::profileToolDisabled("commander");
    std::vector<std::string> roots = commandLine.startupValues("--allow-root");
    for (const std::string& root : grantRoots) {
        if (std::find(roots.begin(), roots.end(), root) != roots.end() || !existsOnDisk(root)) continue;
        // One stored grant the jail refuses (a system folder, a link) must not
        // stop every server that reads the ledger: it is left out, once, aloud.
        if (const std::optional<std::string> refusal = jailRefusal(root, host)) {
            if (host.warnings != nullptr) {
                *host.warnings << "[WARN] Skipping the workspace grant on " << root << ": " << *refusal << '\n';
                host.warnings->flush();
            }
            continue;
        }
        roots.push_back(root);
    }
    if (roots.empty()) {
        if (useGrants) return {};
        throw CommanderError::invalidAllowRoot();
    }
    CommanderProfileConfig config =
        readProfileConfig(commandLine, std::move(roots), enableMemory, useGrants, environment);
    std::shared_ptr<CommanderDriverProtocol> driver =
        platform::Platform::pick(isMock, environment, *host.clock).commanderDriver();
    auto pack = std::make_shared<CommanderMCPToolPack>(std::move(config), std::move(driver), std::move(approvalStore),
                                                       std::make_shared<const CommandPolicyGate>(),
                                                       std::move(ledger), nullptr, host);
    // Children that may read and rewrite the runtime directory (the approval
    // tickets) deserve one line at start when the automatic mode cannot
    // confine them. Without the sandbox the server also keeps a child of the
    // same user out of its memory and environment (/proc, ptrace).
    if (pack->config().allowProcessExecution) {
        // An allow-root that would refuse every sandboxed start, or let a
        // child reach the server's own folders, is refused here, before the
        // agent asks for a start and a person approves it. A tool filter
        // without proc_start starts no child.
        ProcessSupervisor& supervisor = pack->processSupervisor();
        const std::optional<std::set<std::string>>& allowed = pack->config().allowedTools;
        if ((!allowed || allowed->contains(std::string(CommanderToolNames::procStart))) && supervisor.sandboxWraps()) {
            ProcessSandbox::checkAllowRoots(supervisor.sandboxPaths());
        }
        const bool fallsBack = supervisor.sandboxFallsBackToDirect();
        if (fallsBack || pack->config().processSandboxMode == ProcessSandboxMode::disabled) {
            if (host.markNonDumpable) host.markNonDumpable();
        }
        // Confined but without the socket filter: a child could still reach
        // the same user's servers over Unix-domain sockets.
        const bool unfiltered = !fallsBack && pack->config().processSandboxMode == ProcessSandboxMode::automatic &&
                                !ProcessSandbox::socketFilterProgram();
        if ((fallsBack || unfiltered) && host.warnings != nullptr) {
            *host.warnings << (fallsBack ? ProcessSandbox::kUnsandboxedWarning : ProcessSandbox::kUnfilteredWarning)
                           << '\n';
            host.warnings->flush();
        }
    }
    return {CapabilityProfile::commander, std::move(pack)};
}

}  // namespace kestrane::CommanderBootstrap
