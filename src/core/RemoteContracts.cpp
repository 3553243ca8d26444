#include "core/RemoteContracts.h"

#include <cmath>
#include <utility>

#include "core/RemoteError.h"
#include "support/Numbers.h"
#include "support/Text.h"
#include "support/Url.h"

namespace kestrane {

namespace {

bool isLoopbackName(const std::string& lowered) {
    return lowered == "127.0.0.1" || lowered == "::1" || lowered == "[::1]" || lowered == "localhost";
}

bool nonEmptyAfterTrim(const std::optional<std::string>& text) {
    return text && !Text::trimWhitespaceAndNewlines(*text).empty();
}

}  // namespace

std::string_view toString(CapabilityProfile profile) {
    return profile == CapabilityProfile::commander ? "commander" : "accessibility";
}

std::optional<CapabilityProfile> capabilityProfileFromString(std::string_view text) {
    if (text == "accessibility") return CapabilityProfile::accessibility;
    if (text == "commander") return CapabilityProfile::commander;
    return std::nullopt;
}

RemoteServeConfig RemoteServeConfig::unfloored(
    std::string host, uint16_t port, std::optional<std::string> tlsCertPath,
    std::optional<std::string> tlsKeyPath, std::vector<std::string> allowedHosts,
    std::vector<std::string> allowedOrigins, CapabilityProfile profile, bool pauseOnDisconnect,
    int64_t maxRequestsPerWindow, double rateWindowSeconds, int64_t maxBodyBytes) {
    RemoteServeConfig config;
    config.host_ = std::move(host);
    config.port_ = port;
    config.tlsCertPath_ = std::move(tlsCertPath);
    config.tlsKeyPath_ = std::move(tlsKeyPath);
    config.allowedHosts_ = std::move(allowedHosts);
    config.allowedOrigins_ = std::move(allowedOrigins);
    config.profile_ = profile;
    config.pauseOnDisconnect_ = pauseOnDisconnect;
    config.maxRequestsPerWindow_ = maxRequestsPerWindow;
    config.rateWindowSeconds_ = rateWindowSeconds;
    config.maxBodyBytes_ = maxBodyBytes;
    return config;
}

RemoteServeConfig::RemoteServeConfig(std::string host, uint16_t port, std::optional<std::string> tlsCertPath,
                                     std::optional<std::string> tlsKeyPath,
                                     std::vector<std::string> allowedHosts,
                                     std::vector<std::string> allowedOrigins, CapabilityProfile profile,
                                     bool pauseOnDisconnect, int64_t maxRequestsPerWindow,
                                     double rateWindowSeconds, int64_t maxBodyBytes)
    : RemoteServeConfig(unfloored(std::move(host), port, std::move(tlsCertPath), std::move(tlsKeyPath),
                                  std::move(allowedHosts), std::move(allowedOrigins), profile,
                                  pauseOnDisconnect, maxRequestsPerWindow < 1 ? 1 : maxRequestsPerWindow,
                                  rateWindowSeconds > 0.1 ? rateWindowSeconds : 0.1,  // NaN fails the test
                                  maxBodyBytes < 1024 ? 1024 : maxBodyBytes)) {}

bool RemoteServeConfig::isLoopbackBind() const {
    return isLoopbackName(Text::toLower(Text::trimWhitespaceAndNewlines(host_)));
}

void RemoteServeConfig::validateStartupSecurity() const {
    if (isLoopbackBind()) return;
    if (!nonEmptyAfterTrim(tlsCertPath_)) throw RemoteError::plaintextNonLoopback();
    const std::string certificate = Text::toLower(Text::trimWhitespaceAndNewlines(*tlsCertPath_));
    if (Text::endsWith(certificate, ".p12") || Text::endsWith(certificate, ".pfx")) return;
    if (nonEmptyAfterTrim(tlsKeyPath_)) return;
    throw RemoteError::plaintextNonLoopback();
}

RemoteConnectConfig RemoteConnectConfig::unfloored(std::string endpointURL, std::string pairToken,
                                                   bool allowInsecureLoopbackWs, bool pauseOnDisconnect,
                                                   double reconnectMinDelay, double reconnectMaxDelay,
                                                   std::optional<std::string> tlsCACertPath) {
    RemoteConnectConfig config;
    config.endpointURL_ = std::move(endpointURL);
    config.pairToken_ = std::move(pairToken);
    config.allowInsecureLoopbackWs_ = allowInsecureLoopbackWs;
    config.pauseOnDisconnect_ = pauseOnDisconnect;
    config.reconnectMinDelay_ = reconnectMinDelay;
    config.reconnectMaxDelay_ = reconnectMaxDelay;
    config.tlsCACertPath_ = std::move(tlsCACertPath);
    return config;
}

RemoteConnectConfig::RemoteConnectConfig(std::string endpointURL, std::string pairToken,
                                         bool allowInsecureLoopbackWs, bool pauseOnDisconnect,
                                         double reconnectMinDelay, double reconnectMaxDelay,
                                         std::optional<std::string> tlsCACertPath) {
    const double minimum = reconnectMinDelay > 0.1 ? reconnectMinDelay : 0.1;  // NaN fails the test
    const double maximum = minimum <= reconnectMaxDelay ? reconnectMaxDelay : minimum;
    *this = unfloored(std::move(endpointURL), std::move(pairToken), allowInsecureLoopbackWs,
                      pauseOnDisconnect, minimum, maximum, std::move(tlsCACertPath));
}

void RemoteConnectConfig::validateStartupSecurity() const {
    const std::string lowered = Text::toLower(Text::trimWhitespaceAndNewlines(endpointURL_));
    if (Text::startsWith(lowered, "wss://")) return;
    if (Text::startsWith(lowered, "ws://") && allowInsecureLoopbackWs_) {
        const std::optional<UrlAuthority> url = parseUrlAuthority(endpointURL_);
        if (url && !url->host.empty() && isLoopbackName(Text::asciiLower(url->host))) return;
    }
    throw RemoteError::insecureWsEndpoint();
}

std::optional<std::string> SignedApprovalRequest::canonicalPreimage(
    std::string_view deviceId, std::string_view ticketId, std::string_view action,
    std::string_view targetDigest, std::string_view argumentsDigest, double expiresAt,
    std::string_view nonceHex) {
    const std::optional<int64_t> seconds =
        std::isfinite(expiresAt) ? truncateToInt64(expiresAt) : std::nullopt;
    if (!seconds) return std::nullopt;
    std::string out = "orvanto-approval-v1|";
    for (std::string_view field : {deviceId, ticketId, action, targetDigest, argumentsDigest}) {
        out.append(field);
        out.push_back('|');
    }
    out += std::to_string(*seconds);
    out.push_back('|');
    out.append(nonceHex);
    return out;
}

}  // namespace kestrane
