#pragma once
// The setup app's own failures: domain "com.orvanto.kestrane", a code and a
// description that reaches the window's footer (and the headless mode's
// standard error) unchanged. File-system failures travel as SystemError
// (support/Files.h); what() is the description for both.

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::setup {

class SetupError : public std::runtime_error {
public:
    enum Code : int {
        bundledBinaryMissing = 1,  // the program in the bundle is not an executable file
        invalidFile = 2,           // a client file that is not valid JSON or TOML
        unreadableFile = 3,        // a client file that exists but cannot be read
        versionUnanswered = 4,     // the installed program did not answer `version`
        invalidWorkspace = 5,      // no workspace folder, or not an absolute path
        changingFile = 6,          // a client file that changed each time it was merged
    };
    static constexpr std::string_view domain = "com.orvanto.kestrane";

    SetupError(Code code, std::string description) : std::runtime_error(std::move(description)), code_(code) {}
    [[nodiscard]] Code code() const { return code_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Code code_;
};

}  // namespace kestrane::setup
