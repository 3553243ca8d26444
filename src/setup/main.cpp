// orvanto-kestrane-setup: the setup app. Its bundle is the folder above bin/,
// whose Resources/ holds the main program and the dashboard files.

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "setup/KestraneSetupEngine.h"
#include "setup/SetupEntry.h"
#include "setup/SetupPresenter.h"
#include "setup/gtk/SetupWindow.h"
#include "support/Environment.h"

namespace {

using namespace kestrane;
using namespace kestrane::setup;

// The running executable's bundle when /proc tells where it is, else the
// folder found from the first argument.
std::string bundleResources(const std::vector<std::string>& arguments) {
    std::string fromProc = KestraneSetupEngine::resourcesDirectoryBeside("/proc/self/exe");
    struct stat st {};
    if (!fromProc.empty() && ::stat(fromProc.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fromProc;
    return arguments.empty() ? std::string() : KestraneSetupEngine::resourcesDirectoryBeside(arguments.front());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    PosixSetupProcessRunner processes;
    SetupPlatform platform;
    platform.homeDirectory = KestraneSetupEngine::homeDirectoryFrom(ProcessEnvironment::instance());
    platform.resourcesDirectory = bundleResources(arguments);
    platform.environment = currentEnvironment();
    platform.processes = &processes;
    platform.openURL = [&processes](const std::string& address) { processes.launchDetached("xdg-open", {address}); };
    // Linux has no per-app Accessibility grant to hold: no question to ask.
    const KestraneSetupEngine engine(std::move(platform));

    return runSetupEntry(arguments, engine, std::cout, std::cerr, [&] {
        SetupPresenter presenter(engine);
        return runSetupWindow(presenter, &argc, &argv, std::cerr);
    });
}
