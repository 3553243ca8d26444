#include "platform/DeferredPlatformDriver.h"

namespace kestrane::platform {

PlatformAccessibilityDriver& DeferredPlatformDriver::chosen() {
    std::lock_guard lock(mutex_);
    if (!driver_) {
        std::shared_ptr<PlatformAccessibilityDriver> driver = choose_();
        driver->setAllowPhysicalKeyboard(allowPhysicalKeyboard_);
        if (interactionModeWritten_) driver->setInteractionMode(interactionMode_);
        driver->setHandoverConsentStore(handoverConsentStore_);
        driver->setActiveSessionId(activeSessionId_);
        handoverConsentStore_.reset();
        driver_ = std::move(driver);
    }
    return *driver_;
}

bool DeferredPlatformDriver::hasChosen() const {
    std::lock_guard lock(mutex_);
    return driver_ != nullptr;
}

bool DeferredPlatformDriver::allowPhysicalKeyboard() const {
    std::lock_guard lock(mutex_);
    return driver_ ? driver_->allowPhysicalKeyboard() : allowPhysicalKeyboard_;
}

void DeferredPlatformDriver::setAllowPhysicalKeyboard(bool allow) {
    std::lock_guard lock(mutex_);
    if (driver_) return driver_->setAllowPhysicalKeyboard(allow);
    allowPhysicalKeyboard_ = allow;
}

DesktopInteractionMode DeferredPlatformDriver::interactionMode() const {
    std::lock_guard lock(mutex_);
    if (driver_) return driver_->interactionMode();
    return interactionMode_;  // background until written, as every chosen driver starts
}

void DeferredPlatformDriver::setInteractionMode(DesktopInteractionMode mode) {
    std::lock_guard lock(mutex_);
    if (driver_) return driver_->setInteractionMode(mode);
    interactionMode_ = mode;
    interactionModeWritten_ = true;
}

std::shared_ptr<HandoverConsentStore> DeferredPlatformDriver::handoverConsentStore() const {
    std::lock_guard lock(mutex_);
    return driver_ ? driver_->handoverConsentStore() : handoverConsentStore_;
}

void DeferredPlatformDriver::setHandoverConsentStore(std::shared_ptr<HandoverConsentStore> store) {
    std::lock_guard lock(mutex_);
    if (driver_) return driver_->setHandoverConsentStore(std::move(store));
    handoverConsentStore_ = std::move(store);
}

std::string DeferredPlatformDriver::activeSessionId() const {
    std::lock_guard lock(mutex_);
    return driver_ ? driver_->activeSessionId() : activeSessionId_;
}

void DeferredPlatformDriver::setActiveSessionId(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (driver_) return driver_->setActiveSessionId(id);
    activeSessionId_ = id;
}

}  // namespace kestrane::platform
