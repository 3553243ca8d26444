#include "core/KestraneIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/POSIXFileLock.h"
#include "support/Files.h"
#include "support/Json.h"
#include "support/Text.h"

namespace kestrane::KestraneIdentity {
namespace {

// Appends one component to a directory path with exactly one "/" between them,
// however many slashes the directory ends with.
std::string appendComponent(std::string_view directory, std::string_view component) {
    std::string base = stripTrailingSlashes(directory);
    if (base != "/") base += '/';
    base += component;
    return base;
}

// A relative path is taken relative to the current directory; no other
// normalisation. The empty text names the current directory itself.
std::string resolveAgainstCurrentDirectory(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    const std::string cwd = currentDirectory();
    if (path.empty()) return cwd;
    return appendComponent(cwd, path);
}

}  // namespace

std::string accountHomeDirectory() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

std::string storageDirectoryName(uint32_t uid) {
    return std::string(packageId) + "-" + std::to_string(uid);
}

std::string storageDirectoryURL(uint32_t uid, const Environment& env) {
    // TMPDIR is used exactly as found, even when empty; only its absence
    // selects "/tmp".
    const std::optional<std::string> tmpdir = env.get("TMPDIR");
    const std::string base = tmpdir ? resolveAgainstCurrentDirectory(*tmpdir) : std::string("/tmp");
    return appendComponent(base, storageDirectoryName(uid));
}

std::string resolvedHomeDirectoryPath(const Environment& env) {
    std::string candidate = Text::trimWhitespaceAndNewlines(env.get("HOME").value_or(std::string()));
    if (candidate.empty()) candidate = accountHomeDirectory();
    return stripTrailingSlashes(candidate);
}

std::string expandUserPath(std::string_view path, const Environment& env) {
    std::string t = Text::trimWhitespaceAndNewlines(path);
    if (t.empty()) return t;
    const std::string home = resolvedHomeDirectoryPath(env);
    if (home.empty()) return t;
    if (t == "~") return home;
    if (t.size() >= 2 && t[0] == '~' && (t[1] == '/' || t[1] == '\\')) {
        const std::string_view rest = std::string_view(t).substr(2);
        if (rest.empty()) return home;
        // Plain concatenation: a home of "/" gives "//rest".
        return home + "/" + std::string(rest);
    }
    return t;
}

std::string persistentConfigDirectoryURL(const Environment& env) {
    const std::string configured =
        Text::trimWhitespaceAndNewlines(env.get("KESTRANE_CONFIG_DIR").value_or(std::string()));
    if (!configured.empty()) {
        return stripTrailingSlashes(
            resolveAgainstCurrentDirectory(expandUserPath(configured, env)));
    }
    const std::string home = resolveAgainstCurrentDirectory(resolvedHomeDirectoryPath(env));
    return appendComponent(appendComponent(home, ".orvanto"), "kestrane");
}

std::string approveInstruction(std::string_view ticketId) {
    return "A person runs 'kestrane approve " + std::string(ticketId) +
           "' in a terminal, then retries the same action with approval_ticket.";
}

bool isNoColorEnabled(const Environment& env) {
    const std::optional<std::string> value = env.get("NO_COLOR");
    return value && !value->empty();
}

Json serverIcons() {
    auto icon = [](std::string_view file, std::string_view theme) {
        Json map = Json::object();
        map["src"] = std::string(page) + "/" + std::string(file);
        map["mimeType"] = "image/svg+xml";
        map["sizes"] = Json::array({"any"});
        map["theme"] = std::string(theme);
        return map;
    };
    return Json::array({icon("kestrane-icon-light.svg", "light"), icon("kestrane-icon-dark.svg", "dark")});
}

}  // namespace kestrane::KestraneIdentity
