#pragma once
// The payloads of the desktop commands that have no richer model of their
// own. Each is printed as the `data` of the command envelope; the JSON keys
// are the field names.

#include <cstdint>
#include <optional>
#include <string>

#include "support/JsonFwd.h"

namespace kestrane {

struct CLIStatusData {
    std::string accessibility;  // "granted" or "denied"
    std::string platform;
    std::string osVersion;
    std::string architecture;
    bool isTrusted = false;
    friend bool operator==(const CLIStatusData&, const CLIStatusData&) = default;
};

struct CLIDoctorData {
    std::string binaryPath;
    std::string accessibility;
    bool isTrusted = false;
    friend bool operator==(const CLIDoctorData&, const CLIDoctorData&) = default;
};

struct CLIPermissionsData {
    std::string accessibility;
    bool isGranted = false;
    bool canPrompt = false;
    std::string guidance;
    friend bool operator==(const CLIPermissionsData&, const CLIPermissionsData&) = default;
};

struct CLIApproveData {
    std::string ticketId;
    std::string status;
    friend bool operator==(const CLIApproveData&, const CLIApproveData&) = default;
};

struct CLIRejectData {
    std::string ticketId;
    std::string status;
    std::string reason;  // "" when none was given
    friend bool operator==(const CLIRejectData&, const CLIRejectData&) = default;
};

struct CLIAuditVerifyData {
    bool isValid = false;
    int64_t eventCount = 0;
    std::optional<std::string> error;  // written only when present
    friend bool operator==(const CLIAuditVerifyData&, const CLIAuditVerifyData&) = default;
};

// Writers: one member per field. Readers require every member with its JSON
// type (only CLIAuditVerifyData's "error" may be missing or null) and throw
// JsonDecodeError otherwise.
[[nodiscard]] Json toJson(const CLIStatusData& data);
[[nodiscard]] Json toJson(const CLIDoctorData& data);
[[nodiscard]] Json toJson(const CLIPermissionsData& data);
[[nodiscard]] Json toJson(const CLIApproveData& data);
[[nodiscard]] Json toJson(const CLIRejectData& data);
[[nodiscard]] Json toJson(const CLIAuditVerifyData& data);
[[nodiscard]] CLIStatusData cliStatusDataFromJson(const Json& json);
[[nodiscard]] CLIDoctorData cliDoctorDataFromJson(const Json& json);
[[nodiscard]] CLIPermissionsData cliPermissionsDataFromJson(const Json& json);
[[nodiscard]] CLIApproveData cliApproveDataFromJson(const Json& json);
[[nodiscard]] CLIRejectData cliRejectDataFromJson(const Json& json);
[[nodiscard]] CLIAuditVerifyData cliAuditVerifyDataFromJson(const Json& json);

}  // namespace kestrane
