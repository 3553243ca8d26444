#include "platform/linux/hud/DisplayTurn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "core/KestraneIdentity.h"

namespace kestrane::platform::linux_host {

namespace {

// A ".new" waiting file is one a helper is writing; one left this long by a
// helper that died before it took its name goes.
constexpr double kAbandonedNewFileSeconds = 10.0;
// The most a waiting file holds that is read.
constexpr size_t kWaitingFileBytes = 64;

double modificationTime(const struct stat& status) {
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// "<requests> <since>\n": the requests as a whole number, the time in
// seconds since 1970 with six decimals. to_chars, not printf: GTK sets the
// helper's locale, whose decimal mark may be a comma.
std::string waitingFileText(size_t requests, double since) {
    char buffer[64];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, requests).ptr;
    *end++ = ' ';
    end = std::to_chars(end, buffer + sizeof buffer - 1, since, std::chars_format::fixed, 6).ptr;
    *end++ = '\n';
    return std::string(buffer, end);
}

// The requests and the time of a waiting file's text; nothing for a text
// that is not one (an empty file of the last version).
std::optional<std::pair<size_t, double>> parseWaitingFile(std::string_view text) {
    size_t requests = 0;
    double since = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, requests);
    if (error != std::errc() || at == end || *at != ' ') return std::nullopt;
    auto [last, timeError] = std::from_chars(at + 1, end, since, std::chars_format::fixed);
    if (timeError != std::errc() || last == end || *last != '\n') return std::nullopt;
    return std::pair{std::max<size_t>(requests, 1), since};
}

}  // namespace

DisplayTurn::DisplayTurn(std::string directory, std::string_view displayName, std::string self, const Clock& clock)
    : directory_(std::move(directory)), clock_(clock) {
    if (!secureRuntimeDirectory(directory_).ok()) return;
    stem_ = "approval-panel-" + keyOf(displayName);
    waitName_ = stem_ + ".wait-" + self;
    usable_ = true;
}

DisplayTurn::DisplayTurn(std::string_view displayName)
    : DisplayTurn(KestraneIdentity::storageDirectoryURL(static_cast<uint32_t>(::getuid())), displayName,
                  std::to_string(::getpid()), SystemClock::instance()) {}

bool DisplayTurn::take(size_t requests) {
    if (!usable_ || held_) return true;
    if (!turn_) {
        turn_ = openLockFile(directory_ + "/" + stem_ + ".lock");
        if (!turn_) {
            usable_ = false;
            return true;
        }
    }
    const bool older = olderWaiterExists();
    if (::flock(turn_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            usable_ = false;
            stopWaiting();
            return true;
        }
        freeSince_.reset();
        startWaiting(requests);
        return false;
    }
    if (older) {
        // Free, but another waited longer: it takes the turn when it next
        // looks, unless it has not for kPassOverSeconds.
        const double now = clock_.now();
        if (!freeSince_ || now < *freeSince_) freeSince_ = now;
        if (now - *freeSince_ < kPassOverSeconds) {
            ::flock(turn_.get(), LOCK_UN);
            startWaiting(requests);
            return false;
        }
    }
    held_ = true;
    freeSince_.reset();
    stopWaiting();
    return true;
}

void DisplayTurn::release() {
    if (held_) ::flock(turn_.get(), LOCK_UN);
    held_ = false;
    stopWaiting();
}

size_t DisplayTurn::requestsWaiting() {
    if (!usable_) return 0;
    size_t count = 0;
    for (const Waiter& waiter : waiters(true)) count += waiter.requests;
    return count;
}

bool DisplayTurn::olderWaiterExists() const {
    const double mine = wait_ ? since_ : clock_.now();
    for (const Waiter& other : waiters(false)) {
        if (other.since < mine || (other.since == mine && other.name < waitName_)) return true;
    }
    return false;
}

std::vector<DisplayTurn::Waiter> DisplayTurn::waiters(bool removeStale) const {
    std::vector<Waiter> found;
    DIR* directory = ::opendir(directory_.c_str());
    if (!directory) return found;
    const std::string prefix = stem_ + ".wait-";
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || (wait_ && name == waitName_)) continue;
        const bool unnamed = name.ends_with(".new");  // a waiting file being written
        if (unnamed && !removeStale) continue;
        UniqueFd fd(::openat(::dirfd(directory), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // A fresh one is left alone, unlocked too: its writer may not have
        // taken its lock yet, and a lock taken here would make it give up.
        if (unnamed && clock_.now() - modificationTime(status) < kAbandonedNewFileSeconds) continue;
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
            // Held: a live helper waits (or is writing it).
            if (errno != EWOULDBLOCK || unnamed) continue;
            Waiter waiter{.name = std::string(name), .requests = 1, .since = modificationTime(status)};
            std::string text;
            if (preadAllBounded(fd.get(), text, kWaitingFileBytes) == 0) {
                if (const auto parsed = parseWaitingFile(text)) std::tie(waiter.requests, waiter.since) = *parsed;
            }
            found.push_back(std::move(waiter));
            continue;
        }
        // No live helper holds it: its helper died (or just gave it up).
        if (!removeStale) continue;
        // Only the file looked at: a helper that took the name since keeps it.
        struct stat named {};
        if (::fstatat(::dirfd(directory), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == status.st_dev && named.st_ino == status.st_ino)
            ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
    ::closedir(directory);
    return found;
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

void DisplayTurn::startWaiting(size_t requests) {
    requests = std::max<size_t>(requests, 1);
    if (wait_) {
        if (requests != written_) (void)writeWaitingFile(requests, since_);
        return;
    }
    since_ = clock_.now();
    (void)writeWaitingFile(requests, since_);
}

bool DisplayTurn::writeWaitingFile(size_t requests, double since) {
    const std::string path = directory_ + "/" + waitName_;
    const std::string fresh = path + ".new";
    UniqueFd fd = openLockFile(fresh);
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd.get(), 0) != 0 ||
        writeAll(fd.get(), waitingFileText(requests, since)) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    // The old file (if any) is unlocked only now that the new one has its
    // name: a holder that finds the old one free finds the name taken.
    wait_ = std::move(fd);
    written_ = requests;
    return true;
}

void DisplayTurn::stopWaiting() {
    if (!wait_) return;
    ::unlink((directory_ + "/" + waitName_).c_str());
    wait_.reset();
    written_ = 0;
}

}  // namespace kestrane::platform::linux_host
