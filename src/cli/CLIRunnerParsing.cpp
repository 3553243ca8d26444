// Parsing of the desktop command line: the command word and its options into a
// CLICommand, the two argument extractors, the terminal sanitizer and the
// path of the running executable.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/CLIRunner.h"
#include "core/KestraneIdentity.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

CLIError CLIError::missingRequiredArgument(std::string name) {
    std::string description = "Missing required argument: " + name;
    return CLIError(Kind::missingRequiredArgument, std::move(name), std::move(description));
}

CLIError CLIError::unknownCommand(std::string word) {
    std::string description = "Unknown command: '" + word + "'. Run with --help for usage.";
    return CLIError(Kind::unknownCommand, std::move(word), std::move(description));
}

std::optional<std::string> CLIRunner::extractOption(std::vector<std::string>& arguments,
                                                    std::string_view name,
                                                    std::optional<std::string_view> shortName) {
    const auto isPrefixed = [](const std::string& argument, std::string_view option) {
        return argument.size() > option.size() && argument.compare(0, option.size(), option) == 0 &&
               argument[option.size()] == '=';
    };
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == name || (shortName && argument == *shortName)) {
            // A bare option in last position has no value; nothing is consumed.
            if (i + 1 >= arguments.size()) return std::nullopt;
            std::string value = arguments[i + 1];
            arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                            arguments.begin() + static_cast<std::ptrdiff_t>(i + 2));
            return value;
        }
        for (const std::optional<std::string_view> option :
             {std::optional<std::string_view>(name), shortName}) {
            if (option && isPrefixed(argument, *option)) {
                std::string value = argument.substr(option->size() + 1);
                arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i));
                return value;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> CLIRunner::extractPositional(std::vector<std::string>& arguments) {
    const auto it = std::find_if(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return !Text::startsWith(argument, "-");
    });
    if (it == arguments.end()) return std::nullopt;
    std::string value = *it;
    arguments.erase(it);
    return value;
}

namespace {

// Removes the first argument equal to any of `names`; true when one was found.
bool extractSwitch(std::vector<std::string>& arguments, std::initializer_list<std::string_view> names) {
    const auto it = std::find_if(arguments.begin(), arguments.end(), [&](const std::string& argument) {
        return std::find(names.begin(), names.end(), argument) != names.end();
    });
    if (it == arguments.end()) return false;
    arguments.erase(it);
    return true;
}

std::optional<int64_t> readInteger(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parseInt64(*text);
}

// The remaining arguments that do not begin with "-", joined with one blank.
std::optional<std::string> joinRemainingWords(const std::vector<std::string>& arguments) {
    std::optional<std::string> joined;
    for (const std::string& argument : arguments) {
        if (Text::startsWith(argument, "-")) continue;
        if (joined) {
            *joined += ' ';
            *joined += argument;
        } else {
            joined = argument;
        }
    }
    return joined;
}

const char* const kMissingApp = "--app <Name|PID|bundleId>";
const char* const kMissingBoundApp =
    "--app <Name|PID|bundleId> (keyboard targeting requires explicit app bound)";

template <class T>
T require(std::optional<T> value, std::string_view missingName) {
    if (!value) throw CLIError::missingRequiredArgument(std::string(missingName));
    return std::move(*value);
}

}  // namespace

CLICommand CLIRunner::parseCommand(std::vector<std::string> arguments, const std::string& defaultSession) {
    if (arguments.empty() || std::any_of(arguments.begin(), arguments.end(),
                                         [](const std::string& a) { return a == "--help" || a == "-h"; }))
        return CLICommand{CLICommand::Help{}};

    const std::string word = arguments.front();
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());

    const auto value = [&rest](std::string_view name, std::optional<std::string_view> shortName = {}) {
        return extractOption(rest, name, shortName);
    };
    const auto positional = [&rest] { return extractPositional(rest); };
    // --session/-s, else --session-id where the command lists it, else the default.
    const auto session = [&](bool withSessionId) {
        if (auto s = value("--session", "-s")) return *s;
        if (withSessionId) {
            if (auto s = value("--session-id")) return *s;
        }
        return defaultSession;
    };
    const auto app = [&] {
        auto a = value("--app", "-a");
        if (!a) a = positional();
        return require(std::move(a), kMissingApp);
    };

    if (word == "status") return {CLICommand::Status{}};
    if (word == "doctor") return {CLICommand::Doctor{}};
    if (word == "permissions") return {CLICommand::Permissions{.prompt = extractSwitch(rest, {"--prompt"})}};
    if (word == "list-apps") return {CLICommand::ListApps{}};
    if (word == "list-windows") return {CLICommand::ListWindows{}};
    if (word == "snapshot") {
        CLICommand::Snapshot c;
        c.app = app();
        c.maxDepth = readInteger(value("--depth", "-d"));
        if (!c.maxDepth) c.maxDepth = readInteger(value("--max-depth"));
        c.skeleton = extractSwitch(rest, {"--skeleton", "-s"}) || extractSwitch(rest, {"--interactive-only"});
        c.windowId = value("--window", "-w");
        c.session = session(true);
        return {std::move(c)};
    }
    if (word == "click") {
        CLICommand::Click c;
        auto ref = value("--ref", "-r");
        if (!ref) ref = positional();
        c.refId = require(std::move(ref), "<refId>");
        c.headed = extractSwitch(rest, {"--headed"});
        c.approvalTicket = value("--approval-ticket", "-t");
        c.session = session(true);
        return {std::move(c)};
    }
    if (word == "type") {
        CLICommand::Type c;
        auto ref = value("--ref", "-r");
        auto text = value("--text");
        c.clear = extractSwitch(rest, {"--clear"});
        c.approvalTicket = value("--approval-ticket", "-t");
        c.session = session(true);
        if (!ref) ref = positional();
        c.refId = require(std::move(ref), "<refId>");
        if (!text) text = joinRemainingWords(rest);
        c.text = require(std::move(text), "<text>");
        return {std::move(c)};
    }
    if (word == "set-value") {
        CLICommand::SetValue c;
        auto ref = value("--ref", "-r");
        auto text = value("--value", "-v");
        c.approvalTicket = value("--approval-ticket", "-t");
        c.session = session(true);
        if (!ref) ref = positional();
        c.refId = require(std::move(ref), "<refId>");
        if (!text) text = joinRemainingWords(rest);
        c.value = require(std::move(text), "<value>");
        return {std::move(c)};
    }
    if (word == "press") {
        CLICommand::Press c;
        c.combo = require(positional(), "<combo>");
        c.app = require(value("--app", "-a"), kMissingBoundApp);
        c.windowId = value("--window", "-w");
        c.approvalTicket = value("--approval-ticket", "-t");
        return {std::move(c)};
    }
    if (word == "focus") {
        auto ref = value("--ref", "-r");
        if (!ref) ref = positional();
        CLICommand::Focus c;
        c.refId = require(std::move(ref), "<refId>");
        c.approvalTicket = value("--approval-ticket", "-t");
        c.session = session(true);
        return {std::move(c)};
    }
    if (word == "approve") {
        CLICommand::Approve c;
        c.ticketId = require(positional(), "<ticketId>");
        c.approvedBy = value("--by", "-b");
        return {std::move(c)};
    }
    if (word == "reject") {
        CLICommand::Reject c;
        c.ticketId = require(positional(), "<ticketId>");
        c.reason = value("--reason", "-r");
        c.rejectedBy = value("--by", "-b");
        return {std::move(c)};
    }
    if (word == "ticket") return {CLICommand::Ticket{.ticketId = require(positional(), "<ticketId>")}};
    if (word == "diff") {
        CLICommand::Diff c;
        c.app = app();
        c.session = session(false);
        return {std::move(c)};
    }
    if (word == "find") {
        CLICommand::Find c;
        c.app = app();
        c.role = value("--role", "-r");
        c.text = value("--text", "-t");
        c.value = value("--value", "-v");
        c.identifier = value("--id", "-i");
        c.limit = readInteger(value("--limit", "-l"));
        c.session = session(false);
        return {std::move(c)};
    }
    if (word == "verify") {
        CLICommand::Verify c;
        auto ref = value("--ref", "-r");
        if (!ref) ref = positional();
        c.refId = require(std::move(ref), "<refId>");
        c.expectedRole = value("--expected-role");
        c.expectedValue = value("--expected-value");
        c.expectedDesc = value("--expected-desc");
        c.session = session(false);
        return {std::move(c)};
    }
    if (word == "takeover") {
        CLICommand::Takeover c;
        c.session = session(false);
        c.operatorId = value("--by", "-b");
        c.reason = value("--reason", "-r");
        return {std::move(c)};
    }
    if (word == "release-takeover") {
        CLICommand::ReleaseTakeover c;
        c.session = session(false);
        c.checkpoint = value("--checkpoint", "-c");
        return {std::move(c)};
    }
    if (word == "session-status") return {CLICommand::SessionStatus{.session = session(false)}};
    if (word == "audit-verify") return {CLICommand::AuditVerify{}};
    if (word == "cleanup") return {CLICommand::Cleanup{}};
    if (word == "mcp") return {CLICommand::Mcp{}};
    if (word == "help" || word == "--help" || word == "-h") return {CLICommand::Help{}};
    if (word == "version" || word == "--version" || word == "-v") return {CLICommand::Version{}};
    throw CLIError::unknownCommand(word);
}

std::string CLIRunner::sanitizeTerminalOutput(const std::string& text, const Environment& environment) {
    if (!KestraneIdentity::isNoColorEnabled(environment) || text.find("\x1B[") == std::string::npos)
        return text;
    // Removes every ESC "[" [0-9;]* [A-Za-z]; an introducer that does not end
    // in a letter is kept as it is.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < text.size() &&
                ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
                i = j + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

std::string CLIRunner::currentBinaryPath() {
    // The kernel's link to the running executable; grow the buffer until the
    // whole path fits.
    std::vector<char> buffer(1024, '\0');
    std::string path;
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) break;
        if (static_cast<size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(n));
            break;
        }
        buffer.assign(buffer.size() * 2, '\0');
    }
    if (path.empty()) return path;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : path;
}

}  // namespace kestrane
