#pragma once
// The seam between the remote MCP logic and the byte transports: one parsed
// HTTP request in, one reply out, the peer of a tunnel frame, the per-reply
// delivery tracker, and the interface every transport driver implements.
//
// A reply counts as delivered only when the transport wrote it without a
// failure. The tracker tells every interested party exactly once when the
// peer went away before the reply began, or the connection failed at any
// time up to the end of the write; that report decides whether a mutating
// call whose connection dropped pauses remote work.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "core/RemoteContracts.h"
#include "support/JsonFwd.h"

namespace kestrane {

enum class TransportKind { stdio, streamableHTTP, reverseWebSocket };

// "stdio", "streamable_http", "reverse_websocket".
[[nodiscard]] std::string_view toString(TransportKind kind);
[[nodiscard]] std::optional<TransportKind> transportKindFromString(std::string_view text);

// Who sent one tunnel frame; the driver fills it for every inbound frame.
struct RemotePeerContext {
    std::string sessionId{};
    std::string deviceId{};
    std::string operatorKeyId{};
    TransportKind transportKind = TransportKind::reverseWebSocket;
    std::string remoteAddress{};
    int64_t turnBudgetRemaining = 0;

    friend bool operator==(const RemotePeerContext&, const RemotePeerContext&) = default;
};

// JSON form (RemoteTransportContractJson.cpp): keys are the field names, the
// transport kind its text. The reader requires every key and throws
// JsonDecodeError.
[[nodiscard]] Json toJson(const RemotePeerContext& peer);
[[nodiscard]] RemotePeerContext remotePeerContextFromJson(const Json& json);

// The header fields of one request: every name and value in one buffer and
// a small index of where each sits, so a request's headers cost two
// allocations however many there are. Names keep their spelling. Lookups
// compare names in ASCII without regard to case and never allocate.
class RemoteHeaderFields {
  public:
    RemoteHeaderFields() = default;

    // Room for `count` fields whose names and values take `textBytes` bytes.
    void reserve(size_t count, size_t textBytes);
    // Adds a field after the others. Repeats are not looked for: lookups
    // answer the first field of a name.
    void append(std::string_view name, std::string_view value) {
        entries_.push_back(Entry{text_.size(), name.size(), value.size()});
        text_.append(name);
        text_.append(value);
    }
    // Appends `more` to the value of the field added last; no-op when empty.
    void extendLastValue(std::string_view more) {
        if (entries_.empty() || more.empty()) return;
        entries_.back().valueSize += more.size();
        text_.append(more);
    }

    [[nodiscard]] size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    // The name and the value of field `index` (< size()); views into this object.
    [[nodiscard]] std::string_view name(size_t index) const;
    [[nodiscard]] std::string_view value(size_t index) const;
    // The value of the first field whose name equals `name` when both are
    // lower-cased in ASCII; nullopt when none does.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;

    // The same fields, whatever their order (a request's names are unique).
    friend bool operator==(const RemoteHeaderFields& a, const RemoteHeaderFields& b);

  private:
    struct Entry {
        size_t nameAt = 0;  // the value follows the name in text_
        size_t nameSize = 0;
        size_t valueSize = 0;
    };
    std::string text_;
    std::vector<Entry> entries_;
};

// One parsed HTTP request. Immutable.
class RemoteInboundRequest {
  public:
    using Headers = std::map<std::string, std::string>;

    // Stores the method upper-cased (ASCII) and everything else as given;
    // the headers in the map's order.
    RemoteInboundRequest(std::string method, std::string path, Headers headers, std::string body,
                         std::string remoteAddress);
    // The same with the fields as given (the codec's form: names unique when
    // compared without case, in the order they arrived). A named maker, so
    // that "{}" for the headers still means the map.
    [[nodiscard]] static RemoteInboundRequest withFields(std::string method, std::string path,
                                                         RemoteHeaderFields fields, std::string body,
                                                         std::string remoteAddress);

    [[nodiscard]] const std::string& method() const { return method_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Every header as a map (a copy: lookups go through header() or headerView()).
    [[nodiscard]] Headers headers() const;
    [[nodiscard]] const std::string& body() const { return body_; }
    // Moves the body out (its storage with it); the request keeps an empty one.
    [[nodiscard]] std::string releaseBody() { return std::exchange(body_, std::string()); }
    [[nodiscard]] const std::string& remoteAddress() const { return remoteAddress_; }

    // The value of the first stored header whose name equals `name` when both
    // are lower-cased in ASCII; nullopt when none does.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The same without a copy: a view valid while this request lives.
    [[nodiscard]] std::optional<std::string_view> headerView(std::string_view name) const {
        return fields_.find(name);
    }

    friend bool operator==(const RemoteInboundRequest&, const RemoteInboundRequest&) = default;

  private:
    RemoteInboundRequest(std::string method, std::string path, std::string body, std::string remoteAddress);

    std::string method_;
    std::string path_;
    RemoteHeaderFields fields_;
    std::string body_;
    std::string remoteAddress_;
};

// One HTTP reply, stored as given.
struct RemoteOutboundResponse {
    int64_t statusCode = 200;
    std::map<std::string, std::string> headers{};
    std::string body{};
    bool isSSEStream = false;  // a Server-Sent Events body: written without a content length

    friend bool operator==(const RemoteOutboundResponse&, const RemoteOutboundResponse&) = default;
};

// One per inbound request or tunnel frame, made by the driver and shared with
// the handler. States: waiting -> sending (markSendingStarted) -> failed, or
// waiting -> failed; failed is final. The callbacks registered before the
// failure run once each, in registration order, on the thread that reports
// it; a callback registered after the failure runs at once on the
// registering thread. Callbacks never run under the tracker's lock, so they
// may call back into the tracker (further reports are no-ops). Thread-safe.
class RemoteDeliveryTracker {
  public:
    using Callback = std::function<void()>;

    RemoteDeliveryTracker() = default;
    RemoteDeliveryTracker(const RemoteDeliveryTracker&) = delete;
    RemoteDeliveryTracker& operator=(const RemoteDeliveryTracker&) = delete;

    [[nodiscard]] bool hasFailedBeforeOrDuringSend() const;
    // The transport begins writing the reply.
    void markSendingStarted();
    // The peer closed its side. A failure only before sending started: a
    // peer that half-closes after the reply began is not one.
    void markPeerEOF();
    // The connection failed (receive or send error, cancellation), also
    // while sending.
    void markTransportFailure();
    // Registers `callback` to run when delivery fails.
    void onDisconnectBeforeDelivery(Callback callback);

  private:
    // Sets the failure flag unless `onlyBeforeSending` and sending started;
    // returns the callbacks to run (empty when nothing changed).
    [[nodiscard]] std::vector<Callback> failLocked(bool onlyBeforeSending);

    mutable std::mutex lock_;
    bool sendingStarted_ = false;
    bool failedBeforeOrDuringSend_ = false;
    std::vector<Callback> callbacks_;
};

// What a tracked HTTP handler returns: the reply and, when given, the
// callback the driver calls once with whether the reply was delivered.
using DeliveryCompletion = std::function<void(bool delivered)>;
struct TrackedResponse {
    RemoteOutboundResponse response;
    DeliveryCompletion onDeliveryComplete;
    // Set by a handler running on the reading thread (RemoteReadingThread)
    // when its answer would wait on something another process holds (a file
    // lock): the driver drops `response` and runs the handler again on its
    // pool, where waiting stalls no other connection.
    bool handOverToPool = false;
};

// Marks the thread that reads connections while a driver runs a quick
// request's handler on it. Code that would block there (a file lock taken
// with waiting) asks `active()` and, when it is, tries without waiting and
// has the request handed over instead. A handler that has begun what must
// not run twice opens a Scope(false): from there on nothing hands the
// request over, and what would wait waits.
class RemoteReadingThread {
  public:
    class Scope {
      public:
        explicit Scope(bool active = true) noexcept : previous_(flag()) { flag() = active; }
        ~Scope() { flag() = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        bool previous_;
    };
    [[nodiscard]] static bool active() noexcept { return flag(); }

  private:
    static bool& flag() noexcept {
        static thread_local bool onReadingThread = false;
        return onReadingThread;
    }
};
// The same for a tunnel frame: no reply bytes means nothing is sent.
struct TrackedReply {
    std::optional<std::string> reply;
    DeliveryCompletion onDeliveryComplete;
};

using RemoteRequestHandler = std::function<RemoteOutboundResponse(const RemoteInboundRequest&)>;
using RemoteTrackedRequestHandler = std::function<TrackedResponse(
    const RemoteInboundRequest&, const std::shared_ptr<RemoteDeliveryTracker>&)>;
// Whether the handler answers a request without waiting on anything slow (a
// person, the desktop, an extension pack, the audit log's flush): a driver
// may then run it on the thread that read the request rather than hand it to
// a pool. A wrong "true" stalls that thread's other connections.
using RemoteQuickRequestTest = std::function<bool(const RemoteInboundRequest&)>;
// Asked once per request whose header block has arrived while its body
// (`bodyBytes` announced) has not: a reply refuses the request from its head
// alone, and the body is read and dropped, never buffered; nullopt lets the
// body be read. Called on the thread that reads the connection.
using RemoteHeadScreen = std::function<std::optional<RemoteOutboundResponse>(const RemoteInboundRequest& head,
                                                                             uint64_t bodyBytes)>;
using RemoteFrameHandler =
    std::function<std::optional<std::string>(const std::string& frame, const RemotePeerContext&)>;
using RemoteTrackedFrameHandler = std::function<TrackedReply(
    const std::string& frame, const RemotePeerContext&, const std::shared_ptr<RemoteDeliveryTracker>&)>;

// Every byte transport. Drivers implement the tracked operations; the plain
// ones are adapters over them whose handler ignores the tracker and gives no
// delivery callback. Handlers and callbacks may be called on any driver
// thread, concurrently for different requests.
//
// A driver, for every inbound request or frame: makes a fresh tracker, calls
// the handler while watching the connection (peer end of stream ->
// markPeerEOF, connection error -> markTransportFailure); when the tracker
// has failed by the time the reply is ready it writes nothing and calls the
// delivery callback with false; otherwise markSendingStarted, the write, and
// the callback with !hasFailedBeforeOrDuringSend() (a write error first marks
// a transport failure). The callback runs at most once per request or frame.
class RemoteTransportDriver {
  public:
    virtual ~RemoteTransportDriver() = default;

    // Each start operation first calls the configuration's
    // validateStartupSecurity() and throws its error unchanged; then it
    // listens (or connects) and returns once ready. Throws RemoteError.
    void startServer(const RemoteServeConfig& config, RemoteRequestHandler handler);
    virtual void startServerWithDeliveryTracking(const RemoteServeConfig& config,
                                                 RemoteTrackedRequestHandler handler) = 0;
    // Requests for which `test` holds may be handled on the thread that read
    // them; it applies to the listeners started after it. Drivers that run
    // every handler where they read it ignore it.
    virtual void setQuickRequestTest(RemoteQuickRequestTest test) { (void)test; }
    // The head screen of the listeners started after it. Drivers that are
    // handed whole requests ignore it.
    virtual void setHeadScreen(RemoteHeadScreen screen) { (void)screen; }
    void connectTunnel(const RemoteConnectConfig& config, std::function<void()> onDisconnect,
                       RemoteFrameHandler handler);
    virtual void connectTunnelWithDeliveryTracking(const RemoteConnectConfig& config,
                                                   std::function<void()> onDisconnect,
                                                   RemoteTrackedFrameHandler handler) = 0;
    // Closes the listener and the tunnel, if any. Never fails.
    virtual void stop() = 0;
    // The TCP port a listening driver bound (what port 0 turned into);
    // nullopt for drivers without a socket and while not listening.
    [[nodiscard]] virtual std::optional<uint16_t> boundPort() const { return std::nullopt; }
};

}  // namespace kestrane
