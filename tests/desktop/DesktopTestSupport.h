#pragma once
// Fixtures shared by the desktop-layer tests: a private temporary directory per
// test, raw file helpers, and locator/tree builders.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ElementLocator.h"

namespace kestrane::testing {

// mkdtemp under /tmp; removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/kestrane-desktop-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // Make everything removable again (tests chmod things away).
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void writeRaw(const std::string& path, const std::string& content, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("open " + path);
    const ssize_t written = ::write(fd, content.data(), content.size());
    ::fchmod(fd, mode);
    ::close(fd);
    if (written != static_cast<ssize_t>(content.size())) throw std::runtime_error("write " + path);
}

inline std::optional<std::string> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets both access and modification time (seconds since 1970), not following links.
inline void setModificationTime(const std::string& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path);
    }
}

inline std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A user id that is not ours, for stores told to expect another owner.
inline uid_t foreignUid() {
    return ::getuid() == 65534 ? 65533 : 65534;
}

inline std::string lastName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

inline ElementLocator makeLocator(const std::string& refId, double createdAt, double expiresAt,
                                  int32_t pid = 4242) {
    ElementLocator locator;
    locator.refId = refId;
    locator.targetPid = pid;
    locator.bundleId = "com.example.editor";
    locator.processStartTime = 1'690'000'000.5;
    locator.pathIndices = {0, 1};
    locator.role = "AXButton";
    locator.createdAt = createdAt;
    locator.expiresAt = expiresAt;
    return locator;
}

// Runs `body` in a forked child whose exit status is the body's return value
// (99 when it threw). The child never returns into the test.
inline pid_t startChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    return pid;
}

inline int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline int runInChild(const std::function<int()>& body) {
    return waitChild(startChild(body));
}

}  // namespace kestrane::testing
