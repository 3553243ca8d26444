// The helper processes of the platform entry (platform/Platform.h).
#include <string_view>

#include "platform/Platform.h"
#include "platform/linux/ApprovalHUDHelperView.h"
#include "platform/linux/hud/ApprovalHUDPanel.h"

namespace kestrane::platform {

std::optional<int> runPlatformHelperIfAsked(int argc, char** argv) {
    // The approval window's helper process: this program again, started by
    // the server with an internal flag (see ApprovalHUDHelperView).
    using linux_host::ApprovalHUDHelperView;
    if (argc == 2 && std::string_view(argv[1]) == ApprovalHUDHelperView::kHelperFlag)
        return linux_host::runApprovalHUDHelper(ApprovalHUDHelperView::kHelperFd);
    return std::nullopt;
}

}  // namespace kestrane::platform
