#include "governance/KillSwitchController.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/KestraneIdentity.h"
#include "support/Files.h"

namespace kestrane {

std::string_view KillSwitchError::codeText() const {
    switch (case_) {
        case Case::invalidPath: return "KILL_SWITCH_INVALID_PATH";
        case Case::fileCreationFailed: return "KILL_SWITCH_FILE_CREATION_FAILED";
        case Case::permissionDenied: return "KILL_SWITCH_PERMISSION_DENIED";
    }
    return "KILL_SWITCH_PERMISSION_DENIED";
}

KillSwitchError::KillSwitchError(Case c, std::string text, int error)
    : case_(c), text_(std::move(text)), error_(error) {
    switch (case_) {
        case Case::invalidPath:
            description_ = "Invalid kill switch path: " + text_;
            break;
        case Case::fileCreationFailed:
            description_ = "Failed to create kill switch file at '" + text_ +
                           "' (errno: " + std::to_string(error_) + ").";
            break;
        case Case::permissionDenied:
            description_ = "Permission denied accessing kill switch file at '" + text_ + "'.";
            break;
    }
}

KillSwitchError KillSwitchError::invalidPath(std::string text) {
    return KillSwitchError(Case::invalidPath, std::move(text), 0);
}
KillSwitchError KillSwitchError::fileCreationFailed(std::string path, int error) {
    return KillSwitchError(Case::fileCreationFailed, std::move(path), error);
}
KillSwitchError KillSwitchError::permissionDenied(std::string path) {
    return KillSwitchError(Case::permissionDenied, std::move(path), 0);
}

KillSwitchController::KillSwitchController(std::optional<std::string> killFilePath,
                                           ContextChecker contextChecker, const Environment& environment,
                                           uint32_t realUid)
    : contextChecker_(std::move(contextChecker)) {
    if (killFilePath) {
        killFilePath_ = std::move(killFilePath);
    } else if (auto fromEnvironment = environment.get("ORVANTO_KILL_SWITCH_FILE");
               fromEnvironment && !fromEnvironment->empty()) {
        killFilePath_ = absolutePath(*fromEnvironment);
    } else {
        killFilePath_ = joinPath(KestraneIdentity::storageDirectoryURL(realUid, environment), "kill_switch");
    }
}

KillSwitchController::FileCheck KillSwitchController::checkKillFile() const {
    if (!killFilePath_ || killFilePath_->empty()) return {};
    struct stat st {};
    if (::stat(killFilePath_->c_str(), &st) == 0) return {FileState::present, 0};
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {};
    return {FileState::unknown, error};
}

bool KillSwitchController::isEngaged() const {
    std::lock_guard lock(mutex_);
    if (inMemoryEngaged_) return true;
    if (contextChecker_ && contextChecker_()) return true;
    return checkKillFile().state != FileState::absent;
}

std::optional<std::string> KillSwitchController::engagementReason() const {
    std::lock_guard lock(mutex_);
    if (inMemoryEngaged_) return manualEngagementReason_.value_or("In-memory kill switch engaged.");
    if (contextChecker_ && contextChecker_()) return "Kill switch engaged via broker context policy.";
    const FileCheck check = checkKillFile();
    if (check.state == FileState::present) return "Kill switch engaged via file: " + *killFilePath_;
    if (check.state == FileState::unknown) {
        return "Kill switch engaged via file: " + *killFilePath_ +
               " (existence check failed, errno: " + std::to_string(check.error) + ")";
    }
    return std::nullopt;
}

void KillSwitchController::engage(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    inMemoryEngaged_ = true;
    manualEngagementReason_ = std::move(reason);
}

void KillSwitchController::disarm() {
    std::lock_guard lock(mutex_);
    inMemoryEngaged_ = false;
    manualEngagementReason_.reset();
}

void KillSwitchController::createKillFile() const {
    if (!killFilePath_ || killFilePath_->empty())
        throw KillSwitchError::invalidPath("No kill file path configured.");
    const std::string& path = *killFilePath_;
    const std::string parent = parentPath(path);
    if (!parent.empty()) {
        if (int error = makeDirectories(parent, 0700); error != 0) throwSystemError("mkdir", parent, error);
    }
    // No O_TRUNC and no link following: the content is never read, and a link
    // planted at the path must not truncate or chmod its target.
    OpenResult opened = openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened.fd) throw KillSwitchError::fileCreationFailed(path, opened.error);
    (void)::fchmod(opened.fd.get(), 0600);
}

void KillSwitchController::removeKillFile() const {
    if (!killFilePath_ || killFilePath_->empty()) return;
    struct stat st {};
    if (::stat(killFilePath_->c_str(), &st) != 0)
        return;  // nothing there (a dangling link counts as nothing)
    std::error_code ec;
    std::filesystem::remove_all(*killFilePath_, ec);
    if (ec) throwSystemError("remove", *killFilePath_, ec.value());
}

}  // namespace kestrane
