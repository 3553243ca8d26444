#include "setup/SetupPresenter.h"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include "support/Text.h"

namespace kestrane::setup {

namespace {

const std::string kTarget(KestraneSetupEngine::targetVersion);

// " No backup of the old file was made: <why>." for a copy that was due
// and failed; "" otherwise.
std::string backupWarning(const KestraneSetupEngine::ClientConfigured& done) {
    if (done.backupProblem.empty()) return {};
    return " No backup of the old file was made: " + done.backupProblem + ".";
}

}  // namespace

StatusText cliStatus(const std::optional<std::string>& installedVersion) {
    if (!installedVersion) return {"Not Installed", ColourRole::secondaryLabel};
    if (*installedVersion == kTarget) return {"Installed v" + *installedVersion, ColourRole::green};
    return {"Update (" + *installedVersion + " -> " + kTarget + ")", ColourRole::orange};
}

StatusText accessibilityStatus(bool trusted, bool brokerLive) {
    if (!trusted) return {"Grant to App", ColourRole::orange};
    return {brokerLive ? "Granted \u00B7 Broker Live" : "Granted", ColourRole::green};
}

StatusText brokerStatus(bool brokerLive) {
    if (brokerLive) return {"Broker Live", ColourRole::green};
    return {"Broker Not Running", ColourRole::orange};
}

StatusText clientStatus(bool configured, bool detected) {
    if (configured) return {"Configured", ColourRole::green};
    if (detected) return {"Detected", ColourRole::blue};
    return {"Not Installed", ColourRole::secondaryLabel};
}

StatusText clientFailedStatus() {
    return {"Failed", ColourRole::red};
}

void SetupPresenter::launch() {
    if (launched_) return;
    launched_ = true;
    broker_ = engine_.startAppBrokerProcess();
}

void SetupPresenter::refreshAllStatuses() {
    state_.cli = cliStatus(engine_.queryInstalledCLIVersion());
    const bool live = broker_ && broker_->isRunning();
    state_.accessibility = engine_.hasPerAppAccessibilityGrant()
                               ? accessibilityStatus(engine_.isAccessibilityTrusted(false), live)
                               : brokerStatus(live);
    for (const AIClient client : kAllAIClients) state_.clients[indexOf(client)] = clientRow(client);
}

StatusText SetupPresenter::clientRow(AIClient client) const {
    // A failure outranks what the files say now: an older entry of ours may
    // still be there, but the person's last request for this client failed.
    if (!state_.clientFailures[indexOf(client)].empty()) return clientFailedStatus();
    const std::string& home = engine_.homeDirectory();
    return clientStatus(KestraneSetupEngine::isClientConfigured(client, home),
                        isDetected(client, home, true));
}

std::string SetupPresenter::configureRecordingOutcome(AIClient client, std::string& warning) {
    std::string& failure = state_.clientFailures[indexOf(client)];
    warning.clear();
    try {
        warning = backupWarning(engine_.configureClient(client, engine_.homeDirectory()));
        failure.clear();
    } catch (const std::exception& error) {
        failure = error.what();
        // An error without a text still marks the row.
        if (failure.empty()) failure = "unknown error";
    }
    state_.clients[indexOf(client)] = clientRow(client);
    return failure;
}

void SetupPresenter::handleInstallCLI() {
    try {
        const std::string version = engine_.installOrUpdateCLI();
        state_.footer = {"Installed ~/.local/bin/kestrane (v" + version + ") and ~/.local/share/kestrane-web.",
                         ColourRole::label};
        refreshAllStatuses();
    } catch (const std::exception& error) {
        state_.footer = {std::string("CLI install failed: ") + error.what(), ColourRole::red};
    }
}

void SetupPresenter::handleOpenAccessibility() {
    if (!engine_.hasPerAppAccessibilityGrant()) {
        // Nothing to open here: say what was checked, and nothing more.
        refreshAllStatuses();
        const bool live = broker_ && broker_->isRunning();
        state_.footer = live ? StatusText{"No per-app Accessibility grant is needed here; the broker is live.",
                                          ColourRole::label}
                             : StatusText{"No per-app Accessibility grant is needed here, but the broker is not "
                                          "running; restart Orvanto Kestrane to start it.",
                                          ColourRole::red};
        return;
    }
    engine_.openAccessibilitySettings();
    refreshAllStatuses();
    state_.footer = {engine_.isAccessibilityTrusted(false)
                         ? "macOS Accessibility permission is granted to Orvanto Kestrane.app."
                         : "Opened System Settings -> Privacy & Security -> Accessibility. Toggle on Orvanto "
                           "Kestrane.",
                     ColourRole::label};
}

void SetupPresenter::handleOpenDashboard() {
    if (workspaceFolder_.empty()) {
        state_.footer = {std::string(SetupTexts::chooseWorkspaceFirst), ColourRole::red};
        return;
    }
    struct stat st {};
    if (::stat(workspaceFolder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // `up` would create it again; only the person decides that.
        state_.footer = {"Dashboard launch failed: the workspace folder " + workspaceFolder_ +
                             " is no longer a folder; choose it again.",
                         ColourRole::red};
        return;
    }
    try {
        const DashboardLaunch launch =
            engine_.launchDashboardAndOpenBrowser(workspaceFolder_, KestraneSetupEngine::defaultDashboardPort);
        if (launch.exitStatus != 0) {
            // Nothing runs: the step keeps its address and the footer says why.
            state_.footer = {"Dashboard launch failed: " +
                                 (launch.failure.empty() ? "kestrane up exited with status " +
                                                               std::to_string(launch.exitStatus) + "."
                                                         : launch.failure),
                             ColourRole::red};
            return;
        }
        state_.dashboard = {"Running", ColourRole::green};
        state_.footer = {"Launched Permissions Dashboard at " + launch.address + ".", ColourRole::label};
        refreshAllStatuses();
    } catch (const std::exception& error) {
        state_.footer = {std::string("Dashboard launch failed: ") + error.what(), ColourRole::red};
    }
}

void SetupPresenter::installAppVersionIfNeeded() {
    if (engine_.queryInstalledCLIVersion() == std::optional<std::string>(kTarget)) return;
    try {
        (void)engine_.installOrUpdateCLI();
    } catch (const std::exception&) {
        // Configuring still works with the bundle's program as the command.
    }
}

void SetupPresenter::handleConfigureSingle(int tag) {
    if (tag < 0 || tag >= static_cast<int>(kAllAIClients.size())) return;
    const AIClient client = kAllAIClients[static_cast<size_t>(tag)];
    installAppVersionIfNeeded();
    const std::string name(displayName(client));
    std::string warning;
    const std::string failure = configureRecordingOutcome(client, warning);
    if (!failure.empty()) {
        state_.footer = {"Failed configuring " + name + ": " + failure, ColourRole::red};
        return;
    }
    state_.footer = {"Configured " + name + " (" + subtitlePath(client) + ")." + warning + " Restart " + name +
                         " to load.",
                     ColourRole::label};
    refreshAllStatuses();
}

void SetupPresenter::handleConfigureDetected() {
    installAppVersionIfNeeded();
    const std::string& home = engine_.homeDirectory();
    std::vector<AIClient> detected;
    for (const AIClient client : kAllAIClients) {
        if (isDetected(client, home, true)) detected.push_back(client);
    }
    if (detected.empty()) {
        state_.footer = {"No installed desktop AI apps detected yet; use Configure beside a specific client to "
                         "pre-create its file.",
                         ColourRole::label};
        return;
    }
    std::vector<std::string> configured;
    std::vector<std::string> failures;
    std::string warnings;
    for (const AIClient client : detected) {
        std::string warning;
        const std::string failure = configureRecordingOutcome(client, warning);
        if (failure.empty()) {
            warnings += warning;
            configured.emplace_back(displayName(client));
        } else {
            failures.push_back(std::string(displayName(client)) + ": " + failure);
        }
    }
    refreshAllStatuses();
    if (!failures.empty()) {
        state_.footer = {"Partial configuration error: " + Text::join(failures, "; "), ColourRole::red};
    } else {
        state_.footer = {"Connected detected apps: " + Text::join(configured, ", ") + "." + warnings,
                         ColourRole::label};
    }
}

void SetupPresenter::quit() {
    if (broker_ && broker_->isRunning()) broker_->terminate();
}

}  // namespace kestrane::setup
