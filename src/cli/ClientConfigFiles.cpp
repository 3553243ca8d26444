#include "cli/ClientConfigFiles.h"

#include <fcntl.h>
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

std::string jsonFileText(const Json& document) {
    return writeJson(document, JsonStyle::pretty) + "\n";
}

}  // namespace kestrane::ClientConfigFiles
