#include "setup/KestraneSetupEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "setup/SetupError.h"
#include "setup/SetupFiles.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Random.h"
#include "support/Text.h"

namespace kestrane::setup {

namespace {

constexpr std::string_view kProfileLines =
    "# Added by Orvanto Kestrane Setup\n"
    "export PATH=\"$HOME/.local/bin:$PATH\"\n";

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isReadableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

bool existsNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool holdsServerScript(const std::string& webDir) {
    struct stat st {};
    return ::stat(joinPath(webDir, "server.py").c_str(), &st) == 0;
}

// Copies the open file `input` (read from `source`) to `fd`, the temporary
// at `destination`. Throws SystemError naming the failed read or write.
int copyOpenFile(int input, const std::string& source, int fd, const std::string& destination) {
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t count = ::read(input, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throwSystemError("read", source, errno);
        }
        if (count == 0) return 0;
        if (const int error = writeAll(fd, std::string_view(buffer.data(), static_cast<size_t>(count)));
            error != 0) {
            throwSystemError("write", destination, error);
        }
    }
}

// The environment with NAME replaced (or added).
std::vector<std::string> withVariable(std::vector<std::string> environment, std::string_view name,
                                      const std::string& value) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + value);
    return environment;
}

}  // namespace

std::vector<std::string> KestraneSetupEngine::defaultArgs() {
    return {"--profile", "commander", "--use-grants", "mcp"};
}

KestraneSetupEngine::KestraneSetupEngine(SetupPlatform platform) : platform_(std::move(platform)) {}

std::string KestraneSetupEngine::homeDirectoryFrom(const Environment& environment) {
    return KestraneIdentity::resolvedHomeDirectoryPath(environment);
}

std::string KestraneSetupEngine::resourcesDirectoryBeside(const std::string& executablePath) {
    char resolved[PATH_MAX];
    if (::realpath(executablePath.c_str(), resolved) == nullptr) return {};
    return joinPath(parentPath(parentPath(resolved)), "Resources");
}

std::string KestraneSetupEngine::bundledBinaryURL() const {
    return joinPath(platform_.resourcesDirectory, "bin/orvanto-kestrane");
}
std::string KestraneSetupEngine::bundledSymlinkURL() const {
    return joinPath(platform_.resourcesDirectory, "bin/kestrane");
}
std::string KestraneSetupEngine::bundledWebDirURL() const {
    return joinPath(platform_.resourcesDirectory, "kestrane-web");
}
std::string KestraneSetupEngine::localBinDirectory() const {
    return joinPath(platform_.homeDirectory, ".local/bin");
}
std::string KestraneSetupEngine::installedBinaryURL() const {
    return joinPath(localBinDirectory(), "orvanto-kestrane");
}
std::string KestraneSetupEngine::installedSymlinkURL() const {
    return joinPath(localBinDirectory(), "kestrane");
}
std::string KestraneSetupEngine::localShareWebDirectory() const {
    return joinPath(platform_.homeDirectory, ".local/share/kestrane-web");
}
std::string KestraneSetupEngine::shellProfileURL() const {
    return joinPath(platform_.homeDirectory, ".zprofile");
}

std::optional<std::string> KestraneSetupEngine::queryInstalledCLIVersion() const {
    const std::string program = installedBinaryURL();
    if (!isExecutableFile(program)) return std::nullopt;
    ChildCompletion completion;
    try {
        completion = platform_.processes->run({program, {"version"}, platform_.environment}, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (completion.exitStatus != 0) return std::nullopt;
    try {
        const Json answer = parseJson(completion.standardOutput);
        if (!answer.is_object()) return std::nullopt;
        const auto data = answer.find("data");
        if (data == answer.end() || !data->is_object()) return std::nullopt;
        const auto version = data->find("version");
        if (version == data->end() || !version->is_string()) return std::nullopt;
        return Text::trimWhitespaceAndNewlines(version->get<std::string>());
    } catch (const JsonParseError&) {
        return std::nullopt;
    }
}

std::string KestraneSetupEngine::installOrUpdateCLI() const {
    const std::string bundled = bundledBinaryURL();
    if (!isExecutableFile(bundled)) {
        throw SetupError(SetupError::bundledBinaryMissing,
                         "Bundled binary missing inside app Resources/bin/orvanto-kestrane.");
    }
    const std::string binDir = localBinDirectory();
    if (const int error = makeDirectories(binDir, 0755); error != 0) throwSystemError("mkdir", binDir, error);

    OpenResult input = openFile(bundled, O_RDONLY);
    if (!input.fd) throwSystemError("open", bundled, input.error);
    // ".orvanto-kestrane.tmp.<UUID>", executable, not fsync'ed.
    const std::string installed = installedBinaryURL();
    const TemporaryWrite written = replaceThroughTemporary(
        binDir, installed,
        [&](int fd, const std::string& temporary) { return copyOpenFile(input.fd.get(), bundled, fd, temporary); },
        {.mode = 0755, .sync = false});
    switch (written.failure) {
        case TemporaryWriteFailure::none:
            break;
        case TemporaryWriteFailure::create:
            throwSystemError("open", written.temporary, written.error);
        case TemporaryWriteFailure::write:
            throwSystemError("close", written.temporary, written.error);
        case TemporaryWriteFailure::rename:
            throwSystemError("rename", installed, written.error);
    }

    const std::string link = installedSymlinkURL();
    if (existsNoFollow(link)) (void)::unlink(link.c_str());
    (void)::symlink("orvanto-kestrane", link.c_str());

    const std::string bundledWeb = bundledWebDirURL();
    if (holdsServerScript(bundledWeb)) {
        const std::string share = joinPath(platform_.homeDirectory, ".local/share");
        if (const int error = makeDirectories(share, 0755); error != 0) throwSystemError("mkdir", share, error);
        const std::string web = localShareWebDirectory();
        std::error_code ignored;
        // Never follows a link: a linked folder loses the link, not its target's files.
        std::filesystem::remove_all(web, ignored);
        std::error_code error;
        std::filesystem::copy(bundledWeb, web,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                              error);
        if (error) throwSystemError("copy", web, error.value());
    }

    ensureLocalBinInShellProfile();

    if (std::optional<std::string> version = queryInstalledCLIVersion()) return *version;
    throw SetupError(SetupError::versionUnanswered, "The installed program did not answer 'version'.");
}

void KestraneSetupEngine::ensureLocalBinInShellProfile() const {
    const std::string profile = shellProfileURL();
    std::string bytes;
    try {
        bytes = readFileIfPresent(profile).value_or("");
    } catch (const std::exception&) {
        return;  // unreadable: rewriting it would lose what it holds
    }
    if (bytes.find(".local/bin") != std::string::npos) return;
    if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
    bytes += kProfileLines;
    try {
        writeFileKeepingMode(profile, bytes);
    } catch (const std::exception&) {
        // The PATH line is a convenience; the install stands without it.
    }
}

std::string KestraneSetupEngine::preferredMCPCommandPath() const {
    const std::string installed = installedBinaryURL();
    return isExecutableFile(installed) ? installed : bundledBinaryURL();
}

bool KestraneSetupEngine::isAccessibilityTrusted(bool prompt) const {
    return platform_.accessibilityTrusted && platform_.accessibilityTrusted(prompt);
}

void KestraneSetupEngine::openAccessibilitySettings() const {
    (void)isAccessibilityTrusted(true);
}

std::unique_ptr<SetupChildProcess> KestraneSetupEngine::startAppBrokerProcess() const {
    const std::string bundled = bundledBinaryURL();
    if (!isExecutableFile(bundled)) return nullptr;
    return platform_.processes->start(
        {bundled, {"--local-app-broker-daemon", "--approval-hud"}, platform_.environment});
}

std::string upFailureText(std::string_view output) {
    // `up` reports a failure as one JSON document whose "message" says it all.
    const size_t brace = output.find('{');
    if (brace != std::string_view::npos) {
        try {
            const Json document = parseJson(output.substr(brace));
            const auto message = document.is_object() ? document.find("message") : document.end();
            if (message != document.end() && message->is_string()) return message->get<std::string>();
        } catch (const JsonParseError&) {
            // Not the error document: its last line below.
        }
    }
    std::string_view rest = output;
    while (!rest.empty()) {
        const size_t lineFeed = rest.rfind('\n');
        const std::string_view line = lineFeed == std::string_view::npos ? rest : rest.substr(lineFeed + 1);
        std::string text = Text::trimWhitespaceAndNewlines(line);
        if (!text.empty()) return text;
        if (lineFeed == std::string_view::npos) break;
        rest = rest.substr(0, lineFeed);
    }
    return {};
}

std::vector<std::string> KestraneSetupEngine::dashboardUpArguments(const std::string& workspaceFolder,
                                                                   uint16_t port) {
    // `up` takes a missing or "-"-led value as no value and then grants (and
    // creates) a folder of its own choosing.
    if (workspaceFolder.empty() || workspaceFolder.front() != '/') {
        throw SetupError(SetupError::invalidWorkspace,
                         "The workspace folder must be an absolute path, not '" + workspaceFolder + "'.");
    }
    return {"up", "--workspace", workspaceFolder, "--port", std::to_string(port)};
}

DashboardLaunch KestraneSetupEngine::launchDashboardAndOpenBrowser(const std::string& workspaceFolder,
                                                                   uint16_t port) const {
    std::vector<std::string> arguments = dashboardUpArguments(workspaceFolder, port);
    const std::string installed = installedBinaryURL();
    const std::string program = isExecutableFile(installed) ? installed : bundledBinaryURL();
    std::vector<std::string> environment = platform_.environment;
    const std::string web = bundledWebDirURL();
    if (holdsServerScript(web)) environment = withVariable(std::move(environment), "KESTRANE_WEB_ROOT", web);
    const std::string portText = std::to_string(port);
    ChildCommand command{program, std::move(arguments), std::move(environment)};
    command.errorToOutput = true;  // `up`'s own error is what the window shows
    const ChildCompletion completion = platform_.processes->run(command, true);
    DashboardLaunch launch{"http://127.0.0.1:" + portText + "/dashboard", completion.exitStatus, {}};
    if (launch.exitStatus != 0) launch.failure = upFailureText(completion.standardOutput);
    if (launch.exitStatus == 0 && platform_.openURL) platform_.openURL(launch.address);
    return launch;
}

Json KestraneSetupEngine::selfTestReport() const {
    const bool cli = isExecutableFile(bundledBinaryURL());
    char target[PATH_MAX];
    const ssize_t length = ::readlink(bundledSymlinkURL().c_str(), target, sizeof target);
    const bool link = length >= 0 && std::string_view(target, static_cast<size_t>(length)) == "orvanto-kestrane";
    const bool web = isReadableFile(joinPath(bundledWebDirURL(), "server.py"));
    return Json{
        {"ok", cli && link},
        {"app", std::string(appDisplayName)},
        {"bundle_id", std::string(bundleIdentifier)},
        {"version", std::string(targetVersion)},
        {"bundled_cli_exists", cli},
        {"bundled_kestrane_symlink", link},
        {"bundled_web_exists", web},
    };
}

}  // namespace kestrane::setup
