// The runner's frame: global options, the service stack, the output forms and
// the usage text. The commands themselves are run by CLIDispatch.cpp.

#include "cli/CLIRunner.h"

#include <unistd.h>

#include <cctype>
#include <iostream>
#include <vector>

#include "cli/CLIVerbTable.h"
#include "core/CommandEnvelope.h"
#include "core/Error.h"
#include "core/KestraneIdentity.h"
#include "core/TicketTarget.h"
#include "core/UnverifiedAccessibilityDriver.h"
#include "desktop/DesktopStack.h"
#include "mcp/ToolTable.h"
#include "support/Text.h"

namespace kestrane {

CLIRunner::CLIRunner(std::shared_ptr<PlatformAccessibilityDriver> driver,
                     std::shared_ptr<DesktopServiceProtocol> service, Writer stdoutWriter,
                     Writer stderrWriter, CLIRunnerHost host)
    : stdoutWriter(stdoutWriter ? std::move(stdoutWriter) : standardOutputWriter()),
      stderrWriter(stderrWriter ? std::move(stderrWriter) : standardErrorWriter()),
      driverOverride(std::move(driver)),
      serviceOverride(std::move(service)),
      host_(host) {}

CLIRunner::Writer CLIRunner::streamWriter(std::ostream& stream) {
    return [&stream](const std::string& text) {
        stream << text << '\n';
        stream.flush();
    };
}

CLIRunner::Writer CLIRunner::standardOutputWriter() {
    return streamWriter(std::cout);
}
CLIRunner::Writer CLIRunner::standardErrorWriter() {
    return streamWriter(std::cerr);
}

const Environment& CLIRunner::environment() const {
    return host_.environment ? *host_.environment : ProcessEnvironment::instance();
}

void CLIRunner::diagnostic(const std::string& line) {
    stderrWriter(sanitizeTerminalOutput(line, environment()));
}

void CLIRunner::printDocument(const Json& document) {
    std::string text;
    try {
        text = writeJson(document, JsonStyle::pretty);
    } catch (const JsonWriteError&) {
        return;  // a document that cannot be serialized prints nothing
    }
    stdoutWriter(text);
}

void CLIRunner::printJSONEnvelope(std::string_view command, const Json& data) {
    printDocument(toJson(CommandEnvelope<Json>{
        .ok = true, .command = std::string(command), .data = data, .error = std::nullopt}));
}

void CLIRunner::printJSONError(std::string_view code, std::string_view message, int32_t exitCode) {
    printDocument(Json{{"ok", false},
                       {"code", code == "APP_NOT_FOUND" ? std::string_view("NOT_FOUND") : code},
                       {"error_code", code},
                       {"message", message},
                       {"error", message},
                       {"exit_code", exitCode},
                       {"exitCode", exitCode}});
}

void CLIRunner::printApprovalRequired(const ApprovalTicket& ticket) {
    Json document = Json{{"ok", false},
                       {"status", "approval_required"},
                       {"ticketId", ticket.ticketId},
                       {"ticket_id", ticket.ticketId},
                       {"action", ticket.action},
                       {"targetDigest", ticket.targetDigest},
                       {"target_digest", ticket.targetDigest},
                       {"argumentsDigest", ticket.argumentsDigest},
                       {"arguments_digest", ticket.argumentsDigest},
                       {"refId", ticket.refId},
                       {"ref_id", ticket.refId},
                       {"role", ticket.locator.role},
                       {"expiresAt", ticket.expiresAt},
                       {"expires_at", ticket.expiresAt},
                       {"instructions", KestraneIdentity::approveInstruction(ticket.ticketId)}};
    if (std::optional<std::string> target = TicketTarget::of(ticket)) document["target"] = std::move(*target);
    printDocument(document);
}

void CLIRunner::printHelp() {
    stdoutWriter(usageText(moreCommands));
}

Json CLIRunner::versionData() {
    using namespace KestraneIdentity;
    return Json{{"app_id", appId},      {"command", command}, {"handshake", handshake}, {"name", displayName},
                {"package", packageId}, {"page", page},       {"version", version}};
}

std::string CLIRunner::usageText(std::span<const CLIHelpEntry> moreCommands) {
    using namespace KestraneIdentity;
    const std::string hs(handshake);
    const std::string cmd(command);
    std::string t;
    t += hs + "\n";
    t += std::string(displayName) + " — free local Linux desktop accessibility tool and MCP server\n";
    t += "\n";
    t += "Package: " + std::string(packageId) + "\n";
    t += "Command: " + cmd + "\n";
    t += "App id: " + std::string(appId) + "\n";
    t += "Page: " + std::string(page) + "\n";
    t += "\n";
    t += "mcp starts with no account and no broker file. Typing needs --interaction-mode handover or "
         "isolated.\n";
    std::vector<std::string> ticketed;
    for (const CLIVerb& verb : CLIVerbTable::all()) {
        const ToolRecord* tool = verb.tool.empty() ? nullptr : ToolTable::find(verb.tool);
        if (tool && tool->approvalKind) ticketed.emplace_back(verb.word);
    }
    std::string actions = ToolTable::inlineList(ticketed, "and");
    if (!actions.empty())
        actions[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(actions[0])));
    t += actions + " still require a human approval ticket.\n";
    t += "This process cannot approve its own tickets. Destructive shortcuts stay blocked.\n";
    t += "ORVANTO_MCP_BROKER_CONTEXT is optional. If it is set and the file is invalid, startup fails.\n";
    t += "Tickets and element locators stay valid for 15 minutes.\n";
    t += "\n";
    t += "USAGE:\n";
    t += "  " + cmd + " <command> [options]\n";
    t += "\n";
    t += "COMMANDS:\n";
    for (const CLIVerb& verb : CLIVerbTable::all()) t += CLIVerbTable::helpLine(verb.usage, verb.summary);
    for (const CLIHelpEntry& entry : moreCommands) t += CLIVerbTable::helpLine(entry.usage, entry.summary);
    t += "  mcp                                       Launch the MCP server. Typing needs --interaction-mode "
         "handover or isolated. Handshake: " +
         hs + "\n";
    t += "\n";
    t += "GLOBAL OPTIONS:\n";
    t += "  --mock                                    Run against the in-memory mock driver\n";
    t += "  --mcp                                     Launch the MCP server. Typing needs --interaction-mode "
         "handover or isolated\n";
    t += "  --profile <accessibility|commander>       Capability profile (default: accessibility)\n";
    t += "  --allow-root <dir>                        Allowed directory jail (required for --profile "
         "commander)\n";
    t += "  --enable-keyboard, --allow-physical-keyboard, -k\n";
    t +=
        "                                            Turn typing on. For mcp this selects --interaction-mode "
        "isolated\n";
    t += "  --session <id>, -s <id>                   Session namespace (default: \"default\")\n";
    t += "  --format json                             Structured output format (default: json)\n";
    t += "  --help, -h                                Print this help message\n";
    t += "  --version, -v                             Print version and handshake (" + hs + ")\n";
    t += "\n";
    t += "DOCUMENTED EXIT CODES:\n";
    t += "  0: Success (action confirmed or data retrieved)\n";
    t += "  1: Internal error, execution failure, or replay rejection\n";
    t += "  2: Invalid arguments / usage error / syntax error\n";
    t += "  3: Target element, window, app, or ticket not found\n";
    t += "  4: Permission or safety refusal (Accessibility not granted, an app outside --allow-app, or an unsafe\n"
         "     or insecure storage folder)\n";
    t += "  5: Approval required (action paused pending human approval)";
    return t;
}

namespace {

// The outcome of the global-option scan: the settings, or a failure that
// ends the run at once.
struct GlobalOptions {
    bool mock = false;
    bool mcp = false;
    bool keyboardRequested = false;
    std::optional<DesktopInteractionMode> mode;
    std::vector<std::string> allowApps;
    std::string session = "default";
    std::vector<std::string> positional;
};

struct ScanFailure {
    std::string message;
    bool withDiagnostic = false;
};

std::optional<DesktopInteractionMode> modeFromText(const std::string& lowered) {
    return desktopInteractionModeFromString(lowered);
}

// The options the desktop command line reads before its command word. A
// valued option takes the next argument whatever it is, or the joined form;
// every other argument is left, in order, for the command.
constexpr CommandOption kGlobalOptions[] = {
    {.name = "--mock"},
    {.name = "--enable-keyboard"},
    {.name = "--allow-physical-keyboard"},
    {.name = "-k"},
    {.name = "--confirm-isolated-session"},
    {.name = "--mcp"},
    {.name = "--interaction-mode", .value = OptionValue::always, .joined = true},
    {.name = "--allow-app", .value = OptionValue::always, .joined = true},
    {.name = "--format", .value = OptionValue::always, .joined = true},
    {.name = "-f", .value = OptionValue::always, .joined = true},
    {.name = "--session", .value = OptionValue::always, .joined = true},
    {.name = "-s", .value = OptionValue::always, .joined = true},
};

}  // namespace

int32_t CLIRunner::execute(const CommandLine& commandLine) {
    const auto invalidArguments = [this](const std::string& message) {
        printJSONError("INVALID_ARGUMENTS", message, toInt(CLIExitCode::invalidArguments));
        return toInt(CLIExitCode::invalidArguments);
    };

    if (commandLine.empty()) {
        printHelp();
        return toInt(CLIExitCode::invalidArguments);
    }

    GlobalOptions options;
    options.keyboardRequested = environment().flag("ORVANTO_ALLOW_KEYBOARD");

    // The scan accepts the three interaction modes as they are; unlike the
    // server's start-up settings it asks for no isolation confirmation, since
    // the runner's service acts only on approved tickets.
    const auto setMode = [&options](DesktopInteractionMode mode) {
        options.mode = mode;
        if (mode != DesktopInteractionMode::background) options.keyboardRequested = true;
    };
    for (const CommandWord& word : commandLine.scan(kGlobalOptions)) {
        const std::string_view option = word.option != nullptr ? word.option->name : std::string_view();
        if (option == "--mock") {
            options.mock = true;
        } else if (option == "--enable-keyboard" || option == "--allow-physical-keyboard" || option == "-k") {
            options.keyboardRequested = true;
        } else if (option == "--confirm-isolated-session") {
            // accepted and ignored
        } else if (option == "--interaction-mode") {
            const std::optional<std::string> lowered =
                word.value ? std::optional(Text::toLower(*word.value)) : std::nullopt;
            const std::optional<DesktopInteractionMode> mode =
                lowered ? modeFromText(*lowered) : std::nullopt;
            if (!mode && word.joined)
                return invalidArguments("Unsupported --interaction-mode '" + *lowered + "'");
            if (!mode)
                return invalidArguments(
                    "Unsupported or missing --interaction-mode (expected background, handover, or isolated)");
            setMode(*mode);
        } else if (option == "--allow-app") {
            if (!word.value) return invalidArguments("Missing value for option '--allow-app'");
            options.allowApps.push_back(*word.value);
        } else if (option == "--mcp") {
            options.mcp = true;
        } else if (option == "--format" || option == "-f") {
            // output is always JSON
        } else if (option == "--session" || option == "-s") {
            if (!word.value) {
                diagnostic("[ERROR] Missing value for option '--session'");
                return invalidArguments("Missing value for option '--session'");
            }
            options.session = *word.value;
        } else {
            options.positional.push_back(word.text);
        }
    }

    const auto launchLine = [&] {
        const DesktopInteractionMode shown =
            options.mode.value_or(options.keyboardRequested ? DesktopInteractionMode::isolated
                                                            : DesktopInteractionMode::background);
        diagnostic("[INFO] Launching MCP stdio server mode (interactionMode=" + std::string(toString(shown)) +
                   "). Handshake: " + std::string(KestraneIdentity::handshake));
        return toInt(CLIExitCode::success);
    };
    // The stdio server itself is started by the program entry before the
    // runner is reached; here only its launch line is reported.
    if (options.mcp) return launchLine();
    if (options.positional.empty()) {
        printHelp();
        return toInt(CLIExitCode::invalidArguments);
    }
    if (options.positional.front() == "mcp") return launchLine();

    CLICommand command;
    try {
        command = parseCommand(options.positional, options.session);
    } catch (const CLIError& error) {
        diagnostic("[ERROR] " + error.description());
        return invalidArguments(error.description());
    } catch (const std::exception& error) {
        diagnostic(std::string("[ERROR] Unexpected error during parsing: ") + error.what());
        return invalidArguments(error.what());
    }

    if (command.as<CLICommand::Help>()) {
        printHelp();
        return toInt(CLIExitCode::success);
    }
    if (command.as<CLICommand::Version>()) {
        printJSONEnvelope("version", versionData());
        return toInt(CLIExitCode::success);
    }

    if (serviceOverride) return dispatchCommand(command, *serviceOverride, options.session);

    std::shared_ptr<PlatformAccessibilityDriver> driver = driverOverride;
    if (!driver && options.mock) driver = std::make_shared<UnverifiedAccessibilityDriver>("mock");
    if (!driver) {
        diagnostic("[ERROR] No accessibility driver available on this platform.");
        printJSONError("INTERNAL_ERROR", "No accessibility driver available.",
                       toInt(CLIExitCode::internalError));
        return toInt(CLIExitCode::internalError);
    }
    if (options.mock) diagnostic("[INFO] Running with MockAccessibilityDriver (--mock engaged).");

    std::shared_ptr<DesktopService> service;
    try {
        service = buildDesktopStack(
                      DesktopStackOptions{
                          .driver = driver,
                          .interaction = {.mode = options.mode.value_or(DesktopInteractionMode::isolated),
                                          .allowPhysicalKeyboard = options.keyboardRequested,
                                          .allowedApps = options.allowApps,
                                          .defaultSessionId = options.session,
                                          .ticketTypingBeforeInputChecks = true},
                          .host = {.environment = &environment(), .clock = host_.clock, .uid = host_.uid}})
                      .service;
    } catch (const Error& error) {
        // A refused store (an unsafe or foreign directory) is reported with its own code.
        diagnostic(std::string("[ERROR] Failed to initialize DesktopService: ") + error.what());
        return reportError(std::current_exception());
    } catch (const std::exception& error) {
        diagnostic(std::string("[ERROR] Failed to initialize DesktopService: ") + error.what());
        printJSONError("INTERNAL_ERROR", error.what(), toInt(CLIExitCode::internalError));
        return toInt(CLIExitCode::internalError);
    }
    return dispatchCommand(command, *service, options.session);
}

}  // namespace kestrane
