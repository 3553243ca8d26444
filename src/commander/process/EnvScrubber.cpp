#include "commander/process/EnvScrubber.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "support/Text.h"

namespace kestrane::EnvScrubber {

namespace {

constexpr std::array<std::string_view, 21> kBlockedExactKeys = {
    "SSH_AUTH_SOCK", "GIT_ASKPASS",   "SSH_ASKPASS", "SUDO_ASKPASS", "BASH_ENV",
    "ENV",           "ZDOTDIR",       "NODE_OPTIONS", "PYTHONSTARTUP", "PYTHONPATH",
    "PERL5OPT",      "RUBYOPT",       "JAVA_TOOL_OPTIONS",
    // The addresses of the same user's servers: the display, the session
    // bus, the key agents and the terminal multiplexers. A child handed one
    // could talk to them (type into the person's terminal, read the screen).
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GPG_AGENT_INFO",
    "TMUX", "TMUX_PANE", "STY",
};

constexpr std::array<std::string_view, 10> kBlockedSubstrings = {
    "SECRET", "TOKEN", "PASS", "KEY", "DSN", "CREDENTIAL", "COOKIE", "AUTH", "PRIVATE", "BEARER",
};

bool containsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::optional<std::string> usableHostValue(const Environment& hostEnv, std::string_view name) {
    std::optional<std::string> value = hostEnv.get(name);
    if (!value || value->empty() || containsNul(*value)) return std::nullopt;
    return value;
}

}  // namespace

AccountFacts currentAccount() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) return {};
    return {found->pw_dir ? found->pw_dir : "", found->pw_name ? found->pw_name : ""};
}

bool isKeyAllowed(std::string_view key) {
    if (key.empty() || containsNul(key) || key.find('=') != std::string_view::npos) return false;
    const std::string upper = Text::asciiUpper(key);
    if (Text::startsWith(upper, "DYLD_") || Text::startsWith(upper, "LD_")) return false;
    for (std::string_view blocked : kBlockedExactKeys) {
        if (upper == blocked) return false;
    }
    for (std::string_view word : kBlockedSubstrings) {
        if (upper.find(word) != std::string::npos) return false;
    }
    return true;
}

bool isSafePathOverride(std::string_view value) {
    if (value.empty() || containsNul(value)) return false;
    size_t start = 0;
    while (true) {
        const size_t colon = value.find(':', start);
        const std::string_view piece = value.substr(start, colon == std::string_view::npos ? value.npos : colon - start);
        if (piece.empty() || piece.front() != '/') return false;
        size_t pos = 1;
        while (pos <= piece.size()) {
            const size_t slash = piece.find('/', pos);
            const std::string_view segment =
                piece.substr(pos, slash == std::string_view::npos ? piece.npos : slash - pos);
            if (segment == "." || segment == "..") return false;
            if (slash == std::string_view::npos) break;
            pos = slash + 1;
        }
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

EnvMap buildCleanEnvironment(const Environment& hostEnv, const EnvMap& extraEnv,
                             const std::function<AccountFacts()>& account) {
    std::optional<AccountFacts> facts;
    const auto accountFacts = [&]() -> const AccountFacts& {
        if (!facts) facts = account();
        return *facts;
    };
    EnvMap env;
    env["PATH"] = std::string(defaultSafePath);
    if (std::optional<std::string> home = usableHostValue(hostEnv, "HOME")) {
        env["HOME"] = *home;
    } else {
        env["HOME"] = accountFacts().homeDirectory;
    }
    env["TMPDIR"] = usableHostValue(hostEnv, "TMPDIR").value_or("/tmp");
    env["LANG"] = std::string(defaultLang);
    env["TERM"] = std::string(defaultTerm);
    if (std::optional<std::string> user = usableHostValue(hostEnv, "USER")) {
        env["USER"] = *user;
    } else {
        env["USER"] = accountFacts().userName;
    }

    for (const auto& [key, value] : extraEnv) {
        if (!isKeyAllowed(key) || containsNul(value)) continue;
        if (Text::asciiUpper(key) == "PATH") {
            if (key == "PATH" && isSafePathOverride(value)) env[key] = value;
            continue;
        }
        env[key] = value;
    }
    return env;
}

}  // namespace kestrane::EnvScrubber
