#include "commander/fs/SecretFileDenylist.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "core/CommanderError.h"
#include "core/KestraneIdentity.h"
#include "support/Text.h"

namespace kestrane::SecretFileDenylist {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Denied as the last segment.
const NameSet& exactBasenames() {
    static const NameSet names = {
        ".env",          ".netrc",        ".npmrc",           ".pypirc",         "credentials",
        "credentials.json", "cookies",    "cookies-journal",  "login data",      "web data",
        "cookies.sqlite", "key4.db",      "logins.json",      "token_secret.key", "device_identity.json",
        "paired_operators.json",
    };
    return names;
}

// Denied as any segment: the last-segment names without "credentials" and
// "cookies", which are ordinary directory names.
const NameSet& strictComponentExactNames() {
    static const NameSet names = {
        ".env",           ".netrc",       ".npmrc",    ".pypirc",     "credentials.json",
        "cookies-journal", "login data",  "web data",  "cookies.sqlite", "key4.db",
        "logins.json",    "token_secret.key", "device_identity.json", "paired_operators.json",
    };
    return names;
}

// Denied as any segment. The last two are the Linux password store and the
// Firefox profile folder.
const NameSet& blockedSingleSegments() {
    static const NameSet names = {".ssh", ".gnupg", ".aws", ".kube", "keychains", "safari",
                                  ".password-store", ".mozilla"};
    return names;
}

constexpr std::array<std::string_view, 5> kBlockedBasenamePrefixes = {".env.", "id_rsa", "id_ed25519",
                                                                       "id_ecdsa", "id_dsa"};
constexpr std::array<std::string_view, 7> kBlockedBasenameSuffixes = {".pem", ".p12", ".pfx", ".key",
                                                                       ".jks", ".keystore", ".kdbx"};

const NameSet& blockedSegmentPairs() {
    static const NameSet pairs = {
        ".docker/config.json",         ".config/gcloud",        ".config/gh",
        ".config/orvanto-kestrane",    ".orvanto/kestrane",     "application support/firefox",
        ".config/google-chrome",       ".config/chromium",
    };
    return pairs;
}

const NameSet& blockedSegmentTriples() {
    static const NameSet triples = {"application support/google/chrome", ".local/share/keyrings",
                                    ".local/share/kwalletd"};
    return triples;
}

bool matchesPrefixOrSuffixGlob(std::string_view name) {
    return std::any_of(kBlockedBasenamePrefixes.begin(), kBlockedBasenamePrefixes.end(),
                       [&](std::string_view p) { return Text::startsWith(name, p); }) ||
           std::any_of(kBlockedBasenameSuffixes.begin(), kBlockedBasenameSuffixes.end(),
                       [&](std::string_view s) { return Text::endsWith(name, s); });
}

// The per-user runtime directory: the package id, "-", then one or more ASCII
// digits (the user id).
bool isRuntimeDirectoryName(std::string_view segment) {
    static const std::string prefix = std::string(KestraneIdentity::packageId) + "-";
    if (!Text::startsWith(segment, prefix) || segment.size() == prefix.size()) return false;
    return std::all_of(segment.begin() + static_cast<std::ptrdiff_t>(prefix.size()), segment.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool isNamed(std::string_view segment) {
    return exactBasenames().contains(segment) || matchesPrefixOrSuffixGlob(segment);
}

bool matchesNormalizedSegments(const std::vector<std::string>& segments) {
    if (segments.empty()) return false;
    const std::string& last = segments.back();
    if (isNamed(last)) return true;
    // "a/credentials/.." still names credentials as its last real name.
    if (last == "..") {
        auto it = std::find_if(segments.rbegin(), segments.rend(), [](const std::string& s) { return s != ".."; });
        if (it != segments.rend() && isNamed(*it)) return true;
    }
    for (const std::string& segment : segments) {
        if (blockedSingleSegments().contains(segment) || strictComponentExactNames().contains(segment) ||
            matchesPrefixOrSuffixGlob(segment) || isRuntimeDirectoryName(segment)) {
            return true;
        }
    }
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        if (blockedSegmentPairs().contains(segments[i] + "/" + segments[i + 1])) return true;
    }
    for (size_t i = 0; i + 2 < segments.size(); ++i) {
        if (blockedSegmentTriples().contains(segments[i] + "/" + segments[i + 1] + "/" + segments[i + 2])) {
            return true;
        }
    }
    return false;
}

bool matchesPathVariant(std::string_view path) {
    std::vector<std::string> composed;
    std::vector<std::string> decomposed;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            composed.push_back(Text::nfc(Text::toLower(Text::nfc(segment))));
            decomposed.push_back(Text::nfd(Text::toLower(Text::nfd(segment))));
        }
        start = end + 1;
    }
    return matchesNormalizedSegments(composed) || matchesNormalizedSegments(decomposed);
}

}  // namespace

bool isDenied(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    try {
        if (matchesPathVariant(path)) return true;
        if (path.find('\\') != std::string_view::npos) {
            std::string slashed(path);
            std::replace(slashed.begin(), slashed.end(), '\\', '/');
            return matchesPathVariant(slashed);
        }
    } catch (const std::exception&) {
        // A text the Unicode library cannot normalize names nothing we could
        // safely allow.
        return true;
    }
    return false;
}

void assertAllowed(std::string_view path) {
    if (isDenied(path)) throw CommanderError::fsSecretDenylist();
}

}  // namespace kestrane::SecretFileDenylist
