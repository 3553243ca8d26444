#pragma once
// A private temporary directory per test and raw file helpers for tests that
// work on real files. The helpers throw std::runtime_error when the file
// system refuses what a test sets up, so a broken fixture fails loudly rather
// than letting the test check the wrong thing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrane::testing {

// mkdtemp "/tmp/kestrane-<tag>-XXXXXX"; removed with everything in it when
// the test ends, even where the test took permissions away.
class TempDir {
  public:
    explicit TempDir(std::string_view tag = "test") {
        std::string pattern = "/tmp/kestrane-" + std::string(tag) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // Give search permission back top-down (each directory before the
        // iterator enters it), so nothing a test chmod'ed away stays behind.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        ec.clear();
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool isRoot() {
    return ::geteuid() == 0;
}

// A user id that is not ours, for stores told to expect another owner.
inline uid_t foreignUid() {
    return ::getuid() == 65534 ? 65533 : 65534;
}

// Whether anything, a dangling link included, is at `path`.
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits of `path` itself (not a link's target); 0 when missing.
inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

namespace detail {

inline void writeAllTo(int fd, const std::string& path, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("write " + path);
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace detail

// Creates or truncates `path`, writes `data`, and sets its mode to exactly `mode`.
inline void writeFile(const std::string& path, std::string_view data, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("open " + path);
    detail::writeAllTo(fd, path, data);
    const bool modeSet = ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!modeSet) throw std::runtime_error("fchmod " + path);
}

// Replaces the content of `path` and leaves the mode of an existing file as it
// is; a new file gets 0666 less the umask, as a plain editor would make it.
inline void overwriteFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("open " + path);
    detail::writeAllTo(fd, path, data);
    ::close(fd);
}

// The whole content, or nullopt when the file cannot be opened.
inline std::optional<std::string> readFileIfPresent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The whole content; "" when the file cannot be opened.
inline std::string readFile(const std::string& path) {
    return readFileIfPresent(path).value_or("");
}

// The names in a directory, sorted by bytes.
inline std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestrane::testing
