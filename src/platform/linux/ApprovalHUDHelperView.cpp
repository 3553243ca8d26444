#include "platform/linux/ApprovalHUDHelperView.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "desktop/SelfTargetGuard.h"

extern char** environ;

namespace kestrane::platform::linux_host {

namespace {

std::string errnoText(std::string_view call, int error) {
    return std::string(call) + " failed: " + std::strerror(error);
}

// Waits up to `timeoutMs` for `fd` to become readable; false on timeout.
bool waitReadable(int fd, int timeoutMs) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;  // the read that follows reports it
    }
}

// One read; 0 at end of stream, -1 with errno on failure (EINTR retried).
ssize_t readSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

class SpawnAttributes {
  public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnAttributes() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::variant<std::shared_ptr<ApprovalHUDHelperView>, std::string> ApprovalHUDHelperView::start(
    const Launch& launch) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errnoText("socketpair", errno);
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The helper's end must not already be the descriptor it is moved to:
    // dup2 onto itself would leave close-on-exec set.
    if (theirs.get() <= kHelperFd) {
        const int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kHelperFd + 1);
        if (moved < 0) return errnoText("fcntl", errno);
        theirs = UniqueFd(moved);
    }

    SpawnAttributes spawn;
    // The server ignores SIGPIPE and may block termination signals for its
    // watcher thread; the helper starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&spawn.attributes_, &none);
    ::posix_spawnattr_setsigdefault(&spawn.attributes_, &defaults);
    ::posix_spawnattr_setflags(&spawn.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Standard input and output belong to the server's client.
    ::posix_spawn_file_actions_addopen(&spawn.actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&spawn.actions_, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&spawn.actions_, theirs.get(), kHelperFd);

    std::vector<char*> argv;
    std::vector<std::string> arguments = launch.arguments;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, launch.program.c_str(), &spawn.actions_, &spawn.attributes_,
                                      argv.data(), environ);
    if (spawned != 0) return errnoText("starting the helper process", spawned);
    theirs.reset();
    // From now until it is reaped, the helper is this program for the
    // self-target and capture guards.
    SelfTargetGuard::registerHelperProcess(pid);

    // Until the view owns the helper, a failure here ends and reaps it.
    auto abandon = [&pid](const std::string& reason) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        SelfTargetGuard::unregisterHelperProcess(pid);
        return reason;
    };

    hud::LineSplitter splitter;
    std::string pending;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(launch.readyTimeoutSeconds));
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(ours.get(), static_cast<int>(left.count()))) {
            return abandon("the helper process did not answer within " +
                           std::to_string(static_cast<int>(std::lround(launch.readyTimeoutSeconds))) +
                           " seconds");
        }
        const ssize_t n = readSome(ours.get(), buffer, sizeof buffer);
        if (n < 0) return abandon(errnoText("reading from the helper process", errno));
        if (n == 0) return abandon("the helper process ended before it was ready");
        const std::string_view bytes(buffer, static_cast<size_t>(n));
        std::vector<std::string> lines;
        try {
            lines = splitter.feed(bytes);
        } catch (const std::exception& e) {
            return abandon(std::string("the helper process sent ") + e.what());
        }
        if (lines.empty()) continue;
        hud::Report first;
        try {
            first = hud::decodeReport(lines.front());
        } catch (const std::exception& e) {
            return abandon(std::string("the helper process sent an unreadable line (") + e.what() + ")");
        }
        if (first.kind == hud::Report::Kind::failed) return abandon(first.reason);
        if (first.kind != hud::Report::Kind::ready)
            return abandon("the helper process did not say it was ready");
        // Whatever followed the ready line is handed to the reader as is.
        const size_t firstEnd = std::string_view(bytes).find('\n');
        pending.assign(bytes.substr(firstEnd + 1));
        break;
    }
    return std::shared_ptr<ApprovalHUDHelperView>(
        new ApprovalHUDHelperView(std::move(ours), pid, std::move(pending)));
}

ApprovalHUDHelperView::ApprovalHUDHelperView(UniqueFd socket, pid_t pid, std::string pending)
    : socket_(std::move(socket)), pid_(pid) {
    reader_ =
        std::thread([this, pending = std::move(pending)]() mutable { readReports(std::move(pending)); });
}

ApprovalHUDHelperView::~ApprovalHUDHelperView() {
    setEvents(nullptr);
    ::shutdown(socket_.get(), SHUT_RDWR);  // wakes the reader; the helper reads its end
    reader_.join();
    socket_.reset();
    for (int tries = 0; tries < 200 && !reap(false); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reap(false)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

void ApprovalHUDHelperView::setEvents(ApprovalHUDViewEvents* events) {
    std::lock_guard guard(eventsLock_);
    events_ = events;
    if (events_ && lost_) events_->viewLost(lostReason_);
}

void ApprovalHUDHelperView::send(const hud::Command& command) {
    const std::string line = hud::encode(command);
    std::lock_guard guard(writeLock_);
    // MSG_NOSIGNAL: a helper that is gone is EPIPE here, never SIGPIPE,
    // whatever the process does with the signal; the reader reports the end.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t sent = ::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        rest.remove_prefix(static_cast<size_t>(sent));
    }
}

void ApprovalHUDHelperView::showPanel(const ApprovalPanelContent& content) {
    send({.kind = hud::Command::Kind::present, .panelId = content.panelId, .content = content});
}
void ApprovalHUDHelperView::setStatus(uint64_t panelId, const std::string& text, bool isError) {
    send({.kind = hud::Command::Kind::status, .panelId = panelId, .text = text, .flag = isError});
}
void ApprovalHUDHelperView::setWaiting(uint64_t panelId, const std::string& text, size_t queued) {
    send({.kind = hud::Command::Kind::waiting, .panelId = panelId, .text = text, .count = queued});
}
void ApprovalHUDHelperView::setApproveEnabled(uint64_t panelId, bool enabled) {
    send({.kind = hud::Command::Kind::enable, .panelId = panelId, .flag = enabled});
}
void ApprovalHUDHelperView::beep(uint64_t panelId) {
    send({.kind = hud::Command::Kind::beep, .panelId = panelId});
}
void ApprovalHUDHelperView::closePanel(uint64_t panelId) {
    send({.kind = hud::Command::Kind::close, .panelId = panelId});
}

void ApprovalHUDHelperView::readReports(std::string pending) {
    hud::LineSplitter splitter;
    std::string chunk = std::move(pending);
    char buffer[4096];
    for (;;) {
        try {
            for (const std::string& line : splitter.feed(chunk)) report(hud::decodeReport(line));
        } catch (const std::exception& e) {
            // Not our helper's speech: end it, and with it the window.
            ::shutdown(socket_.get(), SHUT_RDWR);
            lose(std::string("the helper process sent an unreadable line (") + e.what() + ")");
            return;
        }
        const ssize_t n = readSome(socket_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            lose(n == 0 ? endReason() : errnoText("reading from the helper process", errno));
            return;
        }
        chunk.assign(buffer, static_cast<size_t>(n));
    }
}

void ApprovalHUDHelperView::report(const hud::Report& report) {
    std::lock_guard guard(eventsLock_);
    if (!events_ || lost_) return;
    switch (report.kind) {
        case hud::Report::Kind::shown:
            events_->panelShown(report.panelId, report.at);
            break;
        case hud::Report::Kind::approve:
            events_->approveActivated(report.panelId, report.facts);
            break;
        case hud::Report::Kind::reject:
            events_->rejectActivated(report.panelId);
            break;
        case hud::Report::Kind::target:
            events_->targetSeen(report.panelId, report.linesUnseen, report.at);
            break;
        case hud::Report::Kind::covered:
            events_->panelCovered(report.panelId, report.covered, report.at);
            break;
        case hud::Report::Kind::others:
            events_->othersWaiting(report.count);
            break;
        case hud::Report::Kind::ready:
        case hud::Report::Kind::failed:
            break;
    }
}

void ApprovalHUDHelperView::lose(const std::string& reason) {
    std::lock_guard guard(eventsLock_);
    if (lost_) return;
    lost_ = true;
    lostReason_ = reason;
    if (events_) events_->viewLost(reason);
}

bool ApprovalHUDHelperView::reap(bool block) {
    std::lock_guard guard(reapLock_);
    if (reaped_) return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid_ || (result < 0 && errno == ECHILD)) {
        reaped_ = true;
        SelfTargetGuard::unregisterHelperProcess(pid_);
        waitStatus_ = result == pid_ ? status : 0;
    }
    return reaped_;
}

std::string ApprovalHUDHelperView::endReason() {
    // The socket closed: the helper is ending, or has ended. Give it a moment
    // to be reaped so the reason can say how it ended.
    for (int tries = 0; tries < 100 && !reap(false); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard guard(reapLock_);
    if (!reaped_) return "the helper process closed its connection";
    if (WIFEXITED(waitStatus_))
        return "the helper process exited with status " + std::to_string(WEXITSTATUS(waitStatus_));
    if (WIFSIGNALED(waitStatus_))
        return "the helper process was ended by signal " + std::to_string(WTERMSIG(waitStatus_));
    return "the helper process ended";
}

}  // namespace kestrane::platform::linux_host
