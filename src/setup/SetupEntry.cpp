#include "setup/SetupEntry.h"

#include <algorithm>
#include <exception>

#include "support/Json.h"

namespace kestrane::setup {

namespace {

constexpr std::string_view kDefaultCommandPath = "/usr/local/bin/orvanto-kestrane";

int runSelfTest(const KestraneSetupEngine& engine, std::ostream& out) {
    const Json report = engine.selfTestReport();
    out << writeJson(report, JsonStyle::compact) << '\n' << std::flush;
    return report["ok"].get<bool>() ? 0 : 1;
}

int runConfigureTest(const std::vector<std::string>& arguments, size_t homeIndex, const KestraneSetupEngine& engine,
                     std::ostream& out, std::ostream& err) {
    const std::string home = arguments[homeIndex];
    // An empty or relative home would put the clients' files under whatever
    // folder the app happens to run in.
    if (home.empty() || home.front() != '/') {
        err << "Error: --test-configure-home needs an absolute folder, not '" << home << "'.\n" << std::flush;
        return 1;
    }
    std::string commandPath(kDefaultCommandPath);
    const auto option = std::find(arguments.begin() + 1, arguments.end(), "--command-path");
    if (option != arguments.end() && option + 1 != arguments.end()) commandPath = *(option + 1);
    const bool detectedOnly = std::find(arguments.begin() + 1, arguments.end(), "--detected-only") != arguments.end();

    size_t configured = 0;
    for (const AIClient client : kAllAIClients) {
        if (detectedOnly && !isDetected(client, home, false)) continue;
        try {
            engine.configureClient(client, home, commandPath);
        } catch (const std::exception& error) {
            err << "Error: " << error.what() << '\n' << std::flush;
            return 1;
        }
        if (!KestraneSetupEngine::isClientConfigured(client, home)) {
            err << "Client check failed for " << rawValue(client) << '\n' << std::flush;
            return 1;
        }
        ++configured;
    }
    // The key order is part of the line scripts compare against.
    out << "{\"ok\":true,\"configured\":" << configured << "}\n" << std::flush;
    return 0;
}

}  // namespace

int runSetupEntry(const std::vector<std::string>& arguments, const KestraneSetupEngine& engine, std::ostream& out,
                  std::ostream& err, const std::function<int()>& startWindow) {
    if (arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), "--self-test") != arguments.end()) {
        return runSelfTest(engine, out);
    }
    if (arguments.size() > 1) {
        const auto option = std::find(arguments.begin() + 1, arguments.end(), "--test-configure-home");
        if (option != arguments.end() && option + 1 != arguments.end()) {
            return runConfigureTest(arguments, static_cast<size_t>(option + 1 - arguments.begin()), engine, out, err);
        }
    }
    return startWindow();
}

}  // namespace kestrane::setup
