#pragma once
// The desktop command line: `kestrane status`, `kestrane snapshot --app Notes`,
// `kestrane approve <ticketId>`, ... One runner runs one command: it reads the
// global options, builds the desktop service around the driver it was given,
// parses the command, runs it and prints the outcome.
//
// Output: every JSON document (success envelope, error object, approval-needed
// object) and the usage text go to the standard-output writer; one-line
// diagnostics beginning "[INFO] ", "[WARN] " or "[ERROR] " go to the
// standard-error writer. The texts handed to a writer carry no line feed of
// their own; the default writers add exactly one. Every diagnostic passes
// through sanitizeTerminalOutput; JSON never does.
//
// Threads: execute runs on the calling thread and blocks on every service,
// driver and store call. A runner is not shared between threads.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CLICommand.h"
#include "cli/CLIVerbTable.h"
#include "cli/CommandLine.h"
#include "core/ApprovalTicket.h"
#include "core/DesktopServiceProtocol.h"
#include "core/PlatformAccessibilityDriver.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"
#include "support/Time.h"

namespace kestrane {

// Where the runner's defaults come from. Production leaves every field unset
// (the process environment, the system clock, the real uid); tests pass their
// own so that the stores live in the test's directories. The pointed-to
// objects must outlive the runner.
struct CLIRunnerHost {
    // Read for ORVANTO_ALLOW_KEYBOARD and NO_COLOR, and handed to the stores
    // for TMPDIR (the runtime directory).
    const Environment* environment = nullptr;
    // The clock of the stores the runner builds.
    const Clock* clock = nullptr;
    // The owner the stores and the audit log require of their files.
    std::optional<uid_t> uid;
};

class CLIRunner {
  public:
    // Receives one text without a trailing line feed.
    using Writer = std::function<void(const std::string&)>;

    // `driver`: the platform driver the desktop service is built around (may be
    // null: with --mock the runner then uses a stand-by driver named "mock",
    // without it the command fails). `service`: a ready service; when given,
    // the runner builds nothing and dispatches to it. Absent writers default to
    // standardOutputWriter() and standardErrorWriter().
    explicit CLIRunner(std::shared_ptr<PlatformAccessibilityDriver> driver = nullptr,
                       std::shared_ptr<DesktopServiceProtocol> service = nullptr, Writer stdoutWriter = {},
                       Writer stderrWriter = {}, CLIRunnerHost host = {});

    // Runs one command of the parsed command line. Returns the process exit code: 0 to 5, or the own exit
    // code of a commander or remote error (69, 77, 78, ...). Never throws.
    [[nodiscard]] int32_t execute(const CommandLine& commandLine);

    // The output forms. Each prints one document through the standard-output
    // writer; a document that cannot be serialized prints nothing.
    // {"command", "data", "ok": true}.
    void printJSONEnvelope(std::string_view command, const Json& data);
    // {"ok": false, "code", "error_code", "message", "error", "exit_code",
    // "exitCode"}; "code" says "NOT_FOUND" for "APP_NOT_FOUND". `exitCode` is
    // written as given, whatever its value.
    void printJSONError(std::string_view code, std::string_view message, int32_t exitCode);
    // The fifteen-member approval-needed object of a pending ticket.
    void printApprovalRequired(const ApprovalTicket& ticket);
    void printHelp();

    // The usage text, without the final line feed. `moreCommands` are listed
    // after the desktop verbs and before mcp.
    [[nodiscard]] static std::string usageText(std::span<const CLIHelpEntry> moreCommands = {});
    // The `data` of `kestrane version`: seven identity pairs.
    [[nodiscard]] static Json versionData();

    // ----- Parsing (pure functions of their input) -----

    // `arguments`: the command word followed by its arguments. Throws CLIError.
    [[nodiscard]] static CLICommand parseCommand(std::vector<std::string> arguments,
                                                 const std::string& defaultSession);
    // Removes ANSI escape sequences when NO_COLOR has a non-empty value;
    // otherwise returns the text unchanged.
    [[nodiscard]] static std::string sanitizeTerminalOutput(const std::string& text,
                                                            const Environment& environment);
    // The absolute path of the running executable, links resolved.
    [[nodiscard]] static std::string currentBinaryPath();

    // Writers over the process's standard streams: the text, one line feed,
    // flushed.
    [[nodiscard]] static Writer standardOutputWriter();
    [[nodiscard]] static Writer standardErrorWriter();
    // A writer that appends the text and one line feed to `stream` (which must
    // outlive the writer).
    [[nodiscard]] static Writer streamWriter(std::ostream& stream);

    // Read and replace after construction.
    Writer stdoutWriter;
    Writer stderrWriter;
    std::shared_ptr<PlatformAccessibilityDriver> driverOverride;
    std::shared_ptr<DesktopServiceProtocol> serviceOverride;
    // The help lines of the commands that reach their handlers before the
    // runner (the program's operator commands); printHelp lists them. The
    // entries must outlive the runner.
    std::span<const CLIHelpEntry> moreCommands;

    // ----- For the verbs' run functions (cli/CLIVerbTable.h) -----

    [[nodiscard]] const Environment& environment() const;
    [[nodiscard]] const CLIRunnerHost& host() const { return host_; }
    // One diagnostic line through the standard-error writer, sanitized.
    void diagnostic(const std::string& line);

  private:
    void printDocument(const Json& document);

    // Runs one parsed command against the service (CLIDispatch.cpp).
    [[nodiscard]] int32_t dispatchCommand(const CLICommand& command, DesktopServiceProtocol& service,
                                          const std::string& session);
    // The error report of a failed command: one diagnostic, one error object,
    // the exit code. `error` is the exception in flight.
    [[nodiscard]] int32_t reportError(std::exception_ptr error);

    CLIRunnerHost host_;
};

}  // namespace kestrane
