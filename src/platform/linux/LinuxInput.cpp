#include "platform/linux/LinuxInput.h"

#include <limits>
#include <mutex>
#include <vector>

#include "platform/linux/AtspiBackend.h"
#include "platform/linux/X11Connection.h"

namespace kestrane::platform::linux_host {

InputPost LinuxInput::postKey(int32_t targetPid, uint32_t keysym, uint32_t modifiers) {
    std::lock_guard lock(linuxBackendMutex());
    return display_.postKeysym(targetPid, keysym, modifiers);
}

InputPost LinuxInput::postCodePoint(int32_t targetPid, char32_t codePoint) {
    std::lock_guard lock(linuxBackendMutex());
    return display_.postKeysym(targetPid, keysymOfCodePoint(codePoint), 0);
}

void LinuxInput::beginTyping(std::u32string_view upcoming) {
    std::vector<uint32_t> keysyms;
    keysyms.reserve(upcoming.size());
    for (const char32_t codePoint : upcoming) keysyms.push_back(keysymOfCodePoint(codePoint));
    std::lock_guard lock(linuxBackendMutex());
    display_.beginTyping(std::move(keysyms));
}

void LinuxInput::endTyping() {
    std::lock_guard lock(linuxBackendMutex());
    display_.endTyping();
}

std::optional<double> LinuxInput::secondsSinceLastPhysicalEvent(PhysicalEvent type) {
    if (!humanInput_) return 0.0;
    return humanInput_->secondsSince(type);
}

double LinuxInput::secondsWatched() {
    if (!humanInput_) return std::numeric_limits<double>::infinity();
    return humanInput_->secondsWatched();
}

}  // namespace kestrane::platform::linux_host
