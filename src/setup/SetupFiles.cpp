#include "setup/SetupFiles.h"

#include <sys/stat.h>

#include "support/Files.h"

namespace kestrane::setup {

void writeFileKeepingMode(const std::string& path, std::string_view data) {
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    atomicReplace(path, data, mode);
}

}  // namespace kestrane::setup
