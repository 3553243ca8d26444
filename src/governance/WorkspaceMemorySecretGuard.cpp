#include "governance/WorkspaceMemorySecretGuard.h"

#include <cmath>
#include <vector>

#include "support/Text.h"

namespace kestrane {

namespace {

struct CodeName {
    WorkspaceMemoryErrorCode code;
    std::string_view text;
};
constexpr CodeName kCodeNames[] = {
    {WorkspaceMemoryErrorCode::secretRejected, "ERR_MEMORY_SECRET_REJECTED"},
    {WorkspaceMemoryErrorCode::invalidMemoryInput, "ERR_MEMORY_INVALID_INPUT"},
    {WorkspaceMemoryErrorCode::capacityExceeded, "ERR_MEMORY_CAPACITY_EXCEEDED"},
    {WorkspaceMemoryErrorCode::corruptStore, "ERR_MEMORY_CORRUPT_STORE"},
};

[[noreturn]] void refuse(WorkspaceMemoryErrorCode code, std::string ruleId, std::string reason) {
    throw WorkspaceMemoryError(code, std::move(ruleId), std::move(reason));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool isKeyPunctuation(char32_t c) {
    return c == U'.' || c == U'_' || c == U'-' || c == U'/';
}

// Characters at which a value is split into tokens, besides white space.
bool isTokenDelimiter(char32_t c) {
    switch (c) {
        case U'=':
        case U'"':
        case U'\'':
        case U',':
        case U';':
        case U'(':
        case U')':
        case U'[':
        case U']':
        case U'{':
        case U'}':
            return true;
        default:
            return Text::isWhitespaceOrNewline(c);
    }
}

// Characters trimmed from the ends of a URL-bearing word ("=" is kept).
bool isUrlWrapper(char c) {
    switch (c) {
        case '"':
        case '\'':
        case ',':
        case ';':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// Splits at every scalar for which `isDelimiter` holds; empty pieces dropped.
template <typename Pred>
std::vector<std::string> splitScalars(std::string_view text, Pred isDelimiter) {
    std::vector<std::string> pieces;
    std::u32string current;
    for (char32_t c : Text::toScalars(text)) {
        if (isDelimiter(c)) {
            if (!current.empty()) pieces.push_back(Text::fromScalars(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(Text::fromScalars(current));
    return pieces;
}

bool isCredentialScheme(std::string_view scheme) {
    for (std::string_view known : WorkspaceMemorySecretGuard::dbCredentialSchemes) {
        if (scheme == known) return true;
    }
    return false;
}

size_t countNonEmptyDotParts(std::string_view token) {
    size_t parts = 0;
    size_t start = 0;
    while (start <= token.size()) {
        size_t dot = token.find('.', start);
        size_t end = dot == std::string_view::npos ? token.size() : dot;
        if (end > start) ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

std::string_view toString(WorkspaceMemoryErrorCode code) {
    for (const auto& entry : kCodeNames) {
        if (entry.code == code) return entry.text;
    }
    return {};
}

std::optional<WorkspaceMemoryErrorCode> workspaceMemoryErrorCodeFromString(std::string_view text) {
    for (const auto& entry : kCodeNames) {
        if (entry.text == text) return entry.code;
    }
    return std::nullopt;
}

WorkspaceMemoryError::WorkspaceMemoryError(WorkspaceMemoryErrorCode code, std::string ruleId,
                                           std::string reason)
    : code_(code),
      ruleId_(std::move(ruleId)),
      reason_(std::move(reason)),
      what_(std::string(toString(code_)) + " (" + ruleId_ + "): " + reason_) {}

void WorkspaceMemorySecretGuard::validate(std::string_view key, std::string_view value) {
    using Code = WorkspaceMemoryErrorCode;

    const std::string trimmedKey = Text::trimWhitespaceAndNewlines(key);
    if (trimmedKey.empty() || contains(trimmedKey, std::string_view("\0", 1)) ||
        Text::graphemeCount(trimmedKey) > maxKeyCharacters) {
        refuse(Code::invalidMemoryInput, "key_bounds", "Memory key must be 1..96 UTF-8 characters.");
    }
    // Invalid UTF-8 decodes as U+FFFD, a symbol, and so fails here too.
    for (char32_t c : Text::toScalars(trimmedKey)) {
        if (!Text::isLetterMarkOrNumber(c) && !isKeyPunctuation(c)) {
            refuse(Code::invalidMemoryInput, "key_charset",
                   "Memory key may only contain letters, digits, '.', '_', '-', or '/'.");
        }
    }
    const std::string lowerKey = Text::toLower(trimmedKey);
    for (std::string_view word : forbiddenKeySubstrings) {
        if (contains(lowerKey, word)) {
            refuse(Code::secretRejected, "key1_forbidden_key_name:" + std::string(word),
                   "KEY-1 guard refused memory key '" + trimmedKey +
                       "' because its name contains credential-sensitive term '" + std::string(word) +
                       "'. Use a benign setup name such as 'python_path' or 'test_cmd'.");
        }
    }

    // The byte limit and the zero-byte test apply to the value as given.
    const std::string trimmedValue = Text::trimWhitespaceAndNewlines(value);
    if (trimmedValue.empty() || value.size() > maxValueBytes || contains(value, std::string_view("\0", 1))) {
        refuse(Code::invalidMemoryInput, "value_bounds",
               "Memory value must be non-empty and at most 2048 bytes.");
    }

    const std::string lowerValue = Text::toLower(trimmedValue);
    if (contains(lowerValue, "-----begin") || contains(lowerValue, "private key-----")) {
        refuse(Code::secretRejected, "key1_pem_block",
               "KEY-1 guard refused value matching a PEM certificate or private key header.");
    }
    if (contains(lowerValue, "authorization: bearer ") || Text::startsWith(lowerValue, "bearer ") ||
        Text::startsWith(lowerValue, "basic ")) {
        refuse(Code::secretRejected, "key1_auth_header",
               "KEY-1 guard refused value matching an HTTP Authorization header.");
    }
    if (containsCredentialURL(lowerValue)) {
        refuse(Code::secretRejected, "key1_credential_dsn",
               "KEY-1 guard refused value containing a URL/DSN with embedded credentials.");
    }

    for (const std::string& token : splitScalars(trimmedValue, isTokenDelimiter)) {
        const std::string lowerToken = Text::toLower(token);
        for (std::string_view prefix : forbiddenValuePrefixes) {
            if (Text::startsWith(lowerToken, prefix) &&
                Text::graphemeCount(std::string_view(lowerToken).substr(prefix.size())) >=
                    minCharactersAfterPrefix) {
                refuse(Code::secretRejected, "key1_token_prefix",
                       "KEY-1 guard refused value containing a credential or API token prefix.");
            }
        }
        const size_t characters = Text::graphemeCount(token);
        if (Text::startsWith(token, "eyJ") && countNonEmptyDotParts(token) == 3 &&
            characters >= minOpaqueTokenCharacters) {
            refuse(Code::secretRejected, "key1_jwt_shape",
                   "KEY-1 guard refused value matching a three-part JWT token.");
        }
        if (!contains(token, "/") && !contains(token, "\\") && characters >= minOpaqueTokenCharacters &&
            shannonEntropy(token) >= entropyThresholdBitsPerByte) {
            refuse(Code::secretRejected, "key1_high_entropy_blob",
                   "KEY-1 guard refused value containing an opaque high-entropy secret-like token.");
        }
    }
}

double WorkspaceMemorySecretGuard::shannonEntropy(std::string_view text) {
    if (text.empty()) return 0.0;
    size_t counts[256] = {};
    for (char c : text) ++counts[static_cast<unsigned char>(c)];
    const double n = static_cast<double>(text.size());
    double entropy = 0.0;
    for (size_t count : counts) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / n;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

bool WorkspaceMemorySecretGuard::containsCredentialURL(std::string_view lowered) {
    for (const std::string& word : splitScalars(lowered, Text::isWhitespaceOrNewline)) {
        if (!contains(word, "://")) continue;
        size_t begin = 0;
        size_t end = word.size();
        while (begin < end && isUrlWrapper(word[begin])) ++begin;
        while (end > begin && isUrlWrapper(word[end - 1])) --end;
        const std::string_view trimmed = std::string_view(word).substr(begin, end - begin);

        const size_t separator = trimmed.find("://");
        if (separator == std::string_view::npos) continue;
        std::string_view scheme = trimmed.substr(0, separator);
        if (size_t equals = scheme.rfind('='); equals != std::string_view::npos)
            scheme = scheme.substr(equals + 1);

        const std::string_view rest = trimmed.substr(separator + 3);
        size_t authorityEnd = rest.size();
        for (size_t i = 0; i < rest.size(); ++i) {
            // Words hold no white space, so the first "/" ends the authority.
            if (rest[i] == '/') {
                authorityEnd = i;
                break;
            }
        }
        const std::string_view authority = rest.substr(0, authorityEnd);
        const size_t at = authority.find('@');
        if (at == std::string_view::npos) continue;
        if (authority.substr(0, at).find(':') != std::string_view::npos) return true;
        if (isCredentialScheme(scheme)) return true;
    }
    return false;
}

}  // namespace kestrane
