#pragma once
// The settings records of the two remote transports and the value records
// that carry remote trust: paired operators, session token claims and signed
// approvals. Their JSON mapping lives in RemoteContractsJson.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CapabilityProfile.h"
#include "support/JsonFwd.h"

namespace kestrane {

// Settings of the Streamable HTTP listener. Immutable after construction.
class RemoteServeConfig {
  public:
    // Stores everything as given (no trimming, no path checks) except three
    // floors: maxRequestsPerWindow below 1 becomes 1, rateWindowSeconds not
    // above 0.1 (NaN included) becomes 0.1, maxBodyBytes below 1024 becomes
    // 1024. Never throws.
    RemoteServeConfig(std::string host, uint16_t port, std::optional<std::string> tlsCertPath,
                      std::optional<std::string> tlsKeyPath, std::vector<std::string> allowedHosts,
                      std::vector<std::string> allowedOrigins, CapabilityProfile profile,
                      bool pauseOnDisconnect, int64_t maxRequestsPerWindow, double rateWindowSeconds,
                      int64_t maxBodyBytes);

    // The stored values exactly, without floors: the JSON reader's path.
    [[nodiscard]] static RemoteServeConfig unfloored(
        std::string host, uint16_t port, std::optional<std::string> tlsCertPath,
        std::optional<std::string> tlsKeyPath, std::vector<std::string> allowedHosts,
        std::vector<std::string> allowedOrigins, CapabilityProfile profile, bool pauseOnDisconnect,
        int64_t maxRequestsPerWindow, double rateWindowSeconds, int64_t maxBodyBytes);

    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] const std::optional<std::string>& tlsCertPath() const { return tlsCertPath_; }
    [[nodiscard]] const std::optional<std::string>& tlsKeyPath() const { return tlsKeyPath_; }
    [[nodiscard]] const std::vector<std::string>& allowedHosts() const { return allowedHosts_; }
    [[nodiscard]] const std::vector<std::string>& allowedOrigins() const { return allowedOrigins_; }
    [[nodiscard]] CapabilityProfile profile() const { return profile_; }
    [[nodiscard]] bool pauseOnDisconnect() const { return pauseOnDisconnect_; }
    [[nodiscard]] int64_t maxRequestsPerWindow() const { return maxRequestsPerWindow_; }
    [[nodiscard]] double rateWindowSeconds() const { return rateWindowSeconds_; }
    [[nodiscard]] int64_t maxBodyBytes() const { return maxBodyBytes_; }

    // The host trimmed of white space and line breaks and lower-cased is
    // "127.0.0.1", "::1", "[::1]" or "localhost".
    [[nodiscard]] bool isLoopbackBind() const;

    // Accepts a loopback bind; otherwise needs a certificate path (trimmed,
    // non-empty) that ends in ".p12" or ".pfx" in any letter case, or one
    // with a non-empty key path. Looks at the texts only. Throws
    // RemoteError::plaintextNonLoopback().
    void validateStartupSecurity() const;

    friend bool operator==(const RemoteServeConfig&, const RemoteServeConfig&) = default;

  private:
    RemoteServeConfig() = default;

    std::string host_;
    uint16_t port_ = 0;
    std::optional<std::string> tlsCertPath_;
    std::optional<std::string> tlsKeyPath_;
    std::vector<std::string> allowedHosts_;
    std::vector<std::string> allowedOrigins_;
    CapabilityProfile profile_ = CapabilityProfile::accessibility;
    bool pauseOnDisconnect_ = false;
    int64_t maxRequestsPerWindow_ = 1;
    double rateWindowSeconds_ = 0.1;
    int64_t maxBodyBytes_ = 1024;
};

// Settings of the outbound reverse WebSocket tunnel. Immutable.
class RemoteConnectConfig {
  public:
    // Floors, in order: reconnectMinDelay not above 0.1 (NaN included)
    // becomes 0.1; reconnectMaxDelay below that minimum (NaN included)
    // becomes the minimum. Never throws.
    RemoteConnectConfig(std::string endpointURL, std::string pairToken, bool allowInsecureLoopbackWs,
                        bool pauseOnDisconnect, double reconnectMinDelay, double reconnectMaxDelay,
                        std::optional<std::string> tlsCACertPath);

    // The stored values exactly, without floors: the JSON reader's path.
    [[nodiscard]] static RemoteConnectConfig unfloored(std::string endpointURL, std::string pairToken,
                                                       bool allowInsecureLoopbackWs, bool pauseOnDisconnect,
                                                       double reconnectMinDelay, double reconnectMaxDelay,
                                                       std::optional<std::string> tlsCACertPath);

    [[nodiscard]] const std::string& endpointURL() const { return endpointURL_; }
    [[nodiscard]] const std::string& pairToken() const { return pairToken_; }
    [[nodiscard]] bool allowInsecureLoopbackWs() const { return allowInsecureLoopbackWs_; }
    [[nodiscard]] bool pauseOnDisconnect() const { return pauseOnDisconnect_; }
    [[nodiscard]] double reconnectMinDelay() const { return reconnectMinDelay_; }
    [[nodiscard]] double reconnectMaxDelay() const { return reconnectMaxDelay_; }
    [[nodiscard]] const std::optional<std::string>& tlsCACertPath() const { return tlsCACertPath_; }

    // Accepts "wss://" (trimmed, any letter case). Accepts "ws://" only with
    // the opt-in and when the URL as given parses (support/Url.h) with a
    // host that, lower-cased, is "127.0.0.1", "::1", "[::1]" or "localhost".
    // Throws RemoteError::insecureWsEndpoint() otherwise.
    void validateStartupSecurity() const;

    friend bool operator==(const RemoteConnectConfig&, const RemoteConnectConfig&) = default;

  private:
    RemoteConnectConfig() = default;

    std::string endpointURL_;
    std::string pairToken_;
    bool allowInsecureLoopbackWs_ = false;
    bool pauseOnDisconnect_ = false;
    double reconnectMinDelay_ = 0.1;
    double reconnectMaxDelay_ = 0.1;
    std::optional<std::string> tlsCACertPath_;
};

// One operator key paired with this device.
struct PairedOperatorRecord {
    std::string operatorKeyId;
    std::string label;
    std::string publicKeyBase64;
    std::string sasFingerprint;
    double pairedAt = 0;

    friend bool operator==(const PairedOperatorRecord&, const PairedOperatorRecord&) = default;
};

// The signed payload of a bearer session token.
struct ScopedSessionTokenClaims {
    std::string tokenId;
    std::string deviceId;
    std::string operatorKeyId;
    CapabilityProfile profile = CapabilityProfile::accessibility;
    std::string allowRootsSha256;
    int64_t maxTurns = 0;
    double issuedAt = 0;
    double expiresAt = 0;
    // SHA-256 (lower-case hex) of the public key text the operator was paired
    // with when the token was issued: pairing another key under the same id
    // does not revive the token.
    std::string operatorKeySha256;

    friend bool operator==(const ScopedSessionTokenClaims&, const ScopedSessionTokenClaims&) = default;
};

// An operator's Ed25519-signed approval of one pending ticket.
struct SignedApprovalRequest {
    std::string deviceId;
    std::string ticketId;
    std::string operatorKeyId;
    std::string nonceHex;
    std::string signatureBase64;

    // "orvanto-approval-v1|" + the six fields joined by "|" verbatim, with
    // expiresAt truncated toward zero to a decimal integer. nullopt when
    // expiresAt is NaN, infinite or outside int64: such a ticket cannot be
    // signed, and the verifier refuses it before spending a nonce.
    [[nodiscard]] static std::optional<std::string> canonicalPreimage(
        std::string_view deviceId, std::string_view ticketId, std::string_view action,
        std::string_view targetDigest, std::string_view argumentsDigest, double expiresAt,
        std::string_view nonceHex);

    friend bool operator==(const SignedApprovalRequest&, const SignedApprovalRequest&) = default;
};

// JSON forms: keys are the field names. The configuration records omit absent
// paths; the profile is its text. Readers require every other key (throwing
// JsonDecodeError) and apply no floors.
[[nodiscard]] Json toJson(const RemoteServeConfig& config);
[[nodiscard]] RemoteServeConfig remoteServeConfigFromJson(const Json& json);
[[nodiscard]] Json toJson(const RemoteConnectConfig& config);
[[nodiscard]] RemoteConnectConfig remoteConnectConfigFromJson(const Json& json);
[[nodiscard]] Json toJson(const PairedOperatorRecord& record);
[[nodiscard]] PairedOperatorRecord pairedOperatorRecordFromJson(const Json& json);
[[nodiscard]] Json toJson(const ScopedSessionTokenClaims& claims);
[[nodiscard]] ScopedSessionTokenClaims scopedSessionTokenClaimsFromJson(const Json& json);
[[nodiscard]] Json toJson(const SignedApprovalRequest& request);
[[nodiscard]] SignedApprovalRequest signedApprovalRequestFromJson(const Json& json);

}  // namespace kestrane
