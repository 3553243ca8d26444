#pragma once
// The setup app's command line: "--self-test" and "--test-configure-home"
// check a built bundle without a window; anything else starts the window.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "setup/KestraneSetupEngine.h"

namespace kestrane::setup {

// The exit status of the program. `arguments` are the process arguments
// (the program's path first). The self-test prints its report as one compact
// line; the configuration test prints {"ok":true,"configured":N} or an error
// line on `err`. `startWindow` runs the windowed app and answers its status.
[[nodiscard]] int runSetupEntry(const std::vector<std::string>& arguments, const KestraneSetupEngine& engine,
                                std::ostream& out, std::ostream& err,
                                const std::function<int()>& startWindow);

}  // namespace kestrane::setup
