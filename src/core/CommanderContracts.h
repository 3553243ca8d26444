#pragma once
// Contracts shared by the parts of the commander profile: the fixed tool names,
// the profile settings and the digest of their allow roots, the sandbox mode of
// child processes, the screenshot records, the commander platform driver, and
// the interface through which an extra tool set plugs into the MCP engine.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/MCPTool.h"
#include "support/JsonFwd.h"

namespace kestrane {

namespace CommanderToolNames {
inline constexpr std::string_view fsRead = "fs_read";
inline constexpr std::string_view fsStat = "fs_stat";
inline constexpr std::string_view fsList = "fs_list";
inline constexpr std::string_view fsSearch = "fs_search";
inline constexpr std::string_view fsWrite = "fs_write";
inline constexpr std::string_view fsEdit = "fs_edit";
inline constexpr std::string_view procStart = "proc_start";
inline constexpr std::string_view procStdin = "proc_stdin";
inline constexpr std::string_view procStatus = "proc_status";
inline constexpr std::string_view procList = "proc_list";
inline constexpr std::string_view procKill = "proc_kill";
inline constexpr std::string_view desktopScreenshot = "desktop_screenshot";
inline constexpr std::string_view desktopClipboardRead = "desktop_clipboard_read";
inline constexpr std::string_view desktopClipboardWrite = "desktop_clipboard_write";

// The fourteen names in the order above, and the same as a set.
[[nodiscard]] const std::vector<std::string>& all();
[[nodiscard]] const std::set<std::string, std::less<>>& allSet();
}  // namespace CommanderToolNames

namespace CommanderMemoryToolNames {
inline constexpr std::string_view memoryList = "kestrane_memory_list";
inline constexpr std::string_view memoryUpsert = "kestrane_memory_upsert";
inline constexpr std::string_view memoryDelete = "kestrane_memory_delete";

[[nodiscard]] const std::vector<std::string>& all();
[[nodiscard]] const std::set<std::string, std::less<>>& allSet();
}  // namespace CommanderMemoryToolNames

enum class ProcessSandboxMode { disabled, automatic, strict };

// "disabled", "auto", "strict".
[[nodiscard]] std::string_view toString(ProcessSandboxMode mode);
// Exactly the three texts ("Strict" is not a mode).
[[nodiscard]] std::optional<ProcessSandboxMode> processSandboxModeFromString(std::string_view text);

struct CommanderProfileConfig {
    std::vector<std::string> allowRoots;
    bool autoApproveScopedWrites = false;
    bool autoApproveScopedProc = false;
    std::optional<std::set<std::string>> allowedTools;  // absent: no limit
    int64_t maxConcurrentProcesses = 1;
    std::string defaultSessionId = "default";
    bool allowClipboard = false;
    bool allowScreenshots = false;
    bool allowProcessExecution = false;
    ProcessSandboxMode processSandboxMode = ProcessSandboxMode::automatic;
    bool enableWorkspaceMemory = false;
    bool usePermissionGrants = false;

    // Stores the twelve values as passed, except that a maxConcurrentProcesses
    // below 1 becomes 1. (Reading JSON keeps the stored value unraised.)
    static CommanderProfileConfig make(std::vector<std::string> allowRoots, bool autoApproveScopedWrites,
                                       bool autoApproveScopedProc,
                                       std::optional<std::set<std::string>> allowedTools,
                                       int64_t maxConcurrentProcesses, std::string defaultSessionId,
                                       bool allowClipboard, bool allowScreenshots, bool allowProcessExecution,
                                       ProcessSandboxMode processSandboxMode, bool enableWorkspaceMemory,
                                       bool usePermissionGrants);

    // SHA-256 (lower-case hex) of the roots sorted by Unicode scalar values after
    // canonical normalisation (duplicates kept) and joined with single line
    // feeds, none at the end. An empty list hashes the empty input. Never fails.
    [[nodiscard]] static std::string computeAllowRootsDigest(const std::vector<std::string>& allowRoots);

    friend bool operator==(const CommanderProfileConfig&, const CommanderProfileConfig&) = default;
};

enum class ScreenshotScope { window, display };

[[nodiscard]] std::string_view toString(ScreenshotScope scope);
[[nodiscard]] std::optional<ScreenshotScope> screenshotScopeFromString(std::string_view text);

struct ScreenshotCaptureRequest {
    static constexpr int64_t kMinEdge = 64;
    static constexpr int64_t kMaxEdge = 1920;

    ScreenshotScope scope = ScreenshotScope::display;
    std::optional<std::string> windowId;
    std::optional<uint32_t> displayId;  // absent: the main display
    int64_t maxEdge = kMaxEdge;

    // Clamps maxEdge to 64...1920; the rest is stored as passed.
    static ScreenshotCaptureRequest make(ScreenshotScope scope, std::optional<std::string> windowId,
                                         std::optional<uint32_t> displayId, int64_t maxEdge);

    friend bool operator==(const ScreenshotCaptureRequest&, const ScreenshotCaptureRequest&) = default;
};

struct ScreenshotArtifact {
    std::string pngBase64;
    int64_t width = 0;
    int64_t height = 0;
    int64_t byteCount = 0;
    std::string sha256;  // of the PNG bytes, lower-case hex
    ScreenshotScope scope = ScreenshotScope::display;
    std::string targetId;  // the window id, or the display id in decimal

    friend bool operator==(const ScreenshotArtifact&, const ScreenshotArtifact&) = default;
};

// The platform driver of the commander profile. The failing operations throw
// CommanderError (screenRecordingDenied, screenshotSensitiveWindow,
// clipboardConcealedData, resourceCapExceeded, ...) or ServiceError for a bad
// request.
class CommanderDriverProtocol {
  public:
    virtual ~CommanderDriverProtocol() = default;
    [[nodiscard]] virtual bool isScreenRecordingAuthorized() = 0;
    [[nodiscard]] virtual bool isSecureEventInputActive() = 0;
    [[nodiscard]] virtual ScreenshotArtifact captureScreenshot(const ScreenshotCaptureRequest& request) = 0;
    [[nodiscard]] virtual std::string readClipboardPlainText() = 0;
    virtual void writeClipboardPlainText(const std::string& text) = 0;
};

// Who is calling, as the front end knows it. A remote transport names its
// remote session; the stdio loop names none.
struct MCPCallContext {
    std::optional<std::string> remoteSessionId;
};

// An extra tool set the MCP engine can hold (the commander tool pack).
class MCPExtensionToolPack {
  public:
    virtual ~MCPExtensionToolPack() = default;
    // The pack's tool descriptions.
    [[nodiscard]] virtual std::vector<MCPTool> tools() const = 0;
    // A number that stays the same exactly while tools() would list the same
    // tools, read as cheaply as the switches behind it, so a caller can keep
    // what it made of the last list. nullopt (the default): the list may
    // change at any time; ask tools() every time.
    [[nodiscard]] virtual std::optional<uint64_t> toolsRevision() const { return std::nullopt; }
    // Whether the pack answers calls of this tool.
    [[nodiscard]] virtual bool handlesTool(const std::string& name) const = 0;
    // Runs one tool: `args` and the answer are JSON objects. Throws
    // CommanderError or ServiceError.
    virtual Json dispatchTool(const std::string& toolName, const Json& args) = 0;
    // The same for a caller the front end identified. A pack that scopes
    // state by session uses context.remoteSessionId, when present, in place of
    // any session named in `args`, so a remote client reaches only its own.
    // The default ignores the context.
    virtual Json dispatchToolInContext(const std::string& toolName, const Json& args,
                                       const MCPCallContext& context);
};

// JSON forms. Readers require every key but the optional ones (absent or null
// reads as absent), ignore unknown keys, apply no clamp, and throw
// JsonDecodeError on a missing key, a wrong type or an unknown enum text.
[[nodiscard]] Json toJson(ProcessSandboxMode mode);
[[nodiscard]] Json toJson(ScreenshotScope scope);
[[nodiscard]] Json toJson(const CommanderProfileConfig& config);
[[nodiscard]] Json toJson(const ScreenshotCaptureRequest& request);
[[nodiscard]] Json toJson(const ScreenshotArtifact& artifact);
[[nodiscard]] CommanderProfileConfig commanderProfileConfigFromJson(const Json& json);
[[nodiscard]] ScreenshotCaptureRequest screenshotCaptureRequestFromJson(const Json& json);
[[nodiscard]] ScreenshotArtifact screenshotArtifactFromJson(const Json& json);

}  // namespace kestrane
