#pragma once
// TLS material for the remote transports, on OpenSSL 3.
//
// The listener's server identity comes from a PEM certificate (leaf first,
// then its chain) with a PEM private key, or from a PKCS#12 bundle (".p12" /
// ".pfx"); the private key or the bundle is opened with the passphrase in
// KESTRANE_TLS_PASSPHRASE (absent means empty), handed to OpenSSL through its
// password callback and never written anywhere. The tunnel client and the
// proxy read custom CA certificates through loadPEMCertificates.
//
// Every failure here is a RemoteError with code ERR_REMOTE_TRANSPORT_FAILURE,
// HTTP status 502, JSON-RPC code -32051 and exit code 78 (or the exit code
// given to loadReadableFileData). Nothing keeps state between calls; every
// operation is safe to call from several threads at once.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

class Environment;

// One X.509 certificate; copies share the same OpenSSL object (reference
// counted), so a copy is cheap and the object outlives every holder.
class TLSCertificate {
  public:
    // Takes over one reference of `certificate` (must not be null).
    explicit TLSCertificate(X509* certificate);

    // The OpenSSL object, valid while this value lives. Callers that keep it
    // longer take their own reference (X509_up_ref).
    [[nodiscard]] X509* native() const { return certificate_.get(); }
    // DER encoding.
    [[nodiscard]] std::string der() const;
    // "-----BEGIN CERTIFICATE-----" block with a final line feed.
    [[nodiscard]] std::string pem() const;
    // The subject as one line ("CN=…, O=…"), for messages and tests.
    [[nodiscard]] std::string subject() const;

  private:
    std::shared_ptr<X509> certificate_;
};

// A server identity: private key, the certificate that matches it, and the
// certificates sent after it (intermediates), in file order.
struct TLSServerIdentity {
    std::shared_ptr<EVP_PKEY> privateKey;
    std::optional<TLSCertificate> leaf;
    std::vector<TLSCertificate> chain;
};

// The SSL_CTX owner.
struct SSLContextFree {
    void operator()(SSL_CTX* context) const;
};
using SSLContextPtr = std::unique_ptr<SSL_CTX, SSLContextFree>;

// The bytes of the file at `path` trimmed of white space and line breaks.
// An empty trimmed path, nothing there, a directory or anything else that is
// not a regular file (symbolic links are followed), a read error or an empty
// file all fail with `label` + " file is missing or unreadable: " + the
// trimmed path and exit code `exitCode`.
[[nodiscard]] std::string loadReadableFileData(std::string_view path, std::string_view label, int32_t exitCode);

// Every "-----BEGIN CERTIFICATE-----" … "-----END CERTIFICATE-----" block of
// `pemText` in order. A block whose content, with white space and line breaks
// removed, is not strict standard Base64 of exactly one DER certificate is
// skipped. Never fails; the list may be empty.
[[nodiscard]] std::vector<TLSCertificate> parsePEMCertificates(std::string_view pemText);

// parsePEMCertificates of the file at `path` (read with the label
// "CA certificate" and exit code 78; the path is not expanded); a file that
// is not UTF-8 gives an empty list.
[[nodiscard]] std::vector<TLSCertificate> loadPEMCertificates(std::string_view path);

// The PEM route: the certificate text must hold a certificate begin marker and
// the key text a private-key marker (else the two "does not contain a valid
// PEM … block." errors). The first certificate is the leaf, the others are the
// chain. A key that is encrypted and does not open with `keyPassphrase`, does
// not parse, or does not match the leaf fails with "Failed to pair --tls-cert
// and --tls-key into a valid TLS 1.3 server identity (verify key matches
// certificate).".
[[nodiscard]] TLSServerIdentity loadIdentityFromPEM(std::string_view certData, std::string_view keyData,
                                                    std::string_view keyPassphrase);

// The PKCS#12 route: the bundle is opened with `passphrase` (empty allowed);
// when that fails, once more with OpenSSL's "legacy" provider available (RC2
// bundles). A bundle that opens neither way, or holds no key or no
// certificate, fails with the "TLS listener rejected PKCS#12 (.p12/.pfx)
// bundle …" text. The bundle's CA certificates become the chain.
[[nodiscard]] TLSServerIdentity loadIdentityFromPKCS12(std::string_view p12Data, std::string_view passphrase);

// Route choice for the listener. `certPath` and `keyPath` are trimmed and
// `certPath` is not empty. Reads the certificate file ("TLS certificate"),
// takes the passphrase from KESTRANE_TLS_PASSPHRASE in `environment`, and
// takes the PEM route when the certificate bytes are UTF-8 holding
// "-----BEGIN ", or a key path is given, or the lower-cased certificate path
// ends in neither ".p12" nor ".pfx"; otherwise the PKCS#12 route. The PEM
// route needs a key path ("PEM TLS certificate requires --tls-key
// <private-key.pem>.") and reads it with the label "TLS private key".
[[nodiscard]] TLSServerIdentity loadServerIdentity(std::string_view certPath, std::string_view keyPath,
                                                   const Environment& environment);

// A server context that speaks exactly TLS 1.3 (the three standard TLS 1.3
// cipher suites, its own order first: AES-128-GCM, AES-256-GCM, ChaCha20; no
// ALPN, session tickets as OpenSSL does them) and presents
// the identity: leaf, then the chain. A key that does not match the leaf fails
// with the "Failed to pair …" text.
[[nodiscard]] SSLContextPtr makeServerTLSContext(const TLSServerIdentity& identity);

}  // namespace kestrane
