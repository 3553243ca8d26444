// The desktop commands: one parsed command run by its verb's record
// (cli/CLIVerbTable.h), and the error report that every failing command ends in.

#include "cli/CLIRunner.h"
#include "cli/CLIVerbTable.h"
#include "core/Error.h"
#include "support/LazyLibrary.h"

namespace kestrane {

namespace {

// The families a failed desktop command reports as themselves: the service
// family and the lower layers' errors (as the service errors they convert
// to), and the commander and remote families with their own exit codes (69,
// 77, 78, ...; the error object states the status the process exits with).
// Grant, memory, audit, broker and kill-switch errors are internal errors here.
constexpr BoundaryRow kCommandLineRows[] = {
    {ErrorFamily::service},        {ErrorFamily::driver},    {ErrorFamily::approval},
    {ErrorFamily::referenceStore}, {ErrorFamily::commander}, {ErrorFamily::remote},
};

}  // namespace

int32_t CLIRunner::reportError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (findBoundaryRow(kCommandLineRows, e.family()) != nullptr) {
            const std::string code(e.codeText());
            diagnostic("[ERROR] " + std::string(familyName(e.family())) + " " + code);
            printJSONError(code, e.messageText(), e.exitCode());
            return e.exitCode();
        }
        diagnostic("[ERROR] Execution error INTERNAL_ERROR");
        // A text with its own step (a damaged audit log) gets no second one.
        printJSONError("INTERNAL_ERROR", std::string(e.what()) + (e.hasOwnStep() ? "" : " Next: retry the command."),
                       toInt(CLIExitCode::internalError));
    } catch (const LibraryUnavailableError& e) {
        // Its text already names the library and the package to install.
        diagnostic("[ERROR] Execution error " + std::string(kLibraryUnavailableCode));
        printJSONError(kLibraryUnavailableCode, e.what(), toInt(CLIExitCode::internalError));
    } catch (const std::exception& e) {
        diagnostic("[ERROR] Execution error INTERNAL_ERROR");
        printJSONError("INTERNAL_ERROR", std::string(e.what()) + " Next: retry the command.",
                       toInt(CLIExitCode::internalError));
    } catch (...) {
        diagnostic("[ERROR] Execution error INTERNAL_ERROR");
        printJSONError("INTERNAL_ERROR", "Unknown error. Next: retry the command.",
                       toInt(CLIExitCode::internalError));
    }
    return toInt(CLIExitCode::internalError);
}

int32_t CLIRunner::dispatchCommand(const CLICommand& command, DesktopServiceProtocol& service,
                                   const std::string& session) {
    const CLIVerb* verb = CLIVerbTable::ofCommand(command);
    // mcp, help and version are answered before dispatching.
    if (verb == nullptr) return toInt(CLIExitCode::success);
    try {
        return verb->run(
            CLIVerbRun{.verb = *verb, .runner = *this, .command = command, .service = service, .session = session});
    } catch (...) {
        return reportError(std::current_exception());
    }
}

}  // namespace kestrane
