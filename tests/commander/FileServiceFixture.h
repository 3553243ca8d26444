#pragma once
// A jail over one allow-root in a private temporary directory, with its own
// home, temporary and configuration directories, and helpers that build the
// file trees the file-service tests need.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "TestSupport/TempDir.h"
#include "commander/fs/PathJail.h"
#include "core/CommanderError.h"
#include "core/ServiceError.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/MonotonicClock.h"

namespace kestrane::testing {

// A monotonic clock that moves only when told, or by `step` at every read.
class SteppingMonotonicClock final : public MonotonicClock {
  public:
    [[nodiscard]] double seconds() const override {
        const double now = now_;
        now_ += step;
        return now;
    }
    void advance(double by) { now_ += by; }
    double step = 0;

  private:
    mutable double now_ = 100;
};

inline void makeDirectory(const std::string& path, mode_t mode = 0700) {
    if (::mkdir(path.c_str(), mode) != 0) throw std::runtime_error("mkdir " + path);
}

inline void makeLink(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

// `path` holds `size` bytes of 'x'.
inline void writeSized(const std::string& path, size_t size) { writeFile(path, std::string(size, 'x')); }

// "<code>: <reason>" of a CommanderError, the message of a ServiceError,
// "system: <what>" of a SystemError, or "no error".
inline std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommanderError& e) {
        return std::string(toString(e.code)) + ": " + e.reason;
    } catch (const ServiceError& e) {
        return e.messageText();
    } catch (const SystemError& e) {
        return std::string("system: ") + e.what();
    }
    return "no error";
}

class FileServiceFixture : public ::testing::Test {
  protected:
    FileServiceFixture() {
        makeDirectory(dir / "home");
        makeDirectory(dir / "tmp");
        makeDirectory(root);
        makeDirectory(outside);
        environment.set("HOME", dir / "home");
        environment.set("TMPDIR", dir / "tmp");
        environment.set("KESTRANE_CONFIG_DIR", dir / "config");
        realRoot = *PathJail::fdRealPath(UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY)).get());
    }

    [[nodiscard]] PathJail& jail() {
        if (!jail_) jail_ = std::make_unique<PathJail>(std::vector<std::string>{root}, environment, ::getuid());
        return *jail_;
    }

    // After the jail has resolved a target, `root/<name>` is moved aside (to
    // `root/<name>-moved`) and replaced by a link to the outside directory.
    [[nodiscard]] std::function<void()> swapForOutsideLink(const std::string& name) {
        return [this, name] {
            if (::rename((root + "/" + name).c_str(), (root + "/" + name + "-moved").c_str()) != 0) {
                throw std::runtime_error("rename " + name);
            }
            makeLink(outside, root + "/" + name);
        };
    }

    TempDir dir{"fs"};
    std::string root = dir / "work";
    std::string outside = dir / "outside";
    std::string realRoot;
    MapEnvironment environment;
    std::unique_ptr<PathJail> jail_;
};

}  // namespace kestrane::testing
