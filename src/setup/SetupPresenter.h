#pragma once
// What the setup window shows, without the toolkit: the fixed texts, and the
// status texts, colour roles and footers that the engine's facts and the
// buttons' outcomes turn into. The window (setup/gtk) only renders `state()`
// after each call. Everything runs on the caller's (main) thread; the
// handlers block while the engine runs its children.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "setup/KestraneSetupEngine.h"

namespace kestrane::setup {

// The window's colours, by meaning; the view maps each to a fixed colour.
enum class ColourRole { label, secondaryLabel, green, orange, blue, red };

struct StatusText {
    std::string text;
    ColourRole colour = ColourRole::label;
    bool operator==(const StatusText&) const = default;
};

namespace SetupTexts {
inline constexpr std::string_view windowTitle = "Orvanto Kestrane 1.3.0 - Setup & Broker";
inline constexpr std::string_view aboutItem = "About Orvanto Kestrane";
inline constexpr std::string_view quitItem = "Quit Orvanto Kestrane";
inline constexpr std::string_view header = "Orvanto Kestrane 1.3.0";
inline constexpr std::string_view subtitle = "Standalone App Accessibility Broker & Zero-Config Permissions Hub";
inline constexpr std::string_view step1Title = "1. Install CLI & Web Dashboard (~/.local/bin/kestrane)";
inline constexpr std::string_view step1Detail =
    "Installs universal orvanto-kestrane v1.3.0 and bundled Permissions Dashboard assets.";
inline constexpr std::string_view step1Button = "Install / Update CLI";
inline constexpr std::string_view step2Title = "2. Grant Accessibility to Orvanto Kestrane.app Only";
inline constexpr std::string_view step2Detail =
    "Keep this app open so AI clients broker through com.orvanto.kestrane without granting terminal "
    "Accessibility.";
inline constexpr std::string_view step2Button = "Open / Check Accessibility";
inline constexpr std::string_view step3Title = "3. Open Unified Permissions Dashboard (Loopback Web UI)";
inline constexpr std::string_view step3Detail =
    "Runs kestrane up, seals a 24h workspace grant, and opens your local Permissions Dashboard.";
inline constexpr std::string_view step3Button = "Open Dashboard";
// Step 3's folder: `up` grants the folder the person chose, and none other.
inline constexpr std::string_view workspaceLabel = "Workspace folder:";
inline constexpr std::string_view workspaceChooserTitle = "Choose the Workspace Folder";
inline constexpr std::string_view chooseWorkspaceFirst =
    "Choose a workspace folder first: Open Dashboard runs kestrane up on the folder you choose.";
inline constexpr std::string_view step4Title = "4. Connect Installed Desktop AI Apps";
inline constexpr std::string_view step4Button = "Connect Detected Apps";
inline constexpr std::string_view configureButton = "Configure";
inline constexpr std::string_view checking = "Checking...";
inline constexpr std::string_view firstFooter =
    "App Accessibility Broker active. Grant Accessibility to Orvanto Kestrane, then connect your AI apps.";
// Step 2 where the system has no per-application Accessibility grant: the
// step shows the broker alone, and claims no settings pane.
inline constexpr std::string_view step2TitleNoGrant = "2. Keep the App Accessibility Broker Running";
inline constexpr std::string_view step2DetailNoGrant =
    "Keep this app open so AI clients broker through com.orvanto.kestrane. No per-app Accessibility grant is "
    "needed on this system.";
inline constexpr std::string_view step2ButtonNoGrant = "Check Broker";
inline constexpr std::string_view firstFooterNoGrant =
    "Keep this app open for the App Accessibility Broker, then connect your AI apps.";
}  // namespace SetupTexts

// Step 1 from the installed program's version.
[[nodiscard]] StatusText cliStatus(const std::optional<std::string>& installedVersion);
// Step 2 from the permission and whether the broker child runs.
[[nodiscard]] StatusText accessibilityStatus(bool trusted, bool brokerLive);
// Step 2 where there is no per-application grant: the broker alone.
[[nodiscard]] StatusText brokerStatus(bool brokerLive);
// A client row.
[[nodiscard]] StatusText clientStatus(bool configured, bool detected);
// A client row whose last "Configure" (or "Connect Detected Apps") failed.
[[nodiscard]] StatusText clientFailedStatus();

struct SetupWindowState {
    StatusText cli{std::string(SetupTexts::checking), ColourRole::label};
    StatusText accessibility{std::string(SetupTexts::checking), ColourRole::label};
    StatusText dashboard{"127.0.0.1:8788", ColourRole::secondaryLabel};
    std::array<StatusText, 6> clients;  // kAllAIClients order
    // Why the client's last configuration failed; empty when it did not (or
    // was not tried). Kept until the next attempt on that client, so the
    // row stays in the error style across refreshes.
    std::array<std::string, 6> clientFailures;
    StatusText footer{std::string(SetupTexts::firstFooter), ColourRole::secondaryLabel};

    SetupWindowState() { clients.fill({std::string(SetupTexts::checking), ColourRole::label}); }
};

class SetupPresenter {
public:
    explicit SetupPresenter(const KestraneSetupEngine& engine) : engine_(engine) {
        if (!engine_.hasPerAppAccessibilityGrant()) state_.footer.text = SetupTexts::firstFooterNoGrant;
    }
    SetupPresenter(const SetupPresenter&) = delete;
    SetupPresenter& operator=(const SetupPresenter&) = delete;
    // Terminates the broker when it still runs.
    ~SetupPresenter() { quit(); }

    // Starts the broker child, once; a failed start shows only in step 2.
    void launch();
    // Steps 1, 2 and the client rows anew; step 3 is left as it is.
    void refreshAllStatuses();
    void handleInstallCLI();
    void handleOpenAccessibility();
    // The folder that "Open Dashboard" grants, as the window's chooser gives
    // it ("" when none is chosen).
    void setWorkspaceFolder(std::string folder) { workspaceFolder_ = std::move(folder); }
    [[nodiscard]] const std::string& workspaceFolder() const { return workspaceFolder_; }
    // Runs `up` on the chosen workspace folder. Without one, or when it is no
    // longer a folder, nothing runs and the footer says why: `up` would grant
    // (and create) a folder nobody chose.
    void handleOpenDashboard();
    // `tag` is the client's index in kAllAIClients; anything else is ignored.
    void handleConfigureSingle(int tag);
    void handleConfigureDetected();
    // Terminates a running broker (SIGTERM, then reaped).
    void quit();

    [[nodiscard]] const SetupWindowState& state() const { return state_; }
    // Whether step 2 is about a per-application grant (else the broker alone).
    [[nodiscard]] bool hasPerAppAccessibilityGrant() const { return engine_.hasPerAppAccessibilityGrant(); }
    [[nodiscard]] const SetupChildProcess* brokerProcess() const { return broker_.get(); }

private:
    void installAppVersionIfNeeded();
    // Configures `client`, records the outcome on its row and answers the
    // failure text ("" on success); `warning` gets the sentence about a
    // backup that could not be made ("" when there is none to tell).
    std::string configureRecordingOutcome(AIClient client, std::string& warning);
    [[nodiscard]] StatusText clientRow(AIClient client) const;

    const KestraneSetupEngine& engine_;
    std::unique_ptr<SetupChildProcess> broker_;
    bool launched_ = false;
    std::string workspaceFolder_;
    SetupWindowState state_;
};

}  // namespace kestrane::setup
