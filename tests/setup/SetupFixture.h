#pragma once
// A fixture bundle and home for the setup engine: Resources/bin/orvanto-kestrane
// is a small shell script that logs its arguments, answers `version`, records
// `up`'s dashboard root and exits with a chosen status, and serves as the
// broker daemon (which writes its arguments to "broker.ready" first: a test
// that makes that a FIFO waits there until the daemon runs).

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "TestSupport/TempDir.h"
#include "setup/KestraneSetupEngine.h"

namespace kestrane::setup::testing {

using kestrane::testing::TempDir;
using kestrane::testing::writeFile;

struct FixtureProgram {
    // The shell commands that answer `version`.
    std::string version = "printf '{\"data\":{\"version\":\"1.3.0\"},\"ok\":true}\\n'";
    int upStatus = 0;
};

class SetupFixture {
public:
    explicit SetupFixture(const FixtureProgram& program = {}, bool withWeb = true) : dir_("setup") {
        ::mkdir(home().c_str(), 0755);
        ::mkdir((dir_ / "bundle").c_str(), 0755);
        ::mkdir(resources().c_str(), 0755);
        ::mkdir((resources() + "/bin").c_str(), 0755);
        writeProgram(program);
        if (::symlink("orvanto-kestrane", (resources() + "/bin/kestrane").c_str()) != 0) throw std::runtime_error("symlink");
        if (withWeb) {
            ::mkdir(webDir().c_str(), 0755);
            writeFile(webDir() + "/server.py", "print('dashboard')\n", 0644);
            writeFile(webDir() + "/dashboard.html", "<html></html>\n", 0644);
        }
    }

    // Replaces the bundle's program.
    void writeProgram(const FixtureProgram& program) {
        const std::string script =
            "#!/bin/sh\n"
            "echo \"$*\" >> '" + dir_.path() + "/calls.log'\n"
            "case \"$1\" in\n"
            "  version) " + program.version + " ;;\n"
            "  up) printf '%s' \"${KESTRANE_WEB_ROOT-unset}\" > '" + dir_.path() + "/web_root'; exit " +
            std::to_string(program.upStatus) + " ;;\n"
            "  --local-app-broker-daemon) echo \"$*\" > '" + dir_.path() + "/broker.ready'; exec sleep 600 ;;\n"
            "esac\n";
        writeFile(bundledProgram(), script, 0755);
    }

    [[nodiscard]] std::string path(const std::string& name) const { return dir_ / name; }
    [[nodiscard]] std::string home() const { return dir_ / "home"; }
    [[nodiscard]] std::string resources() const { return dir_ / "bundle/Resources"; }
    [[nodiscard]] std::string bundledProgram() const { return resources() + "/bin/orvanto-kestrane"; }
    [[nodiscard]] std::string webDir() const { return resources() + "/kestrane-web"; }
    [[nodiscard]] std::string calls() const { return kestrane::testing::readFile(dir_ / "calls.log"); }

    [[nodiscard]] SetupPlatform platform(SetupProcessRunner& runner, std::vector<std::string>* opened = nullptr,
                                         bool trusted = false) const {
        SetupPlatform platform;
        platform.homeDirectory = home();
        platform.resourcesDirectory = resources();
        platform.environment = {"PATH=/usr/bin:/bin", "HOME=" + home()};
        platform.processes = &runner;
        platform.openURL = [opened](const std::string& address) {
            if (opened != nullptr) opened->push_back(address);
        };
        platform.accessibilityTrusted = [trusted](bool) { return trusted; };
        return platform;
    }

private:
    TempDir dir_;
};

}  // namespace kestrane::setup::testing
