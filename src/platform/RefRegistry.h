#pragma once
// The table from element reference ids to live accessibility elements. A
// capture replaces the whole table; a successful verification adds the one
// element it found. One lock serialises every operation; it is never held
// across an accessibility call.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AccessibilityBackend.h"

namespace kestrane::platform {

class RefRegistry {
  public:
    void registerSnapshot(const std::string& id, std::map<std::string, ElementRef> elements);
    // The exact reference; else a short reference ("e5": no ":", no leading
    // "@") expanded against the last capture. Null when neither is held.
    [[nodiscard]] ElementRef resolve(const std::string& refId) const;
    void registerLiveElement(const std::string& refId, ElementRef element);
    [[nodiscard]] std::optional<std::string> currentSnapshotId() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> activeSnapshotId_;
    std::map<std::string, ElementRef> elementMap_;
};

}  // namespace kestrane::platform
