#include "commander/process/CommandPolicyGate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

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

// The real path of an executable regular file, with the identity of the
// file that was checked.
struct VerifiedBinary {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<VerifiedBinary> verifyBinary(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    struct stat st {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::access(resolved, X_OK) != 0) return std::nullopt;
    return VerifiedBinary{resolved, st.st_dev, st.st_ino};
}

VerifiedBinary resolveCanonicalExecutable(std::string_view executable) {
    const std::string text(executable);
    if (text.find('/') != std::string::npos) {
        if (std::optional<VerifiedBinary> resolved = verifyBinary(text)) return *resolved;
        throw ServiceError::invalidParameter("executable", "Path '" + text + "' is not an executable regular file.");
    }
    for (const std::string& directory : CommandPolicyGate::safeLookupDirs()) {
        if (std::optional<VerifiedBinary> resolved = verifyBinary(directory + "/" + text)) return *resolved;
    }
    throw ServiceError::invalidParameter("executable",
                                         "Executable '" + text + "' was not found in safe system directories.");
}

// The file a program word names, as the child's PATH would find it: a text
// with "/" resolved, a bare name in the safe directories; nothing when it
// names no executable file.
std::optional<VerifiedBinary> resolveIfPresent(const std::string& word) {
    if (word.find('/') != std::string::npos) return verifyBinary(word);
    for (const std::string& directory : CommandPolicyGate::safeLookupDirs()) {
        if (std::optional<VerifiedBinary> resolved = verifyBinary(directory + "/" + word)) return resolved;
    }
    return std::nullopt;
}

// Device and inode of every blocked tool found in the safe directories, so
// that a hard link under another name is still the blocked tool.
const std::set<std::pair<dev_t, ino_t>>& blockedFileIdentities() {
    static const std::set<std::pair<dev_t, ino_t>> identities = [] {
        std::set<std::pair<dev_t, ino_t>> out;
        for (const std::string& name : blockedBasenames()) {
            for (const std::string& directory : CommandPolicyGate::safeLookupDirs()) {
                struct stat st {};
                if (::stat((directory + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    out.emplace(st.st_dev, st.st_ino);
                }
            }
        }
        return out;
    }();
    return identities;
}

void enforceBlockedIdentity(dev_t device, ino_t inode) {
    if (blockedFileIdentities().contains({device, inode})) throw CommanderError::procCommandDenylist();
}

// How a wrapper names the program it runs: options that take their value as
// the next argument, how many plain arguments come before the program, and
// the options that make it act on a running process instead (no program).
struct WrapperForm {
    std::set<std::string, std::less<>> valueOptions;
    size_t leadingOperands = 0;
    std::set<std::string, std::less<>> processOptions;
};

const std::map<std::string, WrapperForm, std::less<>>& wrapperForms() {
    static const std::map<std::string, WrapperForm, std::less<>> forms = {
        {"env", {{"-u", "--unset", "-C", "--chdir"}, 0, {}}},
        {"nice", {{"-n", "--adjustment"}, 0, {}}},
        {"nohup", {{}, 0, {}}},
        {"timeout", {{"-s", "--signal", "-k", "--kill-after"}, 1, {}}},
        {"stdbuf", {{"-i", "-o", "-e", "--input", "--output", "--error"}, 0, {}}},
        {"setsid", {{}, 0, {}}},
        {"ionice", {{"-c", "--class", "-n", "--classdata"}, 0, {"-p", "--pid", "-P", "--pgid", "-u", "--uid"}}},
        {"taskset", {{}, 1, {"-p", "--pid"}}},
        {"chrt",
         {{"-T", "--sched-runtime", "-P", "--sched-period", "-D", "--sched-deadline"}, 1, {"-p", "--pid"}}},
        {"time", {{"-f", "--format", "-o", "--output"}, 0, {}}},
        {"xargs",
         {{"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "-n", "--max-args", "-P", "--max-procs", "-s",
           "--max-chars", "--process-slot-var"},
          0,
          {}}},
    };
    return forms;
}

const std::set<std::string, std::less<>>& scriptShells() {
    static const std::set<std::string, std::less<>> names = {"sh", "bash", "dash", "zsh"};
    return names;
}

// The words of a shell script split into simple commands at ";", "&", "|",
// "(", ")", "`" and line breaks (so "&&", "||" and "$(" too), with quotes
// and backslashes removed. Expansions stay as written: "$TOOL" is not what it
// will run, which is why this is a guard against mistakes and not a boundary.
std::vector<std::vector<std::string>> simpleCommands(std::string_view script) {
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    bool inWord = false;
    const auto endWord = [&] {
        if (inWord) commands.back().push_back(word);
        word.clear();
        inWord = false;
    };
    for (size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (c == '\\' && i + 1 < script.size()) {
            if (script[i + 1] != '\n') word.push_back(script[i + 1]);
            inWord = true;
            ++i;
        } else if (c == '\'') {
            const size_t close = script.find('\'', i + 1);
            const size_t end = close == std::string_view::npos ? script.size() : close;
            word.append(script.substr(i + 1, end - i - 1));
            inWord = true;
            i = end;
        } else if (c == '"') {
            inWord = true;
            for (++i; i < script.size() && script[i] != '"'; ++i) {
                if (script[i] == '\\' && i + 1 < script.size()) ++i;
                word.push_back(script[i]);
            }
        } else if (c == ' ' || c == '\t') {
            endWord();
        } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n') {
            endWord();
            if (!commands.back().empty()) commands.emplace_back();
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    endWord();
    if (commands.back().empty()) commands.pop_back();
    return commands;
}

bool isAssignment(std::string_view word) {
    const size_t equals = word.find('=');
    if (equals == 0 || equals == std::string_view::npos) return false;
    for (size_t i = 0; i < equals; ++i) {
        const char c = word[i];
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

bool isReservedWord(std::string_view word) {
    static const std::set<std::string, std::less<>> words = {
        "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "case", "esac", "in",
        "exec", "command", "builtin", "eval"};
    return words.contains(word);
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

namespace {

bool screenProgram(const std::string& word, const std::vector<std::string>& arguments, int depth);

// Where in `arguments` the program of a wrapper stands; nothing when it runs
// none (no program given, or it acts on a running process).
std::optional<size_t> wrappedProgramIndex(const WrapperForm& form, std::string_view name,
                                          const std::vector<std::string>& arguments) {
    size_t operands = 0;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
            if (form.processOptions.contains(argument)) return std::nullopt;
            if (form.valueOptions.contains(argument)) ++i;
            continue;
        }
        if (name == "env" && isAssignment(argument)) continue;
        if (operands < form.leadingOperands) {
            ++operands;
            continue;
        }
        return i;
    }
    return std::nullopt;
}

// The script of "sh -c script ..." (any option cluster holding "c"), or nothing.
std::optional<std::string> shellScript(const std::vector<std::string>& arguments) {
    bool command = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") return command && i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
        if (argument.size() > 1 && (argument.front() == '-' || argument.front() == '+')) {
            if (argument == "-o" || argument == "+o") {
                ++i;
            } else if (argument.front() == '-' && argument[1] != '-' && argument.find('c') != std::string::npos) {
                command = true;
            }
            continue;
        }
        return command ? std::optional(argument) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> tail(const std::vector<std::string>& words, size_t from, size_t to) {
    return {words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Screens the programs that `name` (a wrapper, find, or a shell with a -c
// script) would run with `arguments`; true when one of them is an interpreter.
bool screenInnerPrograms(std::string_view name, const std::vector<std::string>& arguments, int depth) {
    bool interpreter = false;
    if (const auto form = wrapperForms().find(name); form != wrapperForms().end()) {
        if (const std::optional<size_t> at = wrappedProgramIndex(form->second, name, arguments)) {
            interpreter = screenProgram(arguments[*at], tail(arguments, *at + 1, arguments.size()), depth + 1);
        }
    }
    if (name == "find") {
        for (size_t i = 0; i + 1 < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (argument != "-exec" && argument != "-execdir" && argument != "-ok" && argument != "-okdir") continue;
            size_t end = i + 2;
            while (end < arguments.size() && arguments[end] != ";" && arguments[end] != "+") ++end;
            interpreter = screenProgram(arguments[i + 1], tail(arguments, i + 2, end), depth + 1) || interpreter;
            i = end;
        }
    }
    if (scriptShells().contains(name)) {
        if (const std::optional<std::string> script = shellScript(arguments)) {
            for (const std::vector<std::string>& words : simpleCommands(*script)) {
                size_t first = 0;
                while (first < words.size() && (isAssignment(words[first]) || isReservedWord(words[first]))) ++first;
                if (first == words.size()) continue;
                interpreter = screenProgram(words[first], tail(words, first + 1, words.size()), depth + 1) ||
                              interpreter;
            }
        }
    }
    return interpreter;
}

// The denylist for a program that another one would start: by the word as
// written, and by the file it resolves to (its basename, and the identity of
// the blocked tools). A word that names no file is checked by its name only.
bool screenProgram(const std::string& word, const std::vector<std::string>& arguments, int depth) {
    if (depth > kMaxEnvDepth + 4) throw CommanderError::procCommandDenylist("Excessive nested wrapper invocation.");
    if (word.empty() || containsNul(word)) return false;
    const std::string raw = CommandPolicyGate::extractBasename(word);
    CommandPolicyGate::enforceDenylist(raw, arguments);
    const std::optional<VerifiedBinary> real = resolveIfPresent(word);
    std::string name = raw;
    if (real) {
        name = CommandPolicyGate::extractBasename(real->path);
        CommandPolicyGate::enforceDenylist(name, arguments);
        enforceBlockedIdentity(real->device, real->inode);
    }
    bool interpreter = isInterpreterName(name) || isInterpreterName(raw);
    interpreter = screenInnerPrograms(name, arguments, depth) || interpreter;
    if (raw != name) interpreter = screenInnerPrograms(raw, arguments, depth) || interpreter;
    return interpreter;
}

}  // namespace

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
    const VerifiedBinary verified = resolveCanonicalExecutable(executable);
    const std::string& realPath = verified.path;
    const std::string basename = extractBasename(realPath);
    enforceDenylist(basename, arguments);
    enforceBlockedIdentity(verified.device, verified.inode);

    ValidatedCommandSpec spec;
    spec.executableRealPath = realPath;
    spec.executableDevice = verified.device;
    spec.executableInode = verified.inode;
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
    // The programs that a wrapper, find or a shell script would start.
    bool innerInterpreter = false;
    if (basename != "env" && rawBasename != "env") {
        innerInterpreter = screenInnerPrograms(basename, arguments, depth);
        if (rawBasename != basename) innerInterpreter = screenInnerPrograms(rawBasename, arguments, depth) || innerInterpreter;
    }
    if (innerInterpreter || isInterpreterName(basename) || isInterpreterName(rawBasename)) {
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
