#pragma once
// The setup app's engine: where every file lives, installing the command and
// the dashboard files into the user's home folder, the PATH line of the login
// shell profile, the installed command's version, the Accessibility trust
// question, the broker child, the dashboard launch and the AI clients'
// configuration. It keeps no state of its own: everything it touches comes
// in through SetupPlatform, so it runs against fixture bundles and homes.
// Every operation is synchronous on the caller's thread (the app's main
// thread); those that run a child wait for it, except the broker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/KestraneIdentity.h"
#include "setup/SetupAIClient.h"
#include "setup/SetupProcessRunner.h"
#include "support/JsonFwd.h"

namespace kestrane::setup {

struct SetupPlatform {
    std::string homeDirectory;
    std::string resourcesDirectory;        // the bundle's "Resources" folder
    std::vector<std::string> environment;  // what children inherit, "NAME=value"
    SetupProcessRunner* processes = nullptr;
    // Opens an address in the default browser; never fails.
    std::function<void(const std::string& address)> openURL;
    // Whether the app holds the Accessibility permission; `prompt` lets the
    // system ask the person where it can. Empty where the system has no
    // per-application grant.
    std::function<bool(bool prompt)> accessibilityTrusted;
};

struct DashboardLaunch {
    std::string address;  // "http://127.0.0.1:<port>/dashboard"
    int exitStatus = 0;   // `up`'s; the browser was opened only for 0
    std::string failure;  // for a non-zero status: `up`'s own message, when it gave one
};

// What `up` said about its failure, from its merged output: the "message" of
// its JSON error document, else its last non-blank line; "" when silent.
[[nodiscard]] std::string upFailureText(std::string_view output);

class KestraneSetupEngine {
public:
    static constexpr std::string_view appDisplayName = KestraneIdentity::displayName;
    static constexpr std::string_view bundleIdentifier = KestraneIdentity::appId;
    static constexpr std::string_view targetVersion = KestraneIdentity::version;
    static constexpr std::string_view serverKey = KestraneIdentity::packageId;
    static constexpr uint16_t defaultDashboardPort = 8788;
    [[nodiscard]] static std::vector<std::string> defaultArgs();

    explicit KestraneSetupEngine(SetupPlatform platform);

    // HOME trimmed of white space and line breaks when that leaves anything,
    // else the account's home folder.
    [[nodiscard]] static std::string homeDirectoryFrom(const Environment& environment);
    // realpath(`executablePath`)'s parent's parent + "/Resources"; "" when the
    // path cannot be resolved.
    [[nodiscard]] static std::string resourcesDirectoryBeside(const std::string& executablePath);

    [[nodiscard]] const std::string& homeDirectory() const { return platform_.homeDirectory; }
    [[nodiscard]] const std::string& bundledResourcesDir() const { return platform_.resourcesDirectory; }
    [[nodiscard]] std::string bundledBinaryURL() const;   // Resources/bin/orvanto-kestrane
    [[nodiscard]] std::string bundledSymlinkURL() const;  // Resources/bin/kestrane
    [[nodiscard]] std::string bundledWebDirURL() const;   // Resources/kestrane-web
    [[nodiscard]] std::string localBinDirectory() const;  // ~/.local/bin
    [[nodiscard]] std::string installedBinaryURL() const;   // ~/.local/bin/orvanto-kestrane
    [[nodiscard]] std::string installedSymlinkURL() const;  // ~/.local/bin/kestrane
    [[nodiscard]] std::string localShareWebDirectory() const;  // ~/.local/share/kestrane-web
    [[nodiscard]] std::string shellProfileURL() const;          // ~/.zprofile

    // The installed program's answer to `version` ("data"."version", trimmed),
    // or nullopt on any problem. Never throws.
    [[nodiscard]] std::optional<std::string> queryInstalledCLIVersion() const;
    // Copies the bundle's program to ~/.local/bin (through a temporary and a
    // rename), links "kestrane" to it, replaces ~/.local/share/kestrane-web
    // when the bundle carries the dashboard, adds the PATH line, and answers
    // the installed program's version. Throws SetupError (bundled program
    // missing; no version answer after the copy, the files staying) or
    // SystemError. A failed copy or rename leaves no temporary behind.
    std::string installOrUpdateCLI() const;
    // Appends the PATH line to the shell profile unless its bytes mention
    // ".local/bin"; a profile that cannot be read is left alone. Never throws.
    void ensureLocalBinInShellProfile() const;
    // The installed program when it is executable, else the bundle's.
    [[nodiscard]] std::string preferredMCPCommandPath() const;
    [[nodiscard]] bool isAccessibilityTrusted(bool prompt) const;
    // Whether this system grants Accessibility per application (the
    // platform answers the question); Linux has no such grant.
    [[nodiscard]] bool hasPerAppAccessibilityGrant() const { return static_cast<bool>(platform_.accessibilityTrusted); }
    // Asks for the permission; there is no settings pane to open here.
    void openAccessibilitySettings() const;
    // The bundle's program as the broker daemon ("--local-app-broker-daemon",
    // "--approval-hud"); nullptr when it is missing or fails to start.
    [[nodiscard]] std::unique_ptr<SetupChildProcess> startAppBrokerProcess() const;
    // The arguments of the `up` that opens the dashboard: the person's
    // workspace folder, never a default that `up` would invent (and create).
    // Throws SetupError (invalidWorkspace) for an empty or relative folder.
    [[nodiscard]] static std::vector<std::string> dashboardUpArguments(const std::string& workspaceFolder,
                                                                       uint16_t port = defaultDashboardPort);
    // Runs `up --workspace <folder> --port <port>` (installed program, else
    // the bundle's) with KESTRANE_WEB_ROOT on the bundle's dashboard when it
    // has server.py, waits for it and opens the address when it exited 0;
    // otherwise `failure` holds what `up` said. Throws SetupError for a folder
    // dashboardUpArguments refuses (nothing runs), SystemError when `up`
    // cannot be started.
    [[nodiscard]] DashboardLaunch launchDashboardAndOpenBrowser(const std::string& workspaceFolder,
                                                                uint16_t port = defaultDashboardPort) const;

    // What configureClient did to a client's file.
    struct ClientConfigured {
        bool changed = false;                   // the file was written
        std::optional<std::string> backupPath;  // the copy of the replaced bytes
        std::string backupProblem;              // why a backup that was due could not be made
    };
    // Writes the "orvanto-kestrane" entry into the client's file under
    // `homeDir` (the command: `commandPath`, else preferredMCPCommandPath).
    // A changed file's old bytes are backed up first under
    // ~/.orvanto/kestrane/backups; an unchanged one is not touched; a linked
    // file is written at the link's target. The file is replaced only when
    // it still is the file that was read; one rewritten meanwhile (by its own
    // app) is read and merged again (ClientConfigFiles::mergeAndReplace,
    // whose test seam `beforeReplace` is). Throws SetupError (code 2: not
    // valid JSON or TOML, or a merge that would change other settings; code
    // 3: the file cannot be read; code 6: it changed at every try) without
    // writing anything, or SystemError when the folder or the write fails.
    // An existing file keeps its permission bits; a new one is 0600.
    ClientConfigured configureClient(AIClient client, const std::string& homeDir,
                                     const std::optional<std::string>& commandPath = std::nullopt,
                                     const std::function<void()>& beforeReplace = {}) const;
    // Whether the client's file holds our entry. Never throws.
    [[nodiscard]] static bool isClientConfigured(AIClient client, const std::string& homeDir);

    // The self-test report of the bundle (seven keys; "ok" when the program
    // and its "kestrane" link are in place).
    [[nodiscard]] Json selfTestReport() const;

private:
    SetupPlatform platform_;
};

}  // namespace kestrane::setup
