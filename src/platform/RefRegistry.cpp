#include "platform/RefRegistry.h"

namespace kestrane::platform {

void RefRegistry::registerSnapshot(const std::string& id, std::map<std::string, ElementRef> elements) {
    std::lock_guard lock(mutex_);
    activeSnapshotId_ = id;
    elementMap_ = std::move(elements);
}

ElementRef RefRegistry::resolve(const std::string& refId) const {
    std::lock_guard lock(mutex_);
    if (const auto found = elementMap_.find(refId); found != elementMap_.end()) return found->second;
    if (refId.find(':') == std::string::npos && !refId.starts_with('@') && activeSnapshotId_) {
        const auto expanded = elementMap_.find("@" + *activeSnapshotId_ + ":" + refId);
        if (expanded != elementMap_.end()) return expanded->second;
    }
    return nullptr;
}

void RefRegistry::registerLiveElement(const std::string& refId, ElementRef element) {
    std::lock_guard lock(mutex_);
    elementMap_[refId] = std::move(element);
}

std::optional<std::string> RefRegistry::currentSnapshotId() const {
    std::lock_guard lock(mutex_);
    return activeSnapshotId_;
}

void RefRegistry::clear() {
    std::lock_guard lock(mutex_);
    activeSnapshotId_.reset();
    elementMap_.clear();
}

}  // namespace kestrane::platform
