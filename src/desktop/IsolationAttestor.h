#pragma once
// Decides at start-up whether the isolated interaction mode (focus changes and
// keyboard input without a handover grant) may be used: on the mock platform,
// with the operator's explicit confirmation, or inside a virtual machine that
// the machine model text gives away.
//
// On Linux the machine model comes from the DMI files (product name, then
// vendor). Only models that start with "VirtualMac" or contain "VMware" or
// "Parallels" (letter case ignored for those two) count; there is no
// hypervisor-present flag to consult, so KVM, QEMU and VirtualBox guests are
// not recognised and need the explicit confirmation.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Environment.h"

namespace kestrane::IsolationAttestor {

// The machine model texts to test, in order; empty texts are ignored.
using MachineModelProbe = std::function<std::vector<std::string>()>;

// Reads /sys/class/dmi/id/product_name, then /sys/class/dmi/id/sys_vendor;
// each up to its first NUL, without the trailing line feed. A file that cannot
// be read is left out.
[[nodiscard]] std::vector<std::string> readDmiMachineModel();

// The model text rules: starts with "VirtualMac" (exact case), or contains
// "VMware" or "Parallels" in any letter case.
[[nodiscard]] bool isVirtualMachineModel(std::string_view model);

[[nodiscard]] bool isHardwareVirtualMachine(const MachineModelProbe& probe = readDmiMachineModel);

// Passes when isMock, else when the flag is set, else when
// KESTRANE_CONFIRM_ISOLATED_SESSION is exactly "1", else when the machine is a
// recognised virtual machine; otherwise ServiceError isolatedSessionUnconfirmed.
// Each later test runs only when the earlier ones failed.
void assertIsolatedSessionConfirmed(bool isMock, bool explicitConfirmationFlag,
                                    const Environment& environment,
                                    const MachineModelProbe& probe = readDmiMachineModel);

}  // namespace kestrane::IsolationAttestor
