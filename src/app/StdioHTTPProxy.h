#pragma once
// `kestrane proxy`: relays a stdio MCP client to a remote Streamable HTTP
// endpoint (a `serve` listener or the local app broker).
//
// Strictly sequential: one line of standard input is one JSON-RPC message,
// posted and answered (one line of standard output, flushed) before the next
// line is read. The proxy keeps the endpoint's Mcp-Session-Id, fails over
// between a primary and a fallback endpoint (the one that last answered is
// tried first), re-opens a session the endpoint forgot (404) by replaying the
// client's last "initialize", and closes the session with DELETE when
// standard input ends or SIGTERM, SIGINT or SIGHUP ends the proxy. Remote
// failures become JSON-RPC error lines (-32051 no HTTP answer, -32050 an HTTP
// error status) for messages with an id, and nothing for notifications; only
// the end of standard input or a termination signal ends it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/OperatorContext.h"
#include "support/Environment.h"
#include "support/JsonFwd.h"

namespace kestrane::AgentIntegrationCommands {

inline constexpr std::string_view kProxyUsage =
    "Usage: kestrane proxy --url <endpoint> [--fallback-url <endpoint>] [--token <zvt_sess_...>] "
    "[--ca-cert <ca.crt>]";

// How an endpoint URL (already trimmed) may be used.
enum class ProxyEndpointCheck {
    usable,                // "https", or "http" to 127.0.0.1, localhost or ::1 (letter case ignored)
    unparsable,            // not an absolute URL with a scheme and a host
    plaintextNonLoopback,  // any other scheme or host
};
[[nodiscard]] ProxyEndpointCheck checkProxyEndpoint(std::string_view url);

// What the proxy runs with.
struct ProxyConfiguration {
    std::vector<std::string> endpoints;  // the primary, then the fallback when usable and different
    std::string token;                   // used unchanged; empty: no Authorization header
    // The CA file (trimmed, "~" expanded) whose certificates are the only
    // trusted roots of "https" endpoints; absent when none was given.
    std::optional<std::string> caCertPath;
    // Those certificates as PEM text, loaded when a CA file was given and an
    // endpoint is "https"; absent otherwise (the system's roots apply).
    std::optional<std::string> caBundlePEM;
};

// Reads "--url" (else "--endpoint", else KESTRANE_REMOTE_URL),
// "--fallback-url" (KESTRANE_REMOTE_FALLBACK_URL), "--token"
// (KESTRANE_REMOTE_TOKEN) and "--ca-cert" (KESTRANE_TLS_CA_CERT), each flag
// by the command line's common rule and the variable only when the flag yields
// nothing. Throws ServiceError::invalidParameter("--url", kProxyUsage) for a
// missing, blank or unparsable primary, RemoteError plaintextNonLoopback
// for a primary that would send the token in clear text off this machine,
// and RemoteError transportFailure (exit 78) for a CA file that cannot be
// read or holds no certificate when an endpoint is "https". A fallback that
// is unusable or equal to the primary is dropped without a word.
[[nodiscard]] ProxyConfiguration readProxyConfiguration(const CommandLine& options,
                                                        const Environment& environment);

// Takes the body of a reply as it arrives instead of the reply holding it,
// when it wants replies of that status.
class ProxyBodySink {
  public:
    virtual ~ProxyBodySink() = default;
    [[nodiscard]] virtual bool takes(long status) = 0;
    virtual void write(std::string_view bytes) = 0;
};

// One answer line on standard output, written as the body arrives so a large
// reply is never held whole: up to `holdLimit` bytes are kept and, at
// finish(), written as before (compact JSON for an object or array, else the
// text with carriage returns removed and line feeds made spaces). A longer
// body is written as it comes: one whose first non-blank byte opens an object
// or array loses the white space outside its strings; any other becomes text
// as above, invalid UTF-8 replaced.
class ProxyLineWriter final : public ProxyBodySink {
  public:
    static constexpr size_t defaultHoldLimit = 256 * 1024;
    explicit ProxyLineWriter(std::ostream& out, size_t holdLimit = defaultHoldLimit)
        : out_(out), holdLimit_(holdLimit) {}

    // 2xx other than 202 and 204: the replies whose body is the answer line.
    [[nodiscard]] bool takes(long status) override;
    void write(std::string_view bytes) override;
    // Writes the line (nothing for an empty body) and its line feed.
    void finish();
    // The exchange failed after part of the line was written: ends that line.
    void abandon();
    [[nodiscard]] bool started() const { return streaming_; }

  private:
    void emit(std::string_view bytes);

    std::ostream& out_;
    size_t holdLimit_;
    std::string held_;
    bool streaming_ = false;
    bool json_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    std::string partialUtf8_;  // text mode: the bytes of a character cut by the chunk's end
};

// One HTTP exchange of the proxy.
struct ProxyHTTPRequest {
    std::string_view method;  // "POST" (JSON body) or "DELETE" (no body)
    std::string_view url;
    std::string_view body;
    std::string_view token;  // empty: no Authorization header
    std::optional<std::string_view> sessionId;
    long timeoutMs = 0;
    // When set and it takes the reply's status, the body goes to it.
    ProxyBodySink* sink = nullptr;
};

struct ProxyHTTPReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, of the final response
    std::string body;       // empty when the request's sink took it
    bool sunk = false;      // the request's sink took the body
};

// A reply, or the description of why none came (refused, TLS, timeout...).
struct ProxyHTTPOutcome {
    std::optional<ProxyHTTPReply> reply;
    std::string failure;
};

// The HTTP client behind the proxy; blocks for the whole exchange.
class ProxyHTTPClient {
  public:
    virtual ~ProxyHTTPClient() = default;
    [[nodiscard]] virtual ProxyHTTPOutcome send(const ProxyHTTPRequest& request) = 0;
};

// Cuts standard-input bytes into messages: at each line feed, one trailing
// carriage return dropped, invalid UTF-8 replaced, white space and line
// breaks trimmed, blank lines skipped. Bytes after the last line feed wait;
// nothing flushes them (an unterminated last line is never a message).
class ProxyLineReader {
  public:
    [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);

  private:
    std::string pending_;
};

// Whether a JSON-RPC body holds a tools/call of a tool that changes the
// desktop or the user's files: such a call is never sent twice.
using MutatingCallTest = std::function<bool(std::string_view body)>;

// The relay state of one proxy run. Single-threaded.
class StdioProxySession {
  public:
    // `client` and `out` outlive the session; `endpoints` is not empty.
    StdioProxySession(std::vector<std::string> endpoints, std::string token, ProxyHTTPClient& client,
                      MutatingCallTest isMutatingCall, std::ostream& out);

    // Posts one message (a trimmed, non-empty line) and writes its answer, if
    // any, as one flushed line.
    void relay(const std::string& body);

    // The end of standard input: DELETE of the held session (2 s, outcome
    // ignored) at the preferred endpoint.
    void close();
    // The same through `client`; safe beside a relay running on another thread.
    void closeWith(ProxyHTTPClient& client);

    [[nodiscard]] size_t preferredIndex() const { return preferred_; }
    [[nodiscard]] const std::optional<std::string>& sessionId() const { return sessionId_; }

  private:
    struct Answered {
        size_t index;
        ProxyHTTPReply reply;
    };
    // Tries each endpoint once from `start`, wrapping; the first HTTP reply
    // of any status ends the loop. Records the last failure.
    // A sink that has started writing stops the tries: its line is committed.
    std::optional<Answered> tryEndpoints(size_t start, std::string_view body,
                                         std::optional<std::string_view> sessionId, long timeoutMs,
                                         ProxyLineWriter* sink = nullptr);
    // Re-opens a session after a 404 from endpoint `start`; true when a new
    // session id was adopted.
    bool reopenSession(size_t start);
    void answer(const Json& id, bool hasId, const ProxyHTTPReply& reply, ProxyLineWriter& line);
    // Sets the held session and the preferred endpoint under stateLock_.
    void adopt(std::optional<std::string> sessionId, size_t preferred);
    void writeLine(std::string_view line);

    std::vector<std::string> endpoints_;
    std::string token_;
    ProxyHTTPClient& client_;
    MutatingCallTest isMutatingCall_;
    std::ostream& out_;
    std::mutex stateLock_;  // written on the relaying thread, read by closeWith from any
    size_t preferred_ = 0;
    std::optional<std::string> sessionId_;
    std::optional<std::string> rememberedInitialize_;
    std::string lastFailure_;
};

// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}
// compact with one line feed on `out`, flushed. Throws JsonWriteError (and
// writes nothing) when the id cannot be serialized.
void writeJSONRPCError(const Json& id, int code, std::string_view message, std::ostream& out);

// Opens one session at `url` (plain HTTP, `token`) and deletes it again:
// nothing when an initialize was answered 200 with a session id within
// `timeoutMs`, else why not.
[[nodiscard]] std::optional<std::string> probeEndpoint(const std::string& url, const std::string& token,
                                                       long timeoutMs);

// `kestrane proxy` (and the hand-over of `kestrane mcp` to the app broker)
// with its command line. Reads `inputFd` until it ends and
// writes answers on `out`; returns 0. Ignores SIGPIPE. Throws the
// configuration errors of readProxyConfiguration, and RemoteError
// transportFailure when the HTTP library cannot be loaded, before reading any
// input.
[[nodiscard]] int32_t runProxy(const CommandLine& options, const Environment& environment, int inputFd,
                               std::ostream& out);

}  // namespace kestrane::AgentIntegrationCommands
