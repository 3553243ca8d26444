// JSON forms of the commander error and the commander contracts.

#include "core/CommanderContracts.h"
#include "core/CommanderError.h"
#include "core/JsonDecoding.h"

#include <limits>

namespace kestrane {

namespace {

using Kind = JsonDecodingError::Kind;

template <typename Enum, typename Parse>
Enum enumMember(const Json& object, std::string_view key, const CodingPath& path, std::string_view typeName,
                Parse parse) {
    std::string text = JsonDecode::string(object, key, path);
    std::optional<Enum> value = parse(text);
    if (!value) {
        throw JsonDecodingError(Kind::dataCorrupted, JsonDecode::child(path, std::string(key)),
                                "Cannot initialize " + std::string(typeName) + " from invalid String value " + text);
    }
    return *value;
}

}  // namespace

Json toJson(const CommanderError& error) {
    return Json{{"code", std::string(toString(error.code))},
                {"httpStatus", error.httpStatus},
                {"jsonRpcCode", error.jsonRpcCode},
                {"cliExitCode", error.cliExitCode},
                {"reason", error.reason}};
}

CommanderError commanderErrorFromJson(const Json& json) {
    const CodingPath top;
    JsonDecode::expectObject(json, top);
    auto code = enumMember<CommanderErrorCode>(json, "code", top, "CommanderErrorCode",
                                               commanderErrorCodeFromString);
    int64_t httpStatus = JsonDecode::int64(json, "httpStatus", top);
    int64_t jsonRpcCode = JsonDecode::int64(json, "jsonRpcCode", top);
    auto cliExitCode = static_cast<int32_t>(JsonDecode::integerInRange(
        json, "cliExitCode", top, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return CommanderError(code, httpStatus, jsonRpcCode, cliExitCode, JsonDecode::string(json, "reason", top));
}

Json toJson(ProcessSandboxMode mode) { return std::string(toString(mode)); }

Json toJson(ScreenshotScope scope) { return std::string(toString(scope)); }

Json toJson(const CommanderProfileConfig& config) {
    Json json = {
        {"allowRoots", config.allowRoots},
        {"autoApproveScopedWrites", config.autoApproveScopedWrites},
        {"autoApproveScopedProc", config.autoApproveScopedProc},
        {"maxConcurrentProcesses", config.maxConcurrentProcesses},
        {"defaultSessionId", config.defaultSessionId},
        {"allowClipboard", config.allowClipboard},
        {"allowScreenshots", config.allowScreenshots},
        {"allowProcessExecution", config.allowProcessExecution},
        {"processSandboxMode", toJson(config.processSandboxMode)},
        {"enableWorkspaceMemory", config.enableWorkspaceMemory},
        {"usePermissionGrants", config.usePermissionGrants},
    };
    if (config.allowedTools) json["allowedTools"] = Json(*config.allowedTools);
    return json;
}

CommanderProfileConfig commanderProfileConfigFromJson(const Json& json) {
    const CodingPath top;
    JsonDecode::expectObject(json, top);
    CommanderProfileConfig config;
    config.allowRoots = JsonDecode::stringArray(json, "allowRoots", top);
    config.autoApproveScopedWrites = JsonDecode::boolean(json, "autoApproveScopedWrites", top);
    config.autoApproveScopedProc = JsonDecode::boolean(json, "autoApproveScopedProc", top);
    if (JsonDecode::optionalMember(json, "allowedTools") != nullptr) {
        std::vector<std::string> tools = JsonDecode::stringArray(json, "allowedTools", top);
        config.allowedTools = std::set<std::string>(tools.begin(), tools.end());
    }
    // Stored as read: raising to 1 belongs to the constructor only.
    config.maxConcurrentProcesses = JsonDecode::int64(json, "maxConcurrentProcesses", top);
    config.defaultSessionId = JsonDecode::string(json, "defaultSessionId", top);
    config.allowClipboard = JsonDecode::boolean(json, "allowClipboard", top);
    config.allowScreenshots = JsonDecode::boolean(json, "allowScreenshots", top);
    config.allowProcessExecution = JsonDecode::boolean(json, "allowProcessExecution", top);
    config.processSandboxMode = enumMember<ProcessSandboxMode>(json, "processSandboxMode", top,
                                                               "ProcessSandboxMode", processSandboxModeFromString);
    config.enableWorkspaceMemory = JsonDecode::boolean(json, "enableWorkspaceMemory", top);
    config.usePermissionGrants = JsonDecode::boolean(json, "usePermissionGrants", top);
    return config;
}

Json toJson(const ScreenshotCaptureRequest& request) {
    Json json = {{"scope", toJson(request.scope)}, {"maxEdge", request.maxEdge}};
    if (request.windowId) json["windowId"] = *request.windowId;
    if (request.displayId) json["displayId"] = *request.displayId;
    return json;
}

ScreenshotCaptureRequest screenshotCaptureRequestFromJson(const Json& json) {
    const CodingPath top;
    JsonDecode::expectObject(json, top);
    ScreenshotCaptureRequest request;
    request.scope = enumMember<ScreenshotScope>(json, "scope", top, "ScreenshotScope", screenshotScopeFromString);
    request.windowId = JsonDecode::optionalString(json, "windowId", top);
    if (JsonDecode::optionalMember(json, "displayId") != nullptr) {
        request.displayId = static_cast<uint32_t>(
            JsonDecode::integerInRange(json, "displayId", top, 0, std::numeric_limits<uint32_t>::max()));
    }
    // Stored as read: the clamp belongs to the constructor only.
    request.maxEdge = JsonDecode::int64(json, "maxEdge", top);
    return request;
}

Json toJson(const ScreenshotArtifact& artifact) {
    return Json{{"pngBase64", artifact.pngBase64}, {"width", artifact.width},
                {"height", artifact.height},       {"byteCount", artifact.byteCount},
                {"sha256", artifact.sha256},       {"scope", toJson(artifact.scope)},
                {"targetId", artifact.targetId}};
}

ScreenshotArtifact screenshotArtifactFromJson(const Json& json) {
    const CodingPath top;
    JsonDecode::expectObject(json, top);
    ScreenshotArtifact artifact;
    artifact.pngBase64 = JsonDecode::string(json, "pngBase64", top);
    artifact.width = JsonDecode::int64(json, "width", top);
    artifact.height = JsonDecode::int64(json, "height", top);
    artifact.byteCount = JsonDecode::int64(json, "byteCount", top);
    artifact.sha256 = JsonDecode::string(json, "sha256", top);
    artifact.scope = enumMember<ScreenshotScope>(json, "scope", top, "ScreenshotScope", screenshotScopeFromString);
    artifact.targetId = JsonDecode::string(json, "targetId", top);
    return artifact;
}

}  // namespace kestrane
