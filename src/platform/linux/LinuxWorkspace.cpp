#include "platform/linux/LinuxWorkspace.h"

#include <errno.h>
#include <signal.h>

#include <mutex>

#include "platform/linux/AtspiBackend.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/X11Connection.h"

namespace kestrane::platform::linux_host {

std::optional<RunningAppFacts> LinuxWorkspace::application(int32_t pid) {
    if (pid <= 0 || signalZero(pid) == ESRCH) return std::nullopt;
    std::lock_guard lock(linuxBackendMutex());
    RunningAppFacts facts;
    facts.processIdentifier = pid;
    facts.activationPolicy = RunningAppFacts::ActivationPolicy::prohibited;
    for (const AtspiBackend::Registration& registration : accessibility_.registrations()) {
        if (registration.pid != pid) continue;
        facts.activationPolicy = RunningAppFacts::ActivationPolicy::regular;
        if (!registration.name.empty()) facts.localizedName = registration.name;
        break;
    }
    if (!facts.localizedName) facts.localizedName = executableName(pid);
    const std::optional<char> state = processState(pid);
    facts.isTerminated = !state || *state == 'Z' || *state == 'X';
    facts.isActive = display_.frontmostPid() == pid;
    const double start = linux_host::processStartTime(pid);
    if (start > 0) facts.launchDate = start;
    return facts;
}

std::vector<int32_t> LinuxWorkspace::accessibilityRegistrations() {
    std::vector<int32_t> pids;
    for (const AtspiBackend::Registration& registration : accessibility_.registrations()) {
        pids.push_back(registration.pid);
    }
    return pids;
}

std::optional<std::vector<WindowFacts>> LinuxWorkspace::windowList(bool onScreenOnly) {
    std::lock_guard lock(linuxBackendMutex());
    if (display_.isLost()) return std::nullopt;
    const std::vector<X11TopLevel> topLevels = display_.topLevels(onScreenOnly);
    std::vector<WindowFacts> windows;
    for (const X11TopLevel& window : topLevels) {
        WindowFacts facts{
            .number = static_cast<int64_t>(window.id),  // X11 ids have 29 bits
            .layer = window.layer,
            .ownerPid = window.pid,
            .ownerName = std::nullopt,
            .name = window.title,
            .bounds = WindowBounds{static_cast<double>(window.x), static_cast<double>(window.y),
                                   static_cast<double>(window.width), static_cast<double>(window.height)},
        };
        if (const auto owner = application(window.pid); owner && owner->localizedName) {
            facts.ownerName = *owner->localizedName;
        }
        windows.push_back(std::move(facts));
    }
    return windows;
}

int LinuxWorkspace::signalZero(int32_t pid) {
    if (pid <= 0) return ESRCH;  // kill(0 or less) would address process groups
    return ::kill(pid, 0) == 0 ? 0 : errno;
}

double LinuxWorkspace::processStartTime(int32_t pid) {
    return linux_host::processStartTime(pid);
}

int32_t LinuxWorkspace::frontmostPid() {
    std::lock_guard lock(linuxBackendMutex());
    return display_.frontmostPid();
}

bool LinuxWorkspace::activate(int32_t pid, int options) {
    std::lock_guard lock(linuxBackendMutex());
    return display_.activate(pid, options == activationOptionsForce ? 2 : 1);
}

std::string LinuxWorkspace::osVersion() {
    return linux_host::osVersion();
}

std::string LinuxWorkspace::architecture() {
    return linux_host::architecture();
}

}  // namespace kestrane::platform::linux_host
