#include "cli/CLIResultRecords.h"
#include "core/JsonDecoding.h"

namespace kestrane {

using namespace jsonread;

Json toJson(const CLIStatusData& d) {
    return {{"accessibility", d.accessibility},
            {"platform", d.platform},
            {"osVersion", d.osVersion},
            {"architecture", d.architecture},
            {"isTrusted", d.isTrusted}};
}

Json toJson(const CLIDoctorData& d) {
    return {{"binaryPath", d.binaryPath}, {"accessibility", d.accessibility}, {"isTrusted", d.isTrusted}};
}

Json toJson(const CLIPermissionsData& d) {
    return {{"accessibility", d.accessibility},
            {"isGranted", d.isGranted},
            {"canPrompt", d.canPrompt},
            {"guidance", d.guidance}};
}

Json toJson(const CLIApproveData& d) {
    return {{"ticketId", d.ticketId}, {"status", d.status}};
}

Json toJson(const CLIRejectData& d) {
    return {{"ticketId", d.ticketId}, {"status", d.status}, {"reason", d.reason}};
}

Json toJson(const CLIAuditVerifyData& d) {
    Json j = {{"isValid", d.isValid}, {"eventCount", d.eventCount}};
    jsonwrite::putOptional(j, "error", d.error);
    return j;
}

CLIStatusData cliStatusDataFromJson(const Json& json) {
    requireObject(json, "CLIStatusData");
    return {readString(json, "accessibility"), readString(json, "platform"), readString(json, "osVersion"),
            readString(json, "architecture"), readBool(json, "isTrusted")};
}

CLIDoctorData cliDoctorDataFromJson(const Json& json) {
    requireObject(json, "CLIDoctorData");
    return {readString(json, "binaryPath"), readString(json, "accessibility"), readBool(json, "isTrusted")};
}

CLIPermissionsData cliPermissionsDataFromJson(const Json& json) {
    requireObject(json, "CLIPermissionsData");
    return {readString(json, "accessibility"), readBool(json, "isGranted"), readBool(json, "canPrompt"),
            readString(json, "guidance")};
}

CLIApproveData cliApproveDataFromJson(const Json& json) {
    requireObject(json, "CLIApproveData");
    return {readString(json, "ticketId"), readString(json, "status")};
}

CLIRejectData cliRejectDataFromJson(const Json& json) {
    requireObject(json, "CLIRejectData");
    return {readString(json, "ticketId"), readString(json, "status"), readString(json, "reason")};
}

CLIAuditVerifyData cliAuditVerifyDataFromJson(const Json& json) {
    requireObject(json, "CLIAuditVerifyData");
    return {readBool(json, "isValid"), readInt64(json, "eventCount"), readOptionalString(json, "error")};
}

}  // namespace kestrane
