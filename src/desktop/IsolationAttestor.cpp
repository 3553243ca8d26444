#include "desktop/IsolationAttestor.h"

#include <fcntl.h>

#include "core/ServiceError.h"
#include "support/Files.h"
#include "support/Text.h"

namespace kestrane::IsolationAttestor {

std::vector<std::string> readDmiMachineModel() {
    std::vector<std::string> texts;
    for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/sys_vendor"}) {
        OpenResult opened = openFile(path, O_RDONLY);
        if (!opened.fd) continue;
        std::string content;
        if (readAll(opened.fd.get(), content) != 0) continue;
        content = content.substr(0, content.find('\0'));
        if (!content.empty() && content.back() == '\n') content.pop_back();
        texts.push_back(std::move(content));
    }
    return texts;
}

bool isVirtualMachineModel(std::string_view model) {
    return Text::startsWith(model, "VirtualMac") || Text::containsCaseInsensitive(model, "VMware") ||
           Text::containsCaseInsensitive(model, "Parallels");
}

bool isHardwareVirtualMachine(const MachineModelProbe& probe) {
    for (const std::string& model : probe()) {
        if (!model.empty() && isVirtualMachineModel(model)) return true;
    }
    return false;
}

void assertIsolatedSessionConfirmed(bool isMock, bool explicitConfirmationFlag,
                                    const Environment& environment, const MachineModelProbe& probe) {
    if (isMock || explicitConfirmationFlag) return;
    if (environment.get("KESTRANE_CONFIRM_ISOLATED_SESSION") == std::optional<std::string>("1")) return;
    if (isHardwareVirtualMachine(probe)) return;
    throw ServiceError::isolatedSessionUnconfirmed(
        "Host is a physical macOS session without VM attestation.");
}

}  // namespace kestrane::IsolationAttestor
