// JSON forms of the commander error and the commander contracts.

#include "core/CommanderContracts.h"
#include "core/CommanderError.h"
#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const CommanderError& error) {
    return Json{{"code", std::string(toString(error.code))},
                {"httpStatus", error.httpStatus},
                {"jsonRpcCode", error.jsonRpcCode},
                {"cliExitCode", error.cliExitCode},
                {"reason", error.reason}};
}

CommanderError commanderErrorFromJson(const Json& json) {
    jsonread::requireObject(json, "CommanderError");
    auto code = jsonread::readEnum<CommanderErrorCode>(json, "code", commanderErrorCodeFromString);
    int64_t httpStatus = jsonread::readInt64(json, "httpStatus");
    int64_t jsonRpcCode = jsonread::readInt64(json, "jsonRpcCode");
    int32_t cliExitCode = jsonread::readInt32(json, "cliExitCode");
    return CommanderError(code, httpStatus, jsonRpcCode, cliExitCode, jsonread::readString(json, "reason"));
}

Json toJson(ProcessSandboxMode mode) {
    return std::string(toString(mode));
}

Json toJson(ScreenshotScope scope) {
    return std::string(toString(scope));
}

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
    jsonread::requireObject(json, "CommanderProfileConfig");
    CommanderProfileConfig config;
    config.allowRoots = jsonread::readStringArray(json, "allowRoots");
    config.autoApproveScopedWrites = jsonread::readBool(json, "autoApproveScopedWrites");
    config.autoApproveScopedProc = jsonread::readBool(json, "autoApproveScopedProc");
    if (jsonread::optionalMember(json, "allowedTools") != nullptr) {
        std::vector<std::string> tools = jsonread::readStringArray(json, "allowedTools");
        config.allowedTools = std::set<std::string>(tools.begin(), tools.end());
    }
    // Stored as read: raising to 1 belongs to the constructor only.
    config.maxConcurrentProcesses = jsonread::readInt64(json, "maxConcurrentProcesses");
    config.defaultSessionId = jsonread::readString(json, "defaultSessionId");
    config.allowClipboard = jsonread::readBool(json, "allowClipboard");
    config.allowScreenshots = jsonread::readBool(json, "allowScreenshots");
    config.allowProcessExecution = jsonread::readBool(json, "allowProcessExecution");
    config.processSandboxMode =
        jsonread::readEnum<ProcessSandboxMode>(json, "processSandboxMode", processSandboxModeFromString);
    config.enableWorkspaceMemory = jsonread::readBool(json, "enableWorkspaceMemory");
    config.usePermissionGrants = jsonread::readBool(json, "usePermissionGrants");
    return config;
}

Json toJson(const ScreenshotCaptureRequest& request) {
    Json json = {{"scope", toJson(request.scope)}, {"maxEdge", request.maxEdge}};
    if (request.windowId) json["windowId"] = *request.windowId;
    if (request.displayId) json["displayId"] = *request.displayId;
    return json;
}

ScreenshotCaptureRequest screenshotCaptureRequestFromJson(const Json& json) {
    jsonread::requireObject(json, "ScreenshotCaptureRequest");
    ScreenshotCaptureRequest request;
    request.scope = jsonread::readEnum<ScreenshotScope>(json, "scope", screenshotScopeFromString);
    request.windowId = jsonread::readOptionalString(json, "windowId");
    if (const Json* displayId = jsonread::optionalMember(json, "displayId")) {
        request.displayId = static_cast<uint32_t>(jsonread::asUnsigned(*displayId, "displayId", UINT32_MAX));
    }
    // Stored as read: the clamp belongs to the constructor only.
    request.maxEdge = jsonread::readInt64(json, "maxEdge");
    return request;
}

Json toJson(const ScreenshotArtifact& artifact) {
    return Json{{"pngBase64", artifact.pngBase64}, {"width", artifact.width},
                {"height", artifact.height},       {"byteCount", artifact.byteCount},
                {"sha256", artifact.sha256},       {"scope", toJson(artifact.scope)},
                {"targetId", artifact.targetId}};
}

ScreenshotArtifact screenshotArtifactFromJson(const Json& json) {
    jsonread::requireObject(json, "ScreenshotArtifact");
    ScreenshotArtifact artifact;
    artifact.pngBase64 = jsonread::readString(json, "pngBase64");
    artifact.width = jsonread::readInt64(json, "width");
    artifact.height = jsonread::readInt64(json, "height");
    artifact.byteCount = jsonread::readInt64(json, "byteCount");
    artifact.sha256 = jsonread::readString(json, "sha256");
    artifact.scope = jsonread::readEnum<ScreenshotScope>(json, "scope", screenshotScopeFromString);
    artifact.targetId = jsonread::readString(json, "targetId");
    return artifact;
}

}  // namespace kestrane
