#pragma once
// The approval window's helper process: GTK 3 panels on this process's main
// thread, driven by the server's commands on `socketFd` (ApprovalHUDProtocol)
// and reporting what the person does there.

namespace kestrane::platform::linux_host {

// Runs until the socket closes (or carries a line that is not a command);
// returns the process's exit status: 0 then, 1 when no display can be opened
// (after reporting "failed" with the reason). The X11 back end only: the
// input facts are X11's.
[[nodiscard]] int runApprovalHUDHelper(int socketFd);

}  // namespace kestrane::platform::linux_host
