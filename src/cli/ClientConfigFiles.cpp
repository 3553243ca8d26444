#include "cli/ClientConfigFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/Files.h"
#include "support/Json.h"

namespace kestrane::ClientConfigFiles {

namespace {
// Enough for any burst of runs in one second; the loop stops by itself.
constexpr int kMaxBackupSuffix = 10000;
}  // namespace

std::optional<std::string> writeBackup(const std::string& backupDir, std::string_view stem, int64_t seconds,
                                       std::string_view content) {
    (void)makeDirectories(backupDir, 0700);
    const std::string base = std::string(stem) + "-" + std::to_string(seconds);
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        const std::string name = n == 0 ? base + ".bak" : base + "-" + std::to_string(n) + ".bak";
        const std::string path = joinPath(backupDir, name);
        OpenResult opened = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!opened.fd) {
            if (opened.error == EEXIST) continue;
            return std::nullopt;
        }
        TemporaryPath partial(path);
        if (writeAll(opened.fd.get(), content) != 0 || ::fsync(opened.fd.get()) != 0) return std::nullopt;
        if (::close(opened.fd.release()) != 0) return std::nullopt;
        partial.dismiss();
        return path;
    }
    return std::nullopt;
}

std::string writeTarget(const std::string& path) {
    const std::optional<struct stat> link = lstatPath(path);
    if (!link || !S_ISLNK(link->st_mode)) return path;
    return realPathOf(path).value_or(path);
}

std::optional<size_t> jsonErrorLine(std::string_view parserMessage) {
    constexpr std::string_view kMarker = "at line ";
    const size_t at = parserMessage.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    size_t line = 0;
    size_t i = at + kMarker.size();
    bool any = false;
    for (; i < parserMessage.size() && parserMessage[i] >= '0' && parserMessage[i] <= '9' && line < 100000000; ++i) {
        line = line * 10 + static_cast<size_t>(parserMessage[i] - '0');
        any = true;
    }
    if (!any || line == 0) return std::nullopt;
    return line;
}

std::string jsonFileText(const Json& document) {
    return writeJson(document, JsonStyle::pretty) + "\n";
}

}  // namespace kestrane::ClientConfigFiles
