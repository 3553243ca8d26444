#include "platform/linux/hud/DisplayTurn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/KestraneIdentity.h"

namespace kestrane::platform::linux_host {

DisplayTurn::DisplayTurn(std::string_view displayName) {
    directory_ = KestraneIdentity::storageDirectoryURL(static_cast<uint32_t>(::getuid()));
    if (!secureRuntimeDirectory(directory_).ok()) return;
    stem_ = "approval-panel-" + keyOf(displayName);
    usable_ = true;
}

bool DisplayTurn::take() {
    if (!usable_ || held_) return true;
    if (!turn_) {
        turn_ = openLockFile(directory_ + "/" + stem_ + ".lock");
        if (!turn_) {
            usable_ = false;
            return true;
        }
    }
    if (::flock(turn_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        stopWaiting();
        return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        usable_ = false;
        return true;
    }
    startWaiting();
    return false;
}

void DisplayTurn::release() {
    if (held_) ::flock(turn_.get(), LOCK_UN);
    held_ = false;
    stopWaiting();
}

size_t DisplayTurn::othersWaiting() const {
    if (!usable_) return 0;
    DIR* directory = ::opendir(directory_.c_str());
    if (!directory) return 0;
    const std::string prefix = stem_ + ".wait-";
    size_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || name.ends_with(".new") || name == waitName_) continue;
        const int fd = ::openat(::dirfd(directory), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++count;
        ::close(fd);
    }
    ::closedir(directory);
    return count;
}

std::string DisplayTurn::keyOf(std::string_view display) {
    std::string name(display);
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        const size_t dot = name.find('.', colon);
        if (dot != std::string::npos) name.erase(dot);
    }
    if (name.starts_with("unix:")) name.erase(0, 4);
    std::string key;
    for (const unsigned char c : name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            key += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            key += '%';
            key += kHex[c >> 4];
            key += kHex[c & 15];
        }
    }
    return key;
}

UniqueFd DisplayTurn::openLockFile(const std::string& path) {
    OpenResult opened = openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat status {};
    if (!opened.fd || ::fstat(opened.fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::getuid())
        return {};
    return std::move(opened.fd);
}

// The waiting file is locked before it takes its name, so the holder never
// counts a waiter out between the two.
void DisplayTurn::startWaiting() {
    if (wait_) return;
    waitName_ = stem_ + ".wait-" + std::to_string(::getpid());
    const std::string path = directory_ + "/" + waitName_;
    UniqueFd fd = openLockFile(path + ".new");
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::rename((path + ".new").c_str(), path.c_str()) != 0) {
        ::unlink((path + ".new").c_str());
        waitName_.clear();
        return;
    }
    wait_ = std::move(fd);
}

void DisplayTurn::stopWaiting() {
    if (!wait_) return;
    ::unlink((directory_ + "/" + waitName_).c_str());
    wait_.reset();
    waitName_.clear();
}

}  // namespace kestrane::platform::linux_host
