#include "core/Error.h"

#include <algorithm>

namespace kestrane {

std::string_view familyName(ErrorFamily family) {
    switch (family) {
        case ErrorFamily::service: return "ServiceError";
        case ErrorFamily::driver: return "DriverError";
        case ErrorFamily::approval: return "ApprovalError";
        case ErrorFamily::referenceStore: return "ReferenceStoreError";
        case ErrorFamily::commander: return "CommanderError";
        case ErrorFamily::remote: return "RemoteError";
        case ErrorFamily::permissionGrant: return "PermissionGrantError";
        case ErrorFamily::workspaceMemory: return "WorkspaceMemoryError";
        case ErrorFamily::audit: return "AuditError";
        case ErrorFamily::broker: return "BrokerError";
        case ErrorFamily::killSwitch: return "KillSwitchError";
        case ErrorFamily::commandLine: return "CLIError";
    }
    return "Error";
}

const BoundaryRow* findBoundaryRow(std::span<const BoundaryRow> table, ErrorFamily family) {
    const auto row = std::find_if(table.begin(), table.end(),
                                  [family](const BoundaryRow& r) { return r.family == family; });
    return row == table.end() ? nullptr : &*row;
}

}  // namespace kestrane
