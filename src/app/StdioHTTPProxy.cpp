#include "app/StdioHTTPProxy.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "app/CurlLibrary.h"
#include "app/TerminationSignalWatcher.h"
#include "cli/RemoteCommandHelpers.h"
#include "core/KestraneIdentity.h"
#include "core/RemoteError.h"
#include "core/ServiceError.h"
#include "remote/http/RPCRequestInspection.h"
#include "remote/tls/TLSIdentity.h"
#include "support/Json.h"
#include "support/Text.h"
#include "support/Url.h"

namespace kestrane::AgentIntegrationCommands {

namespace {

constexpr long kShortTimeoutMs = 4'000;
constexpr long kLongTimeoutMs = 120'000;
constexpr long kCloseTimeoutMs = 2'000;

// The methods that answer at once; everything else (tools/call among them)
// may wait for a person's approval.
constexpr std::array<std::string_view, 7> kShortMethods = {
    "initialize", "notifications/initialized", "initialized", "tools/list", "ping", "prompts/list", "resources/list",
};

constexpr std::string_view kInitializedNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::optional<std::string> option(const CommandLine& options, const Environment& environment,
                                  std::initializer_list<std::string_view> flags, std::string_view variable) {
    for (std::string_view flag : flags) {
        if (std::optional<std::string> value = options.value(flag)) return value;
    }
    return environment.get(variable);
}

bool isHTTPS(std::string_view url) {
    const std::optional<UrlAuthority> authority = parseUrlAuthority(url);
    return authority && Text::asciiLower(authority->scheme) == "https";
}

bool bodyHasMutatingToolCall(std::string_view body) {
    return RPCRequestInspection::inspectBody(body).hasMutatingToolCall;
}

// The certificates of the CA file as PEM text. Fails closed: a file that
// cannot be read, or holds no certificate, stops the start (exit 78) rather
// than silently trusting every publicly trusted certificate.
std::string loadTrustAnchorsPEM(const std::string& path) {
    const std::vector<TLSCertificate> certificates = loadPEMCertificates(path);
    if (certificates.empty()) {
        throw RemoteError(RemoteErrorCode::transportFailure, 502, -32051, 78,
                          "CA certificate file contains no valid PEM blocks: " + path);
    }
    std::string pem;
    for (const TLSCertificate& certificate : certificates) pem += certificate.pem();
    return pem;
}

// The session id a reply hands out: the last "mcp-session-id" header whose
// trimmed value is not blank.
std::optional<std::string> replySessionId(const ProxyHTTPReply& reply) {
    std::optional<std::string> found;
    for (const auto& [name, value] : reply.headers) {
        if (Text::asciiLower(name) != "mcp-session-id") continue;
        std::string trimmed = Text::trimWhitespaceAndNewlines(value);
        if (!trimmed.empty()) found = std::move(trimmed);
    }
    return found;
}

// The reply body as one output line (without its line feed): compact JSON
// for an object or array, else the text with carriage returns removed and
// line feeds turned into spaces.
std::string oneLine(std::string_view body) {
    try {
        const Json document = parseJson(body);
        if (document.is_object() || document.is_array()) return writeJson(document);
    } catch (const JsonParseError&) {
        // not JSON: flattened text below
    }
    std::string text = Text::sanitizeUtf8(body);
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// --- libcurl ---------------------------------------------------------------

struct Exchange {
    const CurlApi* api = nullptr;
    CURL* handle = nullptr;
    ProxyBodySink* sink = nullptr;
    bool decided = false;
    ProxyHTTPReply reply;
};

// The body of the final response goes to the sink when it takes the status,
// else into the reply.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    if (!exchange->decided) {
        exchange->decided = true;
        long status = 0;
        exchange->api->easyGetinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        exchange->reply.sunk = exchange->sink != nullptr && exchange->sink->takes(status);
    }
    if (exchange->reply.sunk) {
        exchange->sink->write(std::string_view(data, size * count));
    } else {
        exchange->reply.body.append(data, size * count);
    }
    return size * count;
}

// Header lines of every response of the exchange arrive here; a status line
// starts over, so only the final response's headers stay.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange->reply.headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        exchange->reply.headers.emplace_back(Text::trimWhitespaceAndNewlines(line.substr(0, colon)),
                                             Text::trimWhitespaceAndNewlines(line.substr(colon + 1)));
    }
    return size * count;
}

// One easy handle, reused for every exchange so the connection stays open.
class CurlProxyHTTPClient final : public ProxyHTTPClient {
  public:
    explicit CurlProxyHTTPClient(std::optional<std::string> caBundlePEM) : caBundlePEM_(std::move(caBundlePEM)) {
        api_ = curlApi();
        CURL* handle = api_ != nullptr ? api_->easyInit() : nullptr;
        if (handle == nullptr) {
            throw RemoteError(RemoteErrorCode::transportFailure, 502, -32051, 74,
                              "The HTTP client library (libcurl) could not be loaded.");
        }
        handle_ = handle;
        const auto setopt = api_->easySetopt;
        setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Never followed: the bearer token must not travel to another origin.
        setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
        // Loopback endpoints are reached directly, whatever proxy the
        // environment names.
        setopt(handle_, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
        setopt(handle_, CURLOPT_WRITEFUNCTION, collectBody);
        setopt(handle_, CURLOPT_HEADERFUNCTION, collectHeader);
        setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
        setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (caBundlePEM_) {
            // Only these roots: no bundle file and no directory of the system's.
            curl_blob blob{caBundlePEM_->data(), caBundlePEM_->size(), CURL_BLOB_COPY};
            setopt(handle_, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            setopt(handle_, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            setopt(handle_, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    ~CurlProxyHTTPClient() override { api_->easyCleanup(handle_); }
    CurlProxyHTTPClient(const CurlProxyHTTPClient&) = delete;
    CurlProxyHTTPClient& operator=(const CurlProxyHTTPClient&) = delete;

    ProxyHTTPOutcome send(const ProxyHTTPRequest& request) override {
        const auto setopt = api_->easySetopt;
        const std::string url(request.url);
        std::vector<std::string> lines;
        if (request.method == "POST") {
            lines = {"Content-Type: application/json", "Accept: application/json",
                     // libcurl would wait a second for "100 Continue" before a
                     // body over 1 KiB; the endpoints never send one.
                     "Expect:"};
        }
        if (!request.token.empty()) lines.push_back("Authorization: Bearer " + std::string(request.token));
        if (request.sessionId) lines.push_back("Mcp-Session-Id: " + std::string(*request.sessionId));
        curl_slist* headers = nullptr;
        for (const std::string& line : lines) {
            curl_slist* appended = api_->slistAppend(headers, line.c_str());
            if (appended == nullptr) {
                api_->slistFreeAll(headers);
                return {std::nullopt, "out of memory building the request headers"};
            }
            headers = appended;
        }
        const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, api_->slistFreeAll);

        Exchange exchange{.api = api_, .handle = handle_, .sink = request.sink, .decided = false, .reply = {}};
        errorBuffer_[0] = '\0';
        setopt(handle_, CURLOPT_URL, url.c_str());
        setopt(handle_, CURLOPT_HTTPHEADER, headerList.get());
        setopt(handle_, CURLOPT_TIMEOUT_MS, request.timeoutMs);
        setopt(handle_, CURLOPT_WRITEDATA, &exchange);
        setopt(handle_, CURLOPT_HEADERDATA, &exchange);
        if (request.method == "POST") {
            setopt(handle_, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
            setopt(handle_, CURLOPT_POST, 1L);
            setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            setopt(handle_, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            setopt(handle_, CURLOPT_HTTPGET, 1L);
            setopt(handle_, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
        }
        const CURLcode code = api_->easyPerform(handle_);
        setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        if (code != CURLE_OK) {
            std::string failure = errorBuffer_[0] != '\0' ? std::string(errorBuffer_.data()) : api_->easyStrerror(code);
            return {std::nullopt, std::move(failure)};
        }
        api_->easyGetinfo(handle_, CURLINFO_RESPONSE_CODE, &exchange.reply.status);
        return {std::move(exchange.reply), {}};
    }

  private:
    const CurlApi* api_ = nullptr;
    CURL* handle_ = nullptr;
    std::optional<std::string> caBundlePEM_;
    std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
};

}  // namespace

ProxyEndpointCheck checkProxyEndpoint(std::string_view url) {
    const std::optional<UrlAuthority> authority = parseUrlAuthority(url);
    if (!authority || authority->scheme.empty() || authority->host.empty()) return ProxyEndpointCheck::unparsable;
    const std::string scheme = Text::asciiLower(authority->scheme);
    const std::string host = Text::asciiLower(authority->host);
    if (scheme == "https") return ProxyEndpointCheck::usable;
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1")) {
        return ProxyEndpointCheck::usable;
    }
    return ProxyEndpointCheck::plaintextNonLoopback;
}

ProxyConfiguration readProxyConfiguration(const CommandLine& options, const Environment& environment) {
    ProxyConfiguration configuration;
    const std::string primary = Text::trimWhitespaceAndNewlines(
        option(options, environment, {"--url", "--endpoint"}, "KESTRANE_REMOTE_URL").value_or(""));
    switch (checkProxyEndpoint(primary)) {
        case ProxyEndpointCheck::unparsable:
            throw ServiceError::invalidParameter("--url", std::string(kProxyUsage));
        case ProxyEndpointCheck::plaintextNonLoopback:
            throw RemoteError::plaintextNonLoopback();
        case ProxyEndpointCheck::usable:
            break;
    }
    configuration.endpoints.push_back(primary);
    const std::string fallback = Text::trimWhitespaceAndNewlines(
        option(options, environment, {"--fallback-url"}, "KESTRANE_REMOTE_FALLBACK_URL").value_or(""));
    if (checkProxyEndpoint(fallback) == ProxyEndpointCheck::usable && fallback != primary) {
        configuration.endpoints.push_back(fallback);
    }
    configuration.token = option(options, environment, {"--token"}, "KESTRANE_REMOTE_TOKEN").value_or("");

    const std::string caPath = Text::trimWhitespaceAndNewlines(
        option(options, environment, {"--ca-cert"}, "KESTRANE_TLS_CA_CERT").value_or(""));
    if (!caPath.empty()) configuration.caCertPath = KestraneIdentity::expandUserPath(caPath, environment);
    // A loopback "http" endpoint has no use for the CA, so a variable set for
    // other purposes cannot stop it.
    if (configuration.caCertPath &&
        std::any_of(configuration.endpoints.begin(), configuration.endpoints.end(), isHTTPS)) {
        configuration.caBundlePEM = loadTrustAnchorsPEM(*configuration.caCertPath);
    }
    return configuration;
}

// --- lines -------------------------------------------------------------------

std::vector<std::string> ProxyLineReader::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> messages;
    size_t start = 0;
    for (size_t newline = pending_.find('\n'); newline != std::string::npos;
         newline = pending_.find('\n', start)) {
        std::string_view line(pending_.data() + start, newline - start);
        start = newline + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string message = Text::trimWhitespaceAndNewlines(Text::sanitizeUtf8(line));
        if (!message.empty()) messages.push_back(std::move(message));
    }
    pending_.erase(0, start);
    return messages;
}

// --- answer lines ----------------------------------------------------------------

bool ProxyLineWriter::takes(long status) {
    // A new exchange: what an earlier one that failed early left is dropped.
    if (!streaming_) held_.clear();
    return status >= 200 && status < 300 && status != 202 && status != 204;
}

void ProxyLineWriter::write(std::string_view bytes) {
    if (streaming_) return emit(bytes);
    held_.append(bytes);
    if (held_.size() <= holdLimit_) return;
    streaming_ = true;
    const size_t first = held_.find_first_not_of(" \t\r\n");
    json_ = first != std::string::npos && (held_[first] == '{' || held_[first] == '[');
    std::string held = std::move(held_);
    held_.clear();
    emit(held);
}

void ProxyLineWriter::emit(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    if (json_) {
        // White space outside strings goes; strings stay byte for byte (but
        // for raw line breaks, which valid JSON never has there).
        for (char c : bytes) {
            if (inString_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
                // A raw line break has no place in a JSON string; it must
                // not break the one line either.
                if (c == '\r') continue;
                out.push_back(c == '\n' ? ' ' : c);
            } else if (c == '"') {
                inString_ = true;
                out.push_back(c);
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                out.push_back(c);
            }
        }
    } else {
        // Text: a character cut by the chunk's end waits for its other bytes,
        // so only truly invalid sequences are replaced.
        std::string text = std::move(partialUtf8_);
        partialUtf8_.clear();
        text.append(bytes);
        size_t keep = 0;
        for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
            const auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) != 0x80) {
                const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
                if (length > back) keep = back;
                break;
            }
        }
        partialUtf8_ = text.substr(text.size() - keep);
        text.resize(text.size() - keep);
        for (char c : Text::sanitizeUtf8(text)) {
            if (c != '\r') out.push_back(c == '\n' ? ' ' : c);
        }
    }
    out_ << out;
}

void ProxyLineWriter::finish() {
    if (!streaming_) {
        if (held_.empty()) return;
        out_ << oneLine(held_) << '\n';
        out_.flush();
        return;
    }
    if (!partialUtf8_.empty()) {
        std::string rest = Text::sanitizeUtf8(partialUtf8_);
        partialUtf8_.clear();
        out_ << rest;
    }
    out_ << '\n';
    out_.flush();
}

void ProxyLineWriter::abandon() {
    if (!streaming_) return;
    out_ << '\n';
    out_.flush();
}

// --- the relay -----------------------------------------------------------------

StdioProxySession::StdioProxySession(std::vector<std::string> endpoints, std::string token,
                                     ProxyHTTPClient& client, MutatingCallTest isMutatingCall, std::ostream& out)
    : endpoints_(std::move(endpoints)),
      token_(std::move(token)),
      client_(client),
      isMutatingCall_(std::move(isMutatingCall)),
      out_(out) {}

std::optional<StdioProxySession::Answered> StdioProxySession::tryEndpoints(
    size_t start, std::string_view body, std::optional<std::string_view> sessionId, long timeoutMs,
    ProxyLineWriter* sink) {
    for (size_t attempt = 0; attempt < endpoints_.size(); ++attempt) {
        const size_t index = (start + attempt) % endpoints_.size();
        ProxyHTTPOutcome outcome = client_.send(ProxyHTTPRequest{.method = "POST",
                                                                 .url = endpoints_[index],
                                                                 .body = body,
                                                                 .token = token_,
                                                                 .sessionId = sessionId,
                                                                 .timeoutMs = timeoutMs,
                                                                 .sink = sink});
        if (outcome.reply) return Answered{index, std::move(*outcome.reply)};
        lastFailure_ = std::move(outcome.failure);
        // Part of the answer is out already: another endpoint cannot redo it.
        if (sink != nullptr && sink->started()) break;
    }
    return std::nullopt;
}

bool StdioProxySession::reopenSession(size_t start) {
    const std::optional<Answered> opened =
        tryEndpoints(start, *rememberedInitialize_, std::nullopt, kShortTimeoutMs);
    if (!opened || opened->reply.status != 200) return false;
    std::optional<std::string> newSession = replySessionId(opened->reply);
    if (!newSession) return false;
    adopt(std::move(newSession), opened->index);
    (void)tryEndpoints(preferred_, kInitializedNotification, *sessionId_, kShortTimeoutMs);
    return true;
}

void StdioProxySession::relay(const std::string& body) {
    Json id = nullptr;
    bool hasId = true;
    std::optional<std::string> method;
    try {
        const Json document = parseJson(body);
        if (document.is_object()) {
            const auto found = document.find("id");
            hasId = found != document.end();
            if (hasId) id = *found;
            if (const auto name = document.find("method"); name != document.end() && name->is_string()) {
                method = name->get<std::string>();
            }
        }
    } catch (const JsonParseError&) {
        // forwarded unchanged, answered as a request with a null id
    }
    const bool isInitialize = method == "initialize";
    const long timeoutMs =
        method && std::find(kShortMethods.begin(), kShortMethods.end(), *method) != kShortMethods.end()
            ? kShortTimeoutMs
            : kLongTimeoutMs;
    if (isInitialize) {
        adopt(std::nullopt, preferred_);
        rememberedInitialize_ = body;
    }

    // The answer of a request is written as it arrives; a notification's is
    // never written, so it is not taken.
    ProxyLineWriter line(out_);
    ProxyLineWriter* sink = hasId ? &line : nullptr;
    const auto failed = [&] {
        line.abandon();
        if (hasId) writeJSONRPCError(id, -32051, "Remote Kestrane transport error: " + lastFailure_, out_);
    };
    const std::optional<std::string> sentSession = sessionId_;
    std::optional<Answered> answered = tryEndpoints(preferred_, body, sentSession, timeoutMs, sink);
    if (!answered) return failed();
    adopt(sessionId_, answered->index);

    if (answered->reply.status == 404 && !isInitialize && sessionId_ && rememberedInitialize_ &&
        reopenSession(answered->index) && !isMutatingCall_(body)) {
        std::optional<Answered> again = tryEndpoints(preferred_, body, *sessionId_, timeoutMs, sink);
        if (!again) return failed();
        adopt(sessionId_, again->index);
        answered = std::move(again);
    }
    answer(id, hasId, answered->reply, line);
}

void StdioProxySession::answer(const Json& id, bool hasId, const ProxyHTTPReply& reply, ProxyLineWriter& line) {
    if (std::optional<std::string> newSession = replySessionId(reply)) adopt(std::move(newSession), preferred_);
    if (reply.sunk) return line.finish();
    if (reply.status == 202 || reply.status == 204) return;
    if (reply.status >= 400) {
        if (!hasId) return;
        const std::string status = std::to_string(reply.status);
        const std::string detail =
            !reply.body.empty() && Text::isValidUtf8(reply.body) ? reply.body : "HTTP " + status;
        writeJSONRPCError(id, -32050, "Remote Kestrane HTTP " + status + ": " + detail, out_);
        return;
    }
    if (reply.body.empty() || !hasId) return;
    writeLine(oneLine(reply.body));
}

void StdioProxySession::writeLine(std::string_view line) {
    out_ << line << '\n';
    out_.flush();
}

void StdioProxySession::adopt(std::optional<std::string> sessionId, size_t preferred) {
    const std::lock_guard guard(stateLock_);
    sessionId_ = std::move(sessionId);
    preferred_ = preferred;
}

void StdioProxySession::close() {
    closeWith(client_);
}

void StdioProxySession::closeWith(ProxyHTTPClient& client) {
    std::optional<std::string> sessionId;
    std::string url;
    {
        const std::lock_guard guard(stateLock_);
        sessionId = sessionId_;
        url = endpoints_[preferred_];
    }
    if (!sessionId) return;
    (void)client.send(ProxyHTTPRequest{.method = "DELETE", .url = url, .body = {}, .token = token_,
                                       .sessionId = *sessionId, .timeoutMs = kCloseTimeoutMs});
}

void writeJSONRPCError(const Json& id, int code, std::string_view message, std::ostream& out) {
    const Json object = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    const std::string line = writeJson(object);
    out << line << '\n';
    out.flush();
}

std::optional<std::string> probeEndpoint(const std::string& url, const std::string& token, long timeoutMs) {
    try {
        CurlProxyHTTPClient client(std::nullopt);
        constexpr std::string_view kProbe =
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"kestrane-hand-over-probe","version":"1"}}})";
        const ProxyHTTPOutcome opened = client.send(
            ProxyHTTPRequest{.method = "POST", .url = url, .body = kProbe, .token = token, .sessionId = std::nullopt,
                             .timeoutMs = timeoutMs});
        if (!opened.reply) return opened.failure;
        if (opened.reply->status != 200) return "HTTP " + std::to_string(opened.reply->status);
        const std::optional<std::string> sessionId = replySessionId(*opened.reply);
        if (!sessionId) return std::string("no session id in the answer");
        (void)client.send(ProxyHTTPRequest{.method = "DELETE", .url = url, .body = {}, .token = token,
                                           .sessionId = *sessionId, .timeoutMs = kCloseTimeoutMs});
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

int32_t runProxy(const CommandLine& options, const Environment& environment, int inputFd, std::ostream& out) {
    ::signal(SIGPIPE, SIG_IGN);
    ProxyConfiguration configuration = readProxyConfiguration(options, environment);
    // Ended by a signal, the proxy closes its session as at the end of input
    // (the client may be gone for good), on a handle of its own since the
    // main thread may be in the middle of an exchange; then it dies of the signal.
    TerminationSignalWatcher signals;
    CurlProxyHTTPClient closingClient(configuration.caBundlePEM);
    CurlProxyHTTPClient client(std::move(configuration.caBundlePEM));
    StdioProxySession session(std::move(configuration.endpoints), std::move(configuration.token), client,
                              bodyHasMutatingToolCall, out);
    signals.setCleanup([&] { session.closeWith(closingClient); });
    ProxyLineReader reader;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(inputFd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // end of input (a read error ends it too)
        for (const std::string& message : reader.feed(std::string_view(buffer.data(), static_cast<size_t>(count)))) {
            session.relay(message);
        }
    }
    signals.setCleanup({});
    session.close();
    return 0;
}

}  // namespace kestrane::AgentIntegrationCommands
