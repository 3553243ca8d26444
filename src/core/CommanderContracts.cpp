#include "core/CommanderContracts.h"

#include <algorithm>
#include <utility>

#include "core/DigestEngine.h"
#include "support/Json.h"
#include "support/Text.h"

namespace kestrane {

namespace CommanderToolNames {

const std::vector<std::string>& all() {
    static const std::vector<std::string> names = {
        std::string(fsRead),
        std::string(fsStat),
        std::string(fsList),
        std::string(fsSearch),
        std::string(fsWrite),
        std::string(fsEdit),
        std::string(procStart),
        std::string(procStdin),
        std::string(procStatus),
        std::string(procList),
        std::string(procKill),
        std::string(desktopScreenshot),
        std::string(desktopClipboardRead),
        std::string(desktopClipboardWrite),
    };
    return names;
}

const std::set<std::string, std::less<>>& allSet() {
    static const std::set<std::string, std::less<>> names(all().begin(), all().end());
    return names;
}

}  // namespace CommanderToolNames

namespace CommanderMemoryToolNames {

const std::vector<std::string>& all() {
    static const std::vector<std::string> names = {std::string(memoryList), std::string(memoryUpsert),
                                                   std::string(memoryDelete)};
    return names;
}

const std::set<std::string, std::less<>>& allSet() {
    static const std::set<std::string, std::less<>> names(all().begin(), all().end());
    return names;
}

}  // namespace CommanderMemoryToolNames

std::string_view toString(ProcessSandboxMode mode) {
    switch (mode) {
        case ProcessSandboxMode::disabled:
            return "disabled";
        case ProcessSandboxMode::automatic:
            return "auto";
        case ProcessSandboxMode::strict:
            return "strict";
    }
    return "";
}

std::optional<ProcessSandboxMode> processSandboxModeFromString(std::string_view text) {
    for (ProcessSandboxMode mode :
         {ProcessSandboxMode::disabled, ProcessSandboxMode::automatic, ProcessSandboxMode::strict}) {
        if (toString(mode) == text) return mode;
    }
    return std::nullopt;
}

CommanderProfileConfig CommanderProfileConfig::make(
    std::vector<std::string> allowRoots, bool autoApproveScopedWrites, bool autoApproveScopedProc,
    std::optional<std::set<std::string>> allowedTools, int64_t maxConcurrentProcesses,
    std::string defaultSessionId, bool allowClipboard, bool allowScreenshots, bool allowProcessExecution,
    ProcessSandboxMode processSandboxMode, bool enableWorkspaceMemory, bool usePermissionGrants) {
    CommanderProfileConfig config;
    config.allowRoots = std::move(allowRoots);
    config.autoApproveScopedWrites = autoApproveScopedWrites;
    config.autoApproveScopedProc = autoApproveScopedProc;
    config.allowedTools = std::move(allowedTools);
    config.maxConcurrentProcesses = std::max<int64_t>(maxConcurrentProcesses, 1);
    config.defaultSessionId = std::move(defaultSessionId);
    config.allowClipboard = allowClipboard;
    config.allowScreenshots = allowScreenshots;
    config.allowProcessExecution = allowProcessExecution;
    config.processSandboxMode = processSandboxMode;
    config.enableWorkspaceMemory = enableWorkspaceMemory;
    config.usePermissionGrants = usePermissionGrants;
    return config;
}

std::string CommanderProfileConfig::computeAllowRootsDigest(const std::vector<std::string>& allowRoots) {
    std::vector<std::string> sorted = allowRoots;
    Text::sortNfc(sorted);
    std::string joined;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += sorted[i];
    }
    return DigestEngine::sha256(std::string_view(joined));
}

std::string_view toString(ScreenshotScope scope) {
    switch (scope) {
        case ScreenshotScope::window:
            return "window";
        case ScreenshotScope::display:
            return "display";
    }
    return "";
}

std::optional<ScreenshotScope> screenshotScopeFromString(std::string_view text) {
    if (text == "window") return ScreenshotScope::window;
    if (text == "display") return ScreenshotScope::display;
    return std::nullopt;
}

ScreenshotCaptureRequest ScreenshotCaptureRequest::make(ScreenshotScope scope,
                                                        std::optional<std::string> windowId,
                                                        std::optional<uint32_t> displayId, int64_t maxEdge) {
    ScreenshotCaptureRequest request;
    request.scope = scope;
    request.windowId = std::move(windowId);
    request.displayId = displayId;
    request.maxEdge = std::clamp(maxEdge, kMinEdge, kMaxEdge);
    return request;
}

Json MCPExtensionToolPack::dispatchToolInContext(const std::string& toolName, const Json& args,
                                                 const MCPCallContext& /*context*/) {
    return dispatchTool(toolName, args);
}

}  // namespace kestrane
