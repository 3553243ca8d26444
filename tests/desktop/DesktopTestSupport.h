#pragma once
// Fixtures shared by the desktop-layer tests: the shared temporary directory,
// file and child-process helpers, plus the expected-ServiceError check, file
// times and locator builders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "TestSupport/ChildProcess.h"
#include "TestSupport/TempDir.h"
#include "core/ElementLocator.h"
#include "core/ServiceError.h"

namespace kestrane::testing {

// The desktop tests' names for the shared raw file helpers.
inline void writeRaw(const std::string& path, const std::string& content, mode_t mode = 0600) {
    writeFile(path, content, mode);
}

inline std::optional<std::string> readRaw(const std::string& path) {
    return readFileIfPresent(path);
}

// Runs `body`, which must throw a ServiceError of `kind`; returns it.
template <typename Body>
ServiceError expectServiceError(Body&& body, ServiceError::Case kind) {
    try {
        body();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error;
    }
    ADD_FAILURE() << "expected a ServiceError " << ServiceError::caseName(kind);
    return ServiceError::internalError("none thrown");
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

}  // namespace kestrane::testing
