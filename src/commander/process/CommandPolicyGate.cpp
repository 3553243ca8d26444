#include "commander/process/CommandPolicyGate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <set>

#include "core/CommanderError.h"
#include "core/KestraneIdentity.h"
#include "core/ServiceError.h"
#include "support/Text.h"

namespace kestrane {

namespace {

constexpr int kMaxEnvDepth = 3;

const std::set<std::string, std::less<>>& blockedBasenames() {
    static const std::set<std::string, std::less<>> names = {
        // privilege
        "sudo", "su", "doas", "pkexec", "sudoedit", "runuser", "setpriv",
        // credential stores
        "security", "secret-tool",
        // persistence
        "launchctl", "crontab", "at", "systemctl", "loginctl",
        // system integrity and directory services
        "csrutil", "spctl", "dscl",
        // input and desktop automation
        "osascript", "xdotool", "ydotool", "dbus-send", "gdbus",
        // screen capture
        "screencapture", "import", "scrot", "grim", "gnome-screenshot",
        // disk destruction
        "wipefs", "blkdiscard", "mke2fs",
        // the program itself
        std::string(KestraneIdentity::command), std::string(KestraneIdentity::packageId),
    };
    return names;
}

const std::set<std::string, std::less<>>& interpreterBasenames() {
    static const std::set<std::string, std::less<>> names = {
        "sh", "bash", "zsh", "dash", "ksh", "csh", "tcsh", "fish",
        "python", "python3", "node", "ruby", "perl", "php", "lua", "swift",
    };
    return names;
}

bool hasInterpreterPrefix(std::string_view basename) {
    for (std::string_view prefix : {"python", "ruby", "perl", "node"}) {
        if (Text::startsWith(basename, prefix)) return true;
    }
    return false;
}

bool isInterpreterName(std::string_view basename) {
    return interpreterBasenames().contains(basename) || hasInterpreterPrefix(basename);
}

bool containsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::optional<std::string> canonicalizeVerifiedBinary(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::access(resolved, X_OK) != 0) return std::nullopt;
    return std::string(resolved);
}

std::string resolveCanonicalExecutable(std::string_view executable) {
    const std::string text(executable);
    if (text.find('/') != std::string::npos) {
        if (std::optional<std::string> resolved = canonicalizeVerifiedBinary(text)) return *resolved;
        throw ServiceError::invalidParameter("executable", "Path '" + text + "' is not an executable regular file.");
    }
    for (const std::string& directory : CommandPolicyGate::safeLookupDirs()) {
        if (std::optional<std::string> resolved = canonicalizeVerifiedBinary(directory + "/" + text)) return *resolved;
    }
    throw ServiceError::invalidParameter("executable",
                                         "Executable '" + text + "' was not found in safe system directories.");
}

}  // namespace

const std::vector<std::string>& CommandPolicyGate::safeLookupDirs() {
    static const std::vector<std::string> dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                  "/bin",              "/usr/sbin",      "/sbin"};
    return dirs;
}

CommandPolicyGate::CommandPolicyGate(std::vector<SignedCommandAllowlistRule> allowlistRules)
    : rules_(std::move(allowlistRules)) {}

std::string CommandPolicyGate::extractBasename(std::string_view text) {
    std::string_view last;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t slash = text.find('/', pos);
        const size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > pos) last = text.substr(pos, end - pos);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return Text::toLower(last.empty() ? text : last);
}

std::string CommandPolicyGate::collapseSlashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    return out;
}

void CommandPolicyGate::enforceDenylist(std::string_view basename, const std::vector<std::string>& arguments) {
    if (blockedBasenames().contains(basename) || basename == "mkfs" || Text::startsWith(basename, "mkfs.")) {
        throw CommanderError::procCommandDenylist();
    }
    if (basename == "diskutil") {
        for (const std::string& argument : arguments) {
            const std::string lower = Text::toLower(argument);
            if (Text::startsWith(lower, "erase") || Text::startsWith(lower, "partition") ||
                Text::startsWith(lower, "apfs")) {
                throw CommanderError::procCommandDenylist();
            }
        }
    }
    if (basename == "dd") {
        for (const std::string& argument : arguments) {
            const std::string lower = Text::toLower(argument);
            if (!Text::startsWith(lower, "of=")) continue;
            const std::string target = collapseSlashes(std::string_view(lower).substr(3));
            if (target == "/dev" || Text::startsWith(target, "/dev/") || Text::startsWith(target, "/private/dev/")) {
                throw CommanderError::procCommandDenylist();
            }
        }
    }
}

ValidatedCommandSpec CommandPolicyGate::validate(std::string_view executable,
                                                 const std::vector<std::string>& arguments) const {
    return validateInternal(executable, arguments, 0);
}

ValidatedCommandSpec CommandPolicyGate::validateInternal(std::string_view executable,
                                                         const std::vector<std::string>& arguments,
                                                         int depth) const {
    if (executable.empty() || containsNul(executable)) {
        throw ServiceError::invalidParameter("executable", "Executable must be non-empty and free of NUL bytes.");
    }
    for (const std::string& argument : arguments) {
        if (containsNul(argument)) {
            throw ServiceError::invalidParameter("arguments", "Arguments must not contain NUL bytes.");
        }
    }
    if (executable == "." || executable == ".." || executable.back() == '/') {
        throw ServiceError::invalidParameter("executable", "Executable must designate a regular file.");
    }
    const std::string rawBasename = extractBasename(executable);
    enforceDenylist(rawBasename, arguments);
    const std::string realPath = resolveCanonicalExecutable(executable);
    const std::string basename = extractBasename(realPath);
    enforceDenylist(basename, arguments);

    ValidatedCommandSpec spec;
    spec.executableRealPath = realPath;
    spec.basename = basename;
    spec.argv.push_back(realPath);
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());

    if (basename == "env" || rawBasename == "env") {
        const std::optional<ValidatedCommandSpec> inner = validateEnvWrappedTarget(arguments, depth);
        if (inner && inner->isInterpreter) {
            spec.isInterpreter = true;
            spec.requiresTicket = true;
            return spec;
        }
    }
    if (isInterpreterName(basename) || isInterpreterName(rawBasename)) {
        spec.isInterpreter = true;
        spec.requiresTicket = true;
        return spec;
    }
    spec.isInterpreter = false;
    spec.requiresTicket = !matchesAllowlist(realPath, arguments);
    return spec;
}

std::optional<ValidatedCommandSpec> CommandPolicyGate::validateEnvWrappedTarget(
    const std::vector<std::string>& arguments, int depth) const {
    if (depth > kMaxEnvDepth) throw CommanderError::procCommandDenylist("Excessive nested env invocation.");
    std::optional<size_t> target;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            if (i + 1 < arguments.size()) target = i + 1;
            break;
        }
        if (argument == "-" || argument == "-i") continue;
        if (!Text::startsWith(argument, "-")) {
            target = i;
            break;
        }
        throw CommanderError::procCommandDenylist("Disallowed env option '" + argument + "'.");
    }
    if (!target) return std::nullopt;
    const std::string& executable = arguments[*target];
    if (executable.find('=') != std::string::npos) {
        throw CommanderError::procCommandDenylist("Env variable assignment is forbidden.");
    }
    const std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(*target) + 1, arguments.end());
    return validateInternal(executable, rest, depth + 1);
}

bool CommandPolicyGate::matchesAllowlist(const std::string& executableRealPath,
                                         const std::vector<std::string>& arguments) const {
    for (const SignedCommandAllowlistRule& rule : rules_) {
        if (rule.executableRealPath != executableRealPath) continue;
        for (const std::vector<std::string>& prefix : rule.allowedArgPrefixes) {
            if (prefix.size() > arguments.size()) continue;
            if (std::equal(prefix.begin(), prefix.end(), arguments.begin())) return true;
        }
    }
    return false;
}

}  // namespace kestrane
