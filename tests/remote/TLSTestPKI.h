#pragma once
// A throwaway public-key infrastructure made in memory when a test starts: a
// root CA, an intermediate CA and a leaf for IP 127.0.0.1 (EC P-256 keys), a
// second key that matches nothing, and the files a listener is configured
// with (PEM chain, plain and encrypted keys, PKCS#12 bundles in the current
// and the legacy RC2 form). Nothing here is stored in the repository.
//
// Also: an in-memory TLS handshake over a BIO pair, so the server context can
// be checked without sockets or timing.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane::testing {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SSLCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TestKey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SSLOwner = std::unique_ptr<SSL, SSLFree>;
using SSLCtxOwner = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using TestCert = std::unique_ptr<X509, X509Free>;

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

inline TestKey makeKey() {
    TestKey key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    require(X509_add_ext(certificate, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

// A certificate for `subjectKey` named CN=`commonName`, issued by `issuer`
// (null: self-signed) and signed with `issuerKey`, valid from an hour ago
// for a day.
inline TestCert issueCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
                                 EVP_PKEY* issuerKey, bool authority, long serial) {
    TestCert certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kestrane tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509* issuerCertificate = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate));
    X509_set_pubkey(certificate.get(), subjectKey);
    addExtension(certificate.get(), issuerCertificate, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), issuerCertificate, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), issuerCertificate, NID_subject_alt_name, "IP:127.0.0.1");
        addExtension(certificate.get(), issuerCertificate, NID_ext_key_usage, "serverAuth");
    }
    require(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "sign");
    return certificate;
}

inline std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

inline std::string pemOf(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM certificate");
    return bioText(bio.get());
}

inline std::string derOf(X509* certificate) {
    unsigned char* buffer = nullptr;
    const int size = i2d_X509(certificate, &buffer);
    require(size > 0, "DER certificate");
    std::string out(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
    OPENSSL_free(buffer);
    return out;
}

// PKCS#8 PEM; encrypted with AES-256-CBC when `passphrase` is not empty.
inline std::string pemOf(EVP_PKEY* key, const std::string& passphrase = {}) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, passphrase.empty() ? nullptr : passphrase.c_str(),
                                          static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
            "PEM key");
    return bioText(bio.get());
}

struct TestPKI {
    TestKey rootKey = makeKey();
    TestCert root = issueCertificate("Kestrane Test Root", rootKey.get(), nullptr, rootKey.get(), true, 1);
    TestKey intermediateKey = makeKey();
    TestCert intermediate =
        issueCertificate("Kestrane Test Intermediate", intermediateKey.get(), root.get(), rootKey.get(), true, 2);
    TestKey leafKey = makeKey();
    TestCert leaf = issueCertificate("127.0.0.1", leafKey.get(), intermediate.get(), intermediateKey.get(), false, 3);
    TestKey strayKey = makeKey();

    // Leaf then intermediate, as a server presents them.
    [[nodiscard]] std::string chainPEM() const { return pemOf(leaf.get()) + pemOf(intermediate.get()); }

    // A bundle of the leaf, its key and the intermediate. `legacy` writes the
    // RC2-40 certificate bag and 3DES key bag of `openssl pkcs12 -export
    // -legacy`, made in a library context of its own so the process keeps
    // OpenSSL's default providers only.
    [[nodiscard]] std::string bundle(const std::string& passphrase, bool legacy = false) const {
        OSSL_LIB_CTX* context = nullptr;
        OSSL_PROVIDER* legacyProvider = nullptr;
        OSSL_PROVIDER* defaultProvider = nullptr;
        if (legacy) {
            context = OSSL_LIB_CTX_new();
            legacyProvider = OSSL_PROVIDER_load(context, "legacy");
            defaultProvider = OSSL_PROVIDER_load(context, "default");
            require(context != nullptr && legacyProvider != nullptr && defaultProvider != nullptr,
                    "legacy provider");
        }
        STACK_OF(X509)* authorities = sk_X509_new_null();
        sk_X509_push(authorities, intermediate.get());
        PKCS12* bundle = PKCS12_create_ex(passphrase.c_str(), "leaf", leafKey.get(), leaf.get(), authorities,
                                          legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0,
                                          legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0, 0, 0, 0, context, nullptr);
        sk_X509_free(authorities);
        std::string out;
        if (bundle != nullptr) {
            unsigned char* buffer = nullptr;
            const int size = i2d_PKCS12(bundle, &buffer);
            if (size > 0) out.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
            OPENSSL_free(buffer);
            PKCS12_free(bundle);
        }
        if (legacy) {
            OSSL_PROVIDER_unload(legacyProvider);
            OSSL_PROVIDER_unload(defaultProvider);
            OSSL_LIB_CTX_free(context);
        }
        require(!out.empty(), "PKCS#12 bundle");
        ERR_clear_error();
        return out;
    }
};

// The common names of the chain the server presented to `client`, leaf first.
inline std::vector<std::string> presentedNames(const SSL* client) {
    std::vector<std::string> names;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            char name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)), NID_commonName, name,
                                      sizeof name);
            names.emplace_back(name);
        }
    }
    return names;
}

// What a client saw of one in-memory handshake.
// Joins a server and a client through an in-memory BIO pair, each in its
// role, so their handshake runs without sockets.
inline void connectInMemory(SSL* server, SSL* client) {
    BIO* serverBio = nullptr;
    BIO* clientBio = nullptr;
    require(BIO_new_bio_pair(&serverBio, 0, &clientBio, 0) == 1, "BIO pair");
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
}

struct HandshakeResult {
    bool completed = false;
    int version = 0;                            // SSL_version of the client
    long verifyResult = -1;                     // SSL_get_verify_result of the client
    std::vector<std::string> presentedSubjects;  // the server's chain as sent, leaf first (DER)
};

// Runs a handshake between a server on `serverContext` and a client that
// trusts `trustedRoot` only, checks the name 127.0.0.1 and speaks TLS from
// 1.2 up to `clientMaxVersion`. Bounded: a handshake takes a few rounds.
inline HandshakeResult handshake(SSL_CTX* serverContext, X509* trustedRoot, int clientMaxVersion = TLS1_3_VERSION) {
    std::unique_ptr<SSL_CTX, SSLCtxFree> clientContext(SSL_CTX_new(TLS_client_method()));
    require(clientContext != nullptr, "client context");
    SSL_CTX_set_min_proto_version(clientContext.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(clientContext.get(), clientMaxVersion);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), trustedRoot);
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);

    std::unique_ptr<SSL, SSLFree> server(SSL_new(serverContext));
    std::unique_ptr<SSL, SSLFree> client(SSL_new(clientContext.get()));
    require(server != nullptr && client != nullptr, "SSL_new");
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), "127.0.0.1");
    connectInMemory(server.get(), client.get());

    const auto pending = [](SSL* ssl, int rc) {
        const int error = SSL_get_error(ssl, rc);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    };
    HandshakeResult result;
    for (int round = 0; round < 20; ++round) {
        const int clientRc = SSL_do_handshake(client.get());
        const int serverRc = SSL_do_handshake(server.get());
        if (clientRc == 1 && serverRc == 1) {
            result.completed = true;
            break;
        }
        if ((clientRc != 1 && !pending(client.get(), clientRc)) ||
            (serverRc != 1 && !pending(server.get(), serverRc))) {
            break;
        }
    }
    ERR_clear_error();
    result.version = SSL_version(client.get());
    result.verifyResult = SSL_get_verify_result(client.get());
    result.presentedSubjects = presentedNames(client.get());
    return result;
}

}  // namespace kestrane::testing
