#pragma once
// The approval window's view on Linux: a helper process (this same program,
// started with kHelperFlag) that draws the GTK panels on its own main thread
// and speaks the line protocol of ApprovalHUDProtocol over a socket pair.
// Keeping GTK out of the server means a lost X connection (GDK ends its
// process) cannot take the server down, and GTK's accessibility bridge never
// shares a GLib main context with the driver's libatspi.
//
// The helper dies with its socket. When it ends, the view reports viewLost
// once with the reason.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/ApprovalHUDProtocol.h"
#include "platform/ApprovalHUDView.h"
#include "support/Files.h"

namespace kestrane::platform::linux_host {

class ApprovalHUDHelperView final : public ApprovalHUDView {
  public:
    // The internal argument that turns the program into the helper; the
    // usage text does not list it.
    static constexpr std::string_view kHelperFlag = "--approval-hud-helper";
    // The helper's end of the socket pair.
    static constexpr int kHelperFd = 3;

    struct Launch {
        std::string program = "/proc/self/exe";
        std::vector<std::string> arguments = {"kestrane", std::string(kHelperFlag)};
        double readyTimeoutSeconds = 10;
    };

    // Starts the helper with this process's environment, standard input and
    // output on /dev/null and the socket as descriptor kHelperFd, and waits
    // (bounded) for its first line. Returns the view, or the reason the
    // window cannot be shown (the helper's own "failed" reason, its early
    // end, or its silence). Blocks for at most the ready timeout.
    [[nodiscard]] static std::variant<std::shared_ptr<ApprovalHUDHelperView>, std::string> start(
        const Launch& launch);
    [[nodiscard]] static std::variant<std::shared_ptr<ApprovalHUDHelperView>, std::string> start() {
        return start(Launch{});
    }

    // Closes the socket (the helper then exits), joins the reader and reaps
    // the helper, killing it when it has not ended within two seconds.
    ~ApprovalHUDHelperView() override;
    ApprovalHUDHelperView(const ApprovalHUDHelperView&) = delete;
    ApprovalHUDHelperView& operator=(const ApprovalHUDHelperView&) = delete;

    void setEvents(ApprovalHUDViewEvents* events) override;
    void showPanel(const ApprovalPanelContent& content) override;
    void setStatus(uint64_t panelId, const std::string& text, bool isError) override;
    void setWaiting(uint64_t panelId, const std::string& text, size_t queued) override;
    void setApproveEnabled(uint64_t panelId, bool enabled) override;
    void beep(uint64_t panelId) override;
    void closePanel(uint64_t panelId) override;

    [[nodiscard]] pid_t helperPid() const { return pid_; }

  private:
    ApprovalHUDHelperView(UniqueFd socket, pid_t pid, std::string pending);
    void send(const hud::Command& command);
    void readReports(std::string pending);
    void report(const hud::Report& report);
    void lose(const std::string& reason);
    // waitpid; true once the helper has been reaped. `block`: wait for it.
    bool reap(bool block);
    [[nodiscard]] std::string endReason();

    UniqueFd socket_;
    pid_t pid_;
    std::mutex writeLock_;
    std::mutex eventsLock_;  // held while a report is delivered
    ApprovalHUDViewEvents* events_ = nullptr;
    bool lost_ = false;  // under eventsLock_
    std::string lostReason_;
    std::mutex reapLock_;
    bool reaped_ = false;
    int waitStatus_ = 0;
    std::thread reader_;
};

}  // namespace kestrane::platform::linux_host
