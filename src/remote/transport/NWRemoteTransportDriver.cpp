#include "remote/transport/NWRemoteTransportDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/RemoteError.h"
#include "remote/http/HTTPFrameCodec.h"
#include "remote/transport/ConnectionShedding.h"
#include "remote/transport/ListenerStream.h"
#include "remote/transport/PlainListenerStream.h"
#include "remote/transport/ReadDeadlineQueue.h"
#include "remote/transport/TLSListenerStream.h"
#include "support/Json.h"
#include "support/LargeWorkScope.h"
#include "support/Numbers.h"
#include "support/Text.h"

namespace kestrane {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kLargestRead = 65536;

RemoteError transportFailure(int32_t exitCode, std::string reason) {
    return RemoteError(RemoteErrorCode::transportFailure, 502, -32051, exitCode, std::move(reason));
}

// The steady clock in seconds: the times the shedding choice compares.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each connection serves one request: its reply says so unless the handler
// already set the header (in any spelling).
void markConnectionClose(RemoteOutboundResponse& response) {
    const bool hasConnection = std::any_of(response.headers.begin(), response.headers.end(), [](const auto& h) {
        return Text::asciiEqualIgnoringCase(h.first, "connection");
    });
    if (!hasConnection) response.headers["Connection"] = "close";
}

// The reply of a connection closed at the connection cap after its request arrived.
RemoteOutboundResponse atCapacityReply() {
    RemoteOutboundResponse response =
        NWRemoteTransportDriver::errorHTTPResponse(503, "The listener is at its connection limit; retry shortly.");
    response.headers["Retry-After"] = "1";
    return response;
}

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(value, 0.0)));
}

}  // namespace

// ---------------------------------------------------------------------------
// State

namespace {

struct Listener {
    explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), retryTimer(strand) {}

    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::optional<std::chrono::steady_clock::time_point> lastAcceptErrorLog;
    RemoteTrackedRequestHandler handler;
    RemoteQuickRequestTest isQuick;
    RemoteHeadScreen headScreen;
    std::shared_ptr<const ListenerParameters> parameters;
    int64_t maxBody = 0;
    size_t maxRead = 0;

    // A large request is read into one buffer sized from its Content-Length,
    // whose storage then becomes the request's body; when the request is
    // done the storage comes back here for the next large one. At most
    // `spareLimit` (one per I/O thread) are kept: a burst of large requests
    // leaves that much behind, and each request of the next burst starts
    // with a buffer that is already mapped.
    // A spare with room for `bytes`, else an empty buffer with that room.
    std::string largeBuffer(size_t bytes) {
        {
            std::lock_guard lock(spareLock);
            for (auto it = spares.begin(); it != spares.end(); ++it) {
                if (it->capacity() < bytes) continue;
                std::string spare = std::move(*it);
                spares.erase(it);
                return spare;
            }
        }
        std::string fresh;
        fresh.reserve(bytes);
        return fresh;
    }
    void giveBack(std::string&& buffer) {
        if (buffer.capacity() < LargeWorkScope::largeInputBytes) return;
        buffer.clear();
        std::lock_guard lock(spareLock);
        if (spares.size() < spareLimit) {
            spares.push_back(std::move(buffer));
        } else if (!spares.empty() && spares.front().capacity() < buffer.capacity()) {
            spares.front() = std::move(buffer);  // the larger one serves more requests
        }
    }
    size_t spareLimit = 1;
    std::mutex spareLock;
    std::vector<std::string> spares;
};

}  // namespace

struct NWRemoteTransportDriver::Impl : std::enable_shared_from_this<NWRemoteTransportDriver::Impl> {
    struct Connection;

    explicit Impl(Options opts)
        : options(std::move(opts)),
          ioThreadCount(resolveIoThreads(options.ioThreads)),
          // One thread: completions queue on it without locks or wake-ups.
          io(ioThreadCount == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
          work(asio::make_work_guard(io)),
          handlerPool(std::max<size_t>(options.handlerThreads, 1)) {
        for (size_t i = 0; i < ioThreadCount; ++i) {
            ioThreads.emplace_back([this] { io.run(); });
        }
    }

    // 0: one I/O thread. A connection's work is sequential, so a second
    // thread only hands completions between threads (a wake-up, a futex and
    // a strand per connection) while the handlers already run on the pool.
    static size_t resolveIoThreads(size_t asked) { return asked > 0 ? asked : 1; }

    void logError(std::string_view line) const {
        if (options.logError) {
            options.logError(line);
        } else {
            std::cerr << line << '\n';
            std::cerr.flush();
        }
    }

    void start(const RemoteServeConfig& config, RemoteTrackedRequestHandler handler);
    void stopServer();
    void shutdown();
    void accept(const std::shared_ptr<Listener>& listener);
    // Serves (or turns away) a connection `listener` accepted.
    void adopt(const std::shared_ptr<Listener>& listener, int descriptor, const sockaddr_storage& peer);
    void unregister(uint64_t connectionId);
    // Under stateLock: whether a connection of `peerGroup` may be added. At
    // a cap, the connections to close for it are chosen into `shed`
    // (ConnectionShedding.h); when none may be closed, no.
    bool makeRoomLocked(std::string_view peerGroup, std::vector<std::shared_ptr<Connection>>& shed);
    // The read deadline of a plain connection whose request has to be
    // waited for: closed without a reply at `at` unless its request is in.
    // One timer serves every connection's deadline (ReadDeadlineQueue.h): a
    // request that arrives a moment after its connection costs no timer
    // calls. Any thread.
    void watchReadDeadline(uint64_t connectionId, std::chrono::steady_clock::time_point at);
    // Takes the entry out once the request is in or the connection closed.
    // Any thread.
    void forgetReadDeadline(uint64_t connectionId);
    // On deadlineStrand: waits for the earliest deadline, or stops when none is left.
    void armDeadlineTimer();
    void closeOverdue();

    Options options;
    size_t ioThreadCount;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> ioThreads;
    asio::thread_pool handlerPool;

    mutable std::mutex stateLock;
    std::shared_ptr<Listener> listener;
    std::map<uint64_t, std::shared_ptr<Connection>> connections;
    uint64_t nextConnectionId = 0;
    std::optional<uint16_t> boundPort;
    RemoteQuickRequestTest quickRequestTest;  // under stateLock
    RemoteHeadScreen headScreen;              // under stateLock

    std::mutex deadlineLock;
    ReadDeadlineQueue readDeadlines;   // under deadlineLock; entries hold ids, never connections
    bool deadlineTimerRunning = false;       // under deadlineLock
    asio::strand<asio::io_context::executor_type> deadlineStrand{asio::make_strand(io)};
    asio::steady_timer deadlineTimer{deadlineStrand};
};

// One accepted connection. Every member is touched on the connection's
// strand only (the socket's executor); the handler runs on the pool with its
// own copies and hands its result back to the strand, or, for a quick
// request, on the strand itself.
struct NWRemoteTransportDriver::Impl::Connection : std::enable_shared_from_this<Connection> {
    Connection(std::unique_ptr<ListenerStream> connectionStream, asio::any_io_executor connectionExecutor,
               std::string address, std::weak_ptr<Impl> owner, std::shared_ptr<Listener> from)
        : stream(std::move(connectionStream)),
          executor(std::move(connectionExecutor)),
          remoteAddress(std::move(address)),
          driver(std::move(owner)),
          listener(std::move(from)) {}

    void start();
    void readRequest();
    void onRead(const error_code& ec, const char* data, size_t count);
    char* readChunk();
    void dispatch(bool reachedCap, bool peerAlreadySentEOF,
                  std::optional<RemoteOutboundResponse> refusal = {});
    bool answeredFromHead();
    void runHandler(RemoteInboundRequest& request, bool quick);
    void onHandled(TrackedResponse tracked);
    void sendWithCallback(RemoteOutboundResponse response, DeliveryCompletion callback);
    void sendWithoutCallback(RemoteOutboundResponse response, bool isErrorReply);
    void readMonitor();
    // Watches the socket while the request is handled: a read of the
    // request still outstanding (a request taken when its connection was
    // chosen to make room) goes on as the watch.
    void startMonitor();
    void onMonitor(const error_code& ec);
    void afterDelivery(bool drain);
    void cancelFromStop();
    void shed();
    // Turned away at accept, never registered.
    void refuse();
    void markActive();
    // Starts the wait for the read deadline, once, unless the request is in.
    void armReadDeadline();
    void closeAndUnregister();
    // Takes the read deadline out of the shared queue, if it is there.
    void forgetDeadline(Impl& owner);

    uint64_t id = 0;  // set when registered
    std::unique_ptr<ListenerStream> stream;
    // The connection's strand; with one I/O thread the I/O context itself,
    // which runs one thing at a time already.
    const asio::any_io_executor executor;
    const std::string remoteAddress;
    const std::weak_ptr<Impl> driver;
    const std::shared_ptr<Listener> listener;
    // The TLS read deadline, then the settle delay, then the drain deadline;
    // made when first needed (a plain ping needs none).
    std::optional<asio::steady_timer> timerStorage;
    asio::steady_timer& timer() {
        if (!timerStorage) timerStorage.emplace(executor);
        return *timerStorage;
    }
    void cancelTimer() {
        if (timerStorage) timerStorage->cancel();
    }
    std::chrono::steady_clock::time_point readDeadline;  // set at start
    bool deadlineArmed = false;                          // the timer waits for readDeadline
    bool deadlineQueued = false;                         // plain: an entry in readDeadlines
    std::string buffer;
    // The reads that wait (the request in pieces, the watch after it) fill
    // this, made on the first of them.
    std::unique_ptr<std::array<char, kLargestRead>> chunk;
    bool triedReadAtOnce = false;  // the first read, which never waits, is done
    std::string outgoing;
    std::shared_ptr<RemoteDeliveryTracker> tracker;  // of the reply under way
    bool dispatched = false;
    bool headScreened = false;   // the head screen has been asked (or need not be)
    bool settled = false;        // the delivery outcome is known
    bool monitorActive = false;  // a monitor read is outstanding
    bool draining = false;
    bool closed = false;
    bool readOutstanding = false;  // a read of the request is under way
    bool peerEOF = false;          // the peer had finished sending at dispatch
    // Still reading its request, or draining after an error reply: may be
    // closed to make room for a new connection. Read off the strand, as are
    // the two below.
    std::atomic<bool> sheddable{true};
    std::atomic<bool> answered{false};      // draining after its reply
    std::atomic<double> activeSince{-1.0};  // steadySeconds() at its first byte; negative before
    std::atomic<double> progressAt{0.0};    // steadySeconds() at its accept, its last bytes, the handshake's end
    // TLS: the peer's ClientHello arrived whole and was answered.
    std::atomic<bool> handshakeUnderWay{false};
    std::string peerGroup;                  // connectionAddressGroup of the peer, for the caps
};

// ---------------------------------------------------------------------------
// Connections

void NWRemoteTransportDriver::Impl::Connection::start() {
    const std::shared_ptr<Impl> owner = driver.lock();
    if (!owner) {
        closeAndUnregister();
        return;
    }
    readDeadline = std::chrono::steady_clock::now() + seconds(owner->options.requestReadTimeoutSeconds);
    // On TLS the handshake comes first and may stall: the deadline runs from
    // here. A plain request usually arrives whole with the first read, which
    // then needs no timer at all (readRequest arms it when a read must wait).
    if (!listener->parameters->isTLS) {
        // Plain TCP has nothing to set up: the first read marks the connection active.
        readRequest();
        return;
    }
    armReadDeadline();
    auto self = shared_from_this();
    auto begin = [self] {
        self->stream->asyncStart(
            [self](const error_code& ec) {
                if (ec) {
                    self->closeAndUnregister();
                    return;
                }
                self->progressAt = steadySeconds();  // the handshake finished
                self->readRequest();
            },
            [self](bool answered) {
                // Every handshake read that brings bytes is progress, as a
                // plain read of the request is.
                self->markActive();
                if (answered) self->handshakeUnderWay = true;
            });
    };
    // A ClientHello that came with the connection starts its handshake now,
    // before the next accept: a connection whose bytes wait unseen counts
    // as silent, and is the first to go while the others are in their grace.
    int pending = 0;
    if (::ioctl(stream->nativeHandle(), FIONREAD, &pending) == 0 && pending > 0) {
        markActive();
        begin();
        return;
    }
    // The handshake reads inside the TLS stream: its first byte is seen here.
    stream->socket().async_wait(tcp::socket::wait_read, [self, begin](const error_code& ec) {
        if (ec || self->closed) {
            self->closeAndUnregister();
            return;
        }
        self->markActive();
        begin();
    });
}

void NWRemoteTransportDriver::Impl::Connection::armReadDeadline() {
    if (deadlineArmed || dispatched || closed) return;
    deadlineArmed = true;
    if (!listener->parameters->isTLS) {
        if (const std::shared_ptr<Impl> owner = driver.lock()) {
            deadlineQueued = true;
            owner->watchReadDeadline(id, readDeadline);
        }
        return;
    }
    timer().expires_at(readDeadline);
    timer().async_wait([self = shared_from_this()](const error_code& ec) {
        // No complete request in time: closed without a reply.
        if (!ec && !self->dispatched) self->closeAndUnregister();
    });
}

void NWRemoteTransportDriver::Impl::Connection::markActive() {
    const double now = steadySeconds();
    progressAt = now;
    if (activeSince.load() < 0) activeSince = now;
}

void NWRemoteTransportDriver::Impl::Connection::readRequest() {
    if (closed) return;
    const size_t room = listener->maxRead > buffer.size() ? listener->maxRead - buffer.size() : 1;
    const size_t want = std::min(std::max<size_t>(room, 1), kLargestRead);
    if (!triedReadAtOnce) {
        // The request is usually there by the time the connection is
        // accepted: read it at once into the thread's own chunk (onRead
        // copies it out before anything else runs on this thread).
        triedReadAtOnce = true;
        thread_local std::array<char, kLargestRead> atOnce;
        error_code ec;
        const size_t count = stream->readSomeNow(asio::buffer(atOnce.data(), want), ec);
        if (ec != asio::error::would_block) {
            onRead(ec, atOnce.data(), count);
            return;
        }
    }
    readOutstanding = true;
    stream->asyncReadSome(asio::buffer(readChunk(), want), [self = shared_from_this()](const error_code& ec,
                                                                                       size_t count) {
        self->onRead(ec, self->chunk->data(), count);
    });
    // The read may have completed (and the request been answered) already.
    if (readOutstanding) armReadDeadline();
}

char* NWRemoteTransportDriver::Impl::Connection::readChunk() {
    // Left uninitialised: reads fill it.
    if (!chunk) chunk = std::make_unique_for_overwrite<std::array<char, kLargestRead>>();
    return chunk->data();
}

void NWRemoteTransportDriver::Impl::Connection::onRead(const error_code& ec, const char* data, size_t count) {
    readOutstanding = false;
    if (closed) return;
    if (dispatched) {
        // Shed after its request arrived: this read now watches the socket
        // while the refusal goes out, as the monitor does.
        onMonitor(ec);
        return;
    }
    if (count > 0) markActive();
    if (driver.expired()) {
        closeAndUnregister();
        return;
    }
    const bool peerFinished = ec == asio::error::eof;
    if (ec && !peerFinished) {
        closeAndUnregister();
        return;
    }
    buffer.append(data, count);
    if (buffer.empty() && peerFinished) {
        closeAndUnregister();
        return;
    }
    const bool complete = hasCompleteHTTPFrame(buffer, static_cast<uint64_t>(listener->maxBody));
    const bool full = buffer.size() >= listener->maxRead;
    if (!complete && !full && !peerFinished && !headScreened && answeredFromHead()) return;
    if (complete) {
        dispatch(false, peerFinished);
    } else if (full) {
        dispatch(true, peerFinished);
    } else if (!peerFinished) {
        readRequest();
    } else {
        dispatch(false, true);
    }
}

bool NWRemoteTransportDriver::Impl::Connection::answeredFromHead() {
    std::optional<HTTPFrameCodec::RequestHead> head;
    try {
        head = HTTPFrameCodec::parseRequestHead(buffer, remoteAddress, listener->maxBody);
    } catch (...) {
        // The codec refuses the head: answered now rather than after its body.
        headScreened = true;
        dispatch(false, false);
        return true;
    }
    if (!head) return false;
    headScreened = true;
    std::optional<RemoteOutboundResponse> refusal;
    if (listener->headScreen) {
        try {
            refusal = listener->headScreen(head->request, head->bodyBytes);
        } catch (...) {
            refusal.reset();  // the handler decides then
        }
    }
    if (!refusal) {
        // A body that will be read: the whole request in one buffer, sized
        // once (grown step by step, a large body would be mapped and copied
        // several times).
        const size_t whole = std::min<uint64_t>(
            buffer.find(HTTPFrameCodec::headerDelimiter) + HTTPFrameCodec::headerDelimiter.size() + head->bodyBytes,
            listener->maxRead);
        if (whole >= LargeWorkScope::largeInputBytes && buffer.capacity() < whole) {
            std::string sized = listener->largeBuffer(whole);
            sized.append(buffer);
            buffer.swap(sized);
        }
        return false;
    }
    markConnectionClose(*refusal);
    dispatch(false, false, std::move(refusal));
    return true;
}

namespace {

TrackedResponse callHandler(const RemoteTrackedRequestHandler& handler, const RemoteInboundRequest& request,
                            const std::shared_ptr<RemoteDeliveryTracker>& tracker) {
    try {
        return handler(request, tracker);
    } catch (const std::exception&) {
        return TrackedResponse{NWRemoteTransportDriver::errorHTTPResponse(500, "Internal error"), nullptr};
    }
}

bool isQuickRequest(const RemoteQuickRequestTest& test, const RemoteInboundRequest& request) {
    if (!test) return false;
    try {
        return test(request);
    } catch (...) {
        return false;
    }
}

}  // namespace

void NWRemoteTransportDriver::Impl::Connection::dispatch(bool reachedCap, bool peerAlreadySentEOF,
                                                         std::optional<RemoteOutboundResponse> refusal) {
    dispatched = true;
    sheddable = false;
    cancelTimer();
    if (deadlineQueued) {
        if (const std::shared_ptr<Impl> owner = driver.lock()) forgetDeadline(*owner);
    }
    tracker = std::make_shared<RemoteDeliveryTracker>();

    std::optional<RemoteInboundRequest> request;
    if (!refusal) {
        try {
            request = HTTPFrameCodec::parseRequestTakingBuffer(buffer, remoteAddress, listener->maxBody);
            if (!request) {
                refusal = errorHTTPResponse(reachedCap ? 413 : 400, "Incomplete HTTP request frame.");
            }
        } catch (...) {
            refusal = frameRefusal(std::current_exception(), reachedCap);
        }
    }
    listener->giveBack(std::exchange(buffer, std::string()));
    // A quick request is answered before anything more is read: nothing can
    // be learnt from the socket meanwhile, so the watch starts only if its
    // reply has a delivery to report (onHandled).
    const bool quick = request && isQuickRequest(listener->isQuick, *request);
    peerEOF = peerAlreadySentEOF;
    if (peerAlreadySentEOF) {
        tracker->markPeerEOF();
    } else if (!quick) {
        startMonitor();
    }
    if (refusal) {
        sendWithoutCallback(std::move(*refusal), true);
        return;
    }
    runHandler(*request, quick);
}


void NWRemoteTransportDriver::Impl::Connection::runHandler(RemoteInboundRequest& request, bool quick) {
    const std::shared_ptr<Impl> owner = driver.lock();
    if (!owner) {
        closeAndUnregister();
        return;
    }
    if (quick) {
        // Two thread hand-offs would cost more than the answer itself.
        TrackedResponse tracked;
        {
            const RemoteReadingThread::Scope onReadingThread;
            tracked = callHandler(listener->handler, request, tracker);
        }
        if (!tracked.handOverToPool) {
            listener->giveBack(request.releaseBody());
            onHandled(std::move(tracked));
            return;
        }
        // The answer would have waited on this thread: the request goes to
        // the pool like any other, with the socket watched meanwhile.
        if (!peerEOF && !monitorActive) startMonitor();
    }
    asio::post(owner->handlerPool, [self = shared_from_this(), request = std::move(request),
                                    tracker = tracker, handler = listener->handler]() mutable {
        TrackedResponse tracked = callHandler(handler, request, tracker);
        self->listener->giveBack(request.releaseBody());
        asio::post(self->executor,
                   [self, tracked = std::move(tracked)]() mutable { self->onHandled(std::move(tracked)); });
    });
}

void NWRemoteTransportDriver::Impl::Connection::onHandled(TrackedResponse tracked) {
    RemoteOutboundResponse& response = tracked.response;
    if (closed) {
        if (tracked.onDeliveryComplete) tracked.onDeliveryComplete(false);
        return;
    }
    markConnectionClose(response);
    if (tracked.onDeliveryComplete && !monitorActive && !peerEOF) {
        // A quick request's reply with a delivery to report: the socket is
        // watched from here on, through the settle delay.
        startMonitor();
    }
    if (tracked.onDeliveryComplete) {
        sendWithCallback(std::move(response), std::move(tracked.onDeliveryComplete));
    } else {
        sendWithoutCallback(std::move(response), false);
    }
}

void NWRemoteTransportDriver::Impl::Connection::sendWithCallback(RemoteOutboundResponse response,
                                                                 DeliveryCompletion callback) {
    if (tracker->hasFailedBeforeOrDuringSend()) {
        settled = true;
        tracker.reset();
        callback(false);
        closeAndUnregister();
        return;
    }
    tracker->markSendingStarted();
    outgoing = HTTPFrameCodec::serializeResponse(response);
    stream->asyncWrite(asio::buffer(outgoing), [self = shared_from_this(),
                                                callback = std::move(callback)](const error_code& ec, size_t) mutable {
        const std::shared_ptr<Impl> owner = self->driver.lock();
        if (!owner || ec || self->tracker->hasFailedBeforeOrDuringSend()) {
            self->tracker->markTransportFailure();
            self->settled = true;
            self->tracker.reset();
            callback(false);
            self->closeAndUnregister();
            return;
        }
        self->timer().expires_after(seconds(owner->options.deliverySettleSeconds));
        self->timer().async_wait([self, callback = std::move(callback)](const error_code&) {
            const bool delivered = !self->tracker->hasFailedBeforeOrDuringSend();
            self->settled = true;
            self->tracker.reset();
            callback(delivered);
            self->afterDelivery(false);
        });
    });
}

void NWRemoteTransportDriver::Impl::Connection::sendWithoutCallback(RemoteOutboundResponse response,
                                                                    bool isErrorReply) {
    tracker->markSendingStarted();
    outgoing = HTTPFrameCodec::serializeResponse(response);
    // afterDelivery ends the sending direction as soon as this write is done.
    stream->holdSendsUntilShutdown();
    stream->asyncWrite(asio::buffer(outgoing),
                       [self = shared_from_this(), isErrorReply](const error_code& ec, size_t) {
                           self->settled = true;
                           self->tracker.reset();
                           if (ec) {
                               self->closeAndUnregister();
                               return;
                           }
                           self->afterDelivery(isErrorReply);
                       });
}

void NWRemoteTransportDriver::Impl::Connection::afterDelivery(bool drain) {
    if (closed) return;
    // An event stream carries only the events of its reply (nothing is pushed
    // later), so it ends like any other reply: an open stream per client would
    // only hold a descriptor.
    const std::shared_ptr<Impl> owner = driver.lock();
    if (!drain || !monitorActive || !owner) {
        stream->asyncShutdownSend([self = shared_from_this()](const error_code&) { self->closeAndUnregister(); });
        return;
    }
    // The request may not have been read to its end: stop sending, then read
    // and drop what still arrives for a while, so the client sees the reply
    // rather than a reset.
    draining = true;
    answered = true;
    sheddable = true;
    stream->asyncShutdownSend([self = shared_from_this(), drainFor = owner->options.errorDrainSeconds](
                                  const error_code& ec) {
        if (ec) {
            self->closeAndUnregister();
            return;
        }
        self->timer().expires_after(seconds(drainFor));
        self->timer().async_wait([self](const error_code& waited) {
            if (!waited) self->closeAndUnregister();
        });
    });
}

void NWRemoteTransportDriver::Impl::Connection::startMonitor() {
    monitorActive = true;
    if (!readOutstanding) readMonitor();
}

void NWRemoteTransportDriver::Impl::Connection::readMonitor() {
    if (draining) {
        // Nothing more is read from the stream: the kernel drops what
        // arrives, up to 1 MiB a call, without copying it (MSG_TRUNC).
        stream->socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (ec) {
                self->onMonitor(ec);
                return;
            }
            const ssize_t dropped = ::recv(self->stream->nativeHandle(), nullptr, size_t{1} << 20,
                                           MSG_TRUNC | MSG_DONTWAIT);
            if (dropped == 0) {
                self->onMonitor(asio::error::eof);
            } else if (dropped < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                self->onMonitor(error_code(errno, boost::system::system_category()));
            } else {
                self->onMonitor(error_code());
            }
        });
        return;
    }
    // What arrives after the request is not read: large reads drop it cheaply.
    stream->asyncReadSome(asio::buffer(readChunk(), kLargestRead),
                          [self = shared_from_this()](const error_code& ec, size_t) { self->onMonitor(ec); });
}

void NWRemoteTransportDriver::Impl::Connection::onMonitor(const error_code& ec) {
    if (closed) return;
    if (ec) {
        monitorActive = false;
        if (!settled && tracker) {
            if (ec == asio::error::eof) {
                tracker->markPeerEOF();
            } else {
                tracker->markTransportFailure();
            }
        }
        // The peer is gone or done: a drain ends here.
        if (draining) closeAndUnregister();
        return;
    }
    if (driver.expired()) {
        monitorActive = false;
        closeAndUnregister();
        return;
    }
    if (!settled && tracker && tracker->hasFailedBeforeOrDuringSend()) {
        monitorActive = false;
        return;
    }
    readMonitor();
}

void NWRemoteTransportDriver::Impl::Connection::shed() {
    // A request that became complete since it was chosen is served.
    if (closed || (dispatched && !draining)) return;
    // A plain connection chosen before its first read: a request that is
    // there whole is answered rather than turned away.
    if (!triedReadAtOnce && !listener->parameters->isTLS) {
        readRequest();
        if (closed || dispatched) return;
    }
    // A plain request that is in the socket before the reactor reported it
    // is read now: whole, it is answered rather than turned away (the read
    // under way then watches the socket).
    if (!listener->parameters->isTLS && readOutstanding && !dispatched) {
        thread_local std::array<char, kLargestRead> pending;
        while (buffer.size() < listener->maxRead) {
            error_code ec;
            const size_t want = std::min(listener->maxRead - buffer.size(), kLargestRead);
            const size_t count = stream->readSomeNow(asio::buffer(pending.data(), want), ec);
            if (count == 0) break;
            buffer.append(pending.data(), count);
            markActive();
            if (ec) break;
        }
        if (hasCompleteHTTPFrame(buffer, static_cast<uint64_t>(listener->maxBody))) {
            dispatch(false, false);
            return;
        }
    }
    // On a plain listener the bytes in the socket are the request, even when
    // the connection's first read has not been issued yet (it was accepted
    // just before); on TLS they may be the handshake until a read of the
    // request is under way.
    const bool reading = readOutstanding || !listener->parameters->isTLS;
    int pending = 0;
    const bool requestArrived =
        !dispatched && reading &&
        (!buffer.empty() || (::ioctl(stream->nativeHandle(), FIONREAD, &pending) == 0 && pending > 0));
    if (!requestArrived) {
        closeAndUnregister();
        return;
    }
    // Its client is told to come back rather than left with a bare close.
    // The outstanding read goes on as the monitor and drains after the reply.
    dispatched = true;
    sheddable = false;
    cancelTimer();
    std::string().swap(buffer);
    tracker = std::make_shared<RemoteDeliveryTracker>();
    monitorActive = true;
    sendWithoutCallback(atCapacityReply(), true);
}

void NWRemoteTransportDriver::Impl::Connection::refuse() {
    closed = true;
    // On a plain listener a request already there is answered before the
    // close; what arrived is read first so that the close is not a reset.
    // Nothing here waits: the socket takes what it can at once.
    // A plain descriptor is non-blocking from its accept.
    const int descriptor = stream->nativeHandle();
    int pending = 0;
    if (!listener->parameters->isTLS && ::ioctl(descriptor, FIONREAD, &pending) == 0 && pending > 0) {
        for (size_t read = 0; read < listener->maxRead;) {
            // Dropped by the kernel without a copy.
            const ssize_t got = ::recv(descriptor, nullptr, kLargestRead, MSG_TRUNC | MSG_DONTWAIT);
            if (got <= 0) break;
            read += static_cast<size_t>(got);
        }
        outgoing = HTTPFrameCodec::serializeResponse(atCapacityReply());
        (void)::send(descriptor, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
        (void)::shutdown(descriptor, SHUT_WR);
    }
    stream->close();
}

void NWRemoteTransportDriver::Impl::Connection::cancelFromStop() {
    if (closed) return;
    if (tracker && !settled) tracker->markTransportFailure();
    closeAndUnregister();
}

void NWRemoteTransportDriver::Impl::Connection::closeAndUnregister() {
    if (closed) return;
    closed = true;
    cancelTimer();
    stream->close();
    if (const std::shared_ptr<Impl> owner = driver.lock()) {
        forgetDeadline(*owner);
        owner->unregister(id);
    }
}

void NWRemoteTransportDriver::Impl::Connection::forgetDeadline(Impl& owner) {
    if (!std::exchange(deadlineQueued, false)) return;
    owner.forgetReadDeadline(id);
}

bool NWRemoteTransportDriver::Impl::makeRoomLocked(std::string_view peerGroup,
                                                   std::vector<std::shared_ptr<Connection>>& shed) {
    const size_t total = std::max<size_t>(options.maxConnections, 1);
    const size_t perAddress = std::max<size_t>(options.maxConnectionsPerAddress, 1);
    if (connections.size() < std::min(total, perAddress)) return true;  // no cap can be reached
    std::vector<OpenConnectionView> open;
    open.reserve(connections.size());
    for (const auto& [id, connection] : connections) {
        const double since = connection->activeSince.load();
        const bool answered = connection->answered.load();
        open.push_back(OpenConnectionView{.id = id,
                                          .group = connection->peerGroup,
                                          .sheddable = connection->sheddable.load(),
                                          .answered = answered,
                                          .activeSince = since < 0 ? std::nullopt : std::optional<double>(since),
                                          .progressAt = connection->progressAt.load(),
                                          .handshakeUnderWay = !answered && connection->handshakeUnderWay.load()});
    }
    const std::optional<std::vector<uint64_t>> chosen = chooseConnectionsToShed(
        open, peerGroup,
        ConnectionLimits{.total = total, .perAddress = perAddress, .graceSeconds = options.shedGraceSeconds},
        steadySeconds());
    if (!chosen) return false;
    for (const uint64_t id : *chosen) shed.push_back(connections.at(id));
    return true;
}

void NWRemoteTransportDriver::Impl::watchReadDeadline(uint64_t connectionId,
                                                      std::chrono::steady_clock::time_point at) {
    {
        std::lock_guard lock(deadlineLock);
        readDeadlines.add(connectionId, at);
        if (deadlineTimerRunning) return;
        deadlineTimerRunning = true;
    }
    asio::dispatch(deadlineStrand, [weak = weak_from_this()] {
        if (const std::shared_ptr<Impl> owner = weak.lock()) owner->armDeadlineTimer();
    });
}

void NWRemoteTransportDriver::Impl::forgetReadDeadline(uint64_t connectionId) {
    std::lock_guard lock(deadlineLock);
    // A timer already waiting for this entry finds nothing due and waits
    // for the next one.
    (void)readDeadlines.remove(connectionId);
}

void NWRemoteTransportDriver::Impl::armDeadlineTimer() {
    std::chrono::steady_clock::time_point earliest;
    {
        std::lock_guard lock(deadlineLock);
        const std::optional<std::chrono::steady_clock::time_point> next = readDeadlines.earliest();
        if (!next) {
            deadlineTimerRunning = false;
            return;
        }
        earliest = *next;
    }
    deadlineTimer.expires_at(earliest);
    deadlineTimer.async_wait([weak = weak_from_this()](const error_code& ec) {
        const std::shared_ptr<Impl> owner = weak.lock();
        if (!owner) return;
        if (ec) {
            // Not expected (nothing cancels it): wait for the rest all the same.
            owner->armDeadlineTimer();
            return;
        }
        owner->closeOverdue();
    });
}

void NWRemoteTransportDriver::Impl::closeOverdue() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> due;
    {
        std::lock_guard lock(deadlineLock);
        due = readDeadlines.takeDue(now);
    }
    std::vector<std::shared_ptr<Connection>> overdue;
    if (!due.empty()) {
        std::lock_guard lock(stateLock);
        for (const uint64_t connectionId : due) {
            const auto found = connections.find(connectionId);
            if (found != connections.end()) overdue.push_back(found->second);
        }
    }
    for (const std::shared_ptr<Connection>& connection : overdue) {
        // No complete request in time: closed without a reply.
        asio::dispatch(connection->executor, [connection] {
            if (!connection->dispatched) connection->closeAndUnregister();
        });
    }
    armDeadlineTimer();
}

void NWRemoteTransportDriver::Impl::unregister(uint64_t connectionId) {
    std::shared_ptr<Connection> removed;
    {
        std::lock_guard lock(stateLock);
        const auto found = connections.find(connectionId);
        if (found == connections.end()) return;
        removed = std::move(found->second);
        connections.erase(found);
    }
}

// ---------------------------------------------------------------------------
// The listener

namespace {

tcp::endpoint resolveEndpoint(asio::io_context& io, const std::string& configuredHost, uint16_t port) {
    const std::string host = Text::trimWhitespaceAndNewlines(configuredHost);
    if (host == "0.0.0.0") return {asio::ip::address_v4::any(), port};
    if (host == "::" || host == "[::]") return {asio::ip::address_v6::any(), port};
    if (Text::asciiLower(host) == "localhost") return {asio::ip::address_v4::loopback(), port};
    std::string literal = host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(literal, ec);
    if (!ec) return {address, port};
    tcp::resolver resolver(io);
    const tcp::resolver::results_type results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
        throw transportFailure(74, "Listener failed: " + (ec ? ec.message() : std::string("no address for ") + host));
    }
    return results.begin()->endpoint();
}

void raiseDescriptorLimit() {
    // Every connection holds a descriptor: the soft limit (often 1024) is
    // raised to what the process may have.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void NWRemoteTransportDriver::Impl::start(const RemoteServeConfig& config, RemoteTrackedRequestHandler handler) {
    config.validateStartupSecurity();
    raiseDescriptorLimit();
    std::shared_ptr<const ListenerParameters> parameters = makeServerParameters(config);
    const tcp::endpoint endpoint = resolveEndpoint(io, config.host(), config.port());

    stopServer();

    auto created = std::make_shared<Listener>(io);
    created->handler = std::move(handler);
    {
        std::lock_guard lock(stateLock);
        created->isQuick = quickRequestTest;
        created->headScreen = headScreen;
    }
    created->parameters = std::move(parameters);
    created->maxBody = std::max<int64_t>(config.maxBodyBytes(), 0);
    created->maxRead = static_cast<size_t>(created->maxBody) + HTTPFrameCodec::maxHeaderBytes;
    created->spareLimit = ioThreadCount;

    error_code ec;
    tcp::acceptor& acceptor = created->acceptor;
    if (!acceptor.open(endpoint.protocol(), ec)) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
            acceptor.set_option(asio::ip::v6_only(true), ec);
        }
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // Connections are taken with accept4 once the socket is readable: one
        // taken by someone else meanwhile must not block the I/O thread.
        if (!ec) acceptor.non_blocking(true, ec);
    }
    uint16_t port = 0;
    if (!ec) port = acceptor.local_endpoint(ec).port();
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        throw transportFailure(74, "Listener failed: " + ec.message());
    }
    {
        std::lock_guard lock(stateLock);
        listener = created;
        boundPort = port;
    }
    asio::post(created->strand, [weak = weak_from_this(), created] {
        if (const std::shared_ptr<Impl> owner = weak.lock()) owner->accept(created);
    });
}

namespace {

// The peer of an accepted socket as "<address>:<port>" and its connection
// group (ConnectionShedding.h); "unknown" for both when the address is not
// an IP one. An IPv4 address is written by hand, and is its own group.
void describePeer(const sockaddr_storage& peer, std::string& address, std::string& group) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        const auto* octets = reinterpret_cast<const unsigned char*>(&v4.sin_addr.s_addr);
        std::array<char, 24> text{};
        size_t size = 0;
        const auto decimal = [&](unsigned value) {
            char digits[5];
            size_t count = 0;
            do {
                digits[count++] = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value != 0 && count < sizeof digits);
            while (count > 0) text[size++] = digits[--count];
        };
        for (size_t i = 0; i < 4; ++i) {
            if (i > 0) text[size++] = '.';
            decimal(octets[i]);
        }
        group.assign(text.data(), size);
        text[size++] = ':';
        decimal(ntohs(v4.sin_port));
        address.assign(text.data(), size);
        return;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        asio::ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        const std::string text = asio::ip::address_v6(bytes, v6.sin6_scope_id).to_string();
        address = NWRemoteTransportDriver::describeEndpoint(text, ntohs(v6.sin6_port));
        group = connectionAddressGroup(text);
        return;
    }
    address = "unknown";
    group = "unknown";
}

bool acceptCanWaitAgain(int error) {
    // Nothing pending any more, or a connection that went away before it was
    // taken (Linux also passes on the pending network errors of the new
    // socket): the listener itself is fine.
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

void NWRemoteTransportDriver::Impl::accept(const std::shared_ptr<Listener>& from) {
    // One connection per readiness report: the listening socket is taken
    // with accept4 (a plain connection then needs no call to become
    // non-blocking, and none to join the reactor unless it has to wait), and
    // the next wait re-arms the reactor's watch, which reports at once when
    // more connections are pending. Accepting until the queue says EAGAIN
    // would cost a call per connection in the common case of one.
    from->acceptor.async_wait(tcp::acceptor::wait_read, [weak = weak_from_this(), from](const error_code& waited) {
        const std::shared_ptr<Impl> owner = weak.lock();
        if (!owner || waited == asio::error::operation_aborted || !from->acceptor.is_open()) return;
        error_code ec = waited;
        int descriptor = -1;
        sockaddr_storage peer{};
        if (!ec) {
            socklen_t peerSize = sizeof peer;
            const int flags = SOCK_CLOEXEC | (from->parameters->isTLS ? 0 : SOCK_NONBLOCK);
            do {
                descriptor = ::accept4(from->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                       &peerSize, flags);
            } while (descriptor < 0 && errno == EINTR);
            if (descriptor < 0) {
                if (acceptCanWaitAgain(errno)) {
                    owner->accept(from);
                    return;
                }
                ec = error_code(errno, boost::system::system_category());
            }
        }
        if (ec) {
            // Out of descriptors and the like: say so (at most once a second), pause, try again.
            const auto now = std::chrono::steady_clock::now();
            if (!from->lastAcceptErrorLog || now - *from->lastAcceptErrorLog >= std::chrono::seconds(1)) {
                from->lastAcceptErrorLog = now;
                owner->logError("[ERROR] The remote listener could not accept a connection: " + ec.message());
            }
            from->retryTimer.expires_after(seconds(owner->options.acceptRetrySeconds));
            from->retryTimer.async_wait([weak, from](const error_code& timerError) {
                const std::shared_ptr<Impl> again = weak.lock();
                if (again && !timerError && from->acceptor.is_open()) again->accept(from);
            });
            return;
        }
        owner->adopt(from, descriptor, peer);
        owner->accept(from);
    });
}

void NWRemoteTransportDriver::Impl::adopt(const std::shared_ptr<Listener>& from, int descriptor,
                                          const sockaddr_storage& peer) {
    const tcp protocol = peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    asio::any_io_executor executor =
        ioThreadCount == 1 ? asio::any_io_executor(io.get_executor()) : asio::any_io_executor(asio::make_strand(io));
    std::unique_ptr<ListenerStream> stream;
    if (from->parameters->isTLS) {
        tcp::socket socket(executor);
        error_code ec;
        socket.assign(protocol, descriptor, ec);
        if (ec) {
            (void)::close(descriptor);
            return;
        }
        stream = from->parameters->makeStream(std::move(socket));
    } else {
        stream = makePlainListenerStream(executor, descriptor, protocol);
    }
    std::string address;
    std::string group;
    describePeer(peer, address, group);
    auto connection = std::make_shared<Connection>(std::move(stream), executor, std::move(address),
                                                   weak_from_this(), from);
    connection->peerGroup = std::move(group);
    connection->progressAt = steadySeconds();
    bool registered = false;
    std::vector<std::shared_ptr<Connection>> shed;
    {
        std::lock_guard lock(stateLock);
        if (listener == from) {
            registered = makeRoomLocked(connection->peerGroup, shed);
            if (registered) {
                connection->id = ++nextConnectionId;
                connections.emplace(connection->id, connection);
            }
        }
    }
    for (const std::shared_ptr<Connection>& old : shed) {
        asio::dispatch(old->executor, [old] { old->shed(); });
    }
    asio::dispatch(executor, [connection, registered] {
        if (registered) {
            connection->start();
        } else {
            connection->refuse();
        }
    });
}

void NWRemoteTransportDriver::Impl::stopServer() {
    std::shared_ptr<Listener> stopped;
    std::map<uint64_t, std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(stateLock);
        stopped = std::move(listener);
        listener.reset();
        boundPort.reset();
        open.swap(connections);
    }
    if (stopped) {
        // The acceptor belongs to its strand: close it there, and wait, so the
        // port is free when stop returns.
        auto closeAcceptor = [stopped] {
            error_code ignored;
            stopped->retryTimer.cancel();
            stopped->acceptor.close(ignored);
        };
        if (stopped->strand.running_in_this_thread()) {
            closeAcceptor();
        } else {
            std::promise<void> done;
            asio::dispatch(stopped->strand, [&] {
                closeAcceptor();
                done.set_value();
            });
            done.get_future().wait();
        }
    }
    for (auto& entry : open) {
        // A named copy: clang 14 cannot capture a structured binding.
        auto connection = entry.second;
        asio::dispatch(connection->executor, [connection] { connection->cancelFromStop(); });
    }
}

void NWRemoteTransportDriver::Impl::shutdown() {
    stopServer();
    work.reset();
    handlerPool.join();
    io.stop();
    for (std::thread& thread : ioThreads) {
        if (thread.joinable()) thread.join();
    }
    std::lock_guard lock(stateLock);
    connections.clear();
    listener.reset();
}

// ---------------------------------------------------------------------------
// The driver

NWRemoteTransportDriver::NWRemoteTransportDriver() : NWRemoteTransportDriver(Options{}) {}

NWRemoteTransportDriver::NWRemoteTransportDriver(Options options)
    : impl_(std::make_shared<Impl>(options)), tunnel_(std::make_unique<NetworkTunnelClient>(options.tunnel)) {}

NWRemoteTransportDriver::~NWRemoteTransportDriver() {
    impl_->shutdown();
}

void NWRemoteTransportDriver::startServerWithDeliveryTracking(const RemoteServeConfig& config,
                                                              RemoteTrackedRequestHandler handler) {
    impl_->start(config, std::move(handler));
}

void NWRemoteTransportDriver::setQuickRequestTest(RemoteQuickRequestTest test) {
    std::lock_guard lock(impl_->stateLock);
    impl_->quickRequestTest = std::move(test);
}

void NWRemoteTransportDriver::setHeadScreen(RemoteHeadScreen screen) {
    std::lock_guard lock(impl_->stateLock);
    impl_->headScreen = std::move(screen);
}

void NWRemoteTransportDriver::connectTunnelWithDeliveryTracking(const RemoteConnectConfig& config,
                                                                std::function<void()> onDisconnect,
                                                                RemoteTrackedFrameHandler handler) {
    tunnel_->connect(config, std::move(onDisconnect), std::move(handler));
}

void NWRemoteTransportDriver::stop() {
    impl_->stopServer();
    tunnel_->stop();
}

std::optional<uint16_t> NWRemoteTransportDriver::boundPort() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->boundPort;
}

size_t NWRemoteTransportDriver::openConnectionCount() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->connections.size();
}

size_t NWRemoteTransportDriver::queuedReadDeadlineCount() const {
    std::lock_guard lock(impl_->deadlineLock);
    return impl_->readDeadlines.size();
}

NWRemoteTransportDriver::TLSHandshakeCounts NWRemoteTransportDriver::tlsHandshakeCounts() const {
    std::lock_guard lock(impl_->stateLock);
    const std::shared_ptr<Listener>& listener = impl_->listener;
    if (!listener || !listener->parameters->handshakes) return {};
    const TLSHandshakeTally& tally = *listener->parameters->handshakes;
    return {.full = tally.full.load(), .resumed = tally.resumed.load()};
}

std::shared_ptr<const ListenerParameters> NWRemoteTransportDriver::makeServerParameters(
    const RemoteServeConfig& config, const Environment& environment) {
    const std::string certificate = Text::trimWhitespaceAndNewlines(config.tlsCertPath().value_or(""));
    const std::string key = Text::trimWhitespaceAndNewlines(config.tlsKeyPath().value_or(""));
    if (certificate.empty()) {
        if (!key.empty()) throw transportFailure(78, "Missing --tls-cert path for TLS 1.3 listener.");
        return std::make_shared<ListenerParameters>();
    }
    return makeTLSListenerParameters(makeServerTLSContext(loadServerIdentity(certificate, key, environment)));
}

bool NWRemoteTransportDriver::hasCompleteHTTPFrame(std::string_view buffer, uint64_t maxBodyBytes) {
    return HTTPFrameCodec::hasCompleteFrame(buffer, maxBodyBytes);
}

std::string NWRemoteTransportDriver::describeEndpoint(std::string_view address, uint16_t port) {
    return std::string(address) + ":" + std::to_string(port);
}

namespace {

// The families the listener's frame parsing answers as themselves, with their
// own status and reason. Everything else is "Malformed HTTP request".
constexpr BoundaryRow kListenerRows[] = {{ErrorFamily::remote}};

}  // namespace

RemoteOutboundResponse NWRemoteTransportDriver::frameRefusal(const std::exception_ptr& error,
                                                             bool reachedCap) {
    const int64_t malformed = reachedCap ? 413 : 400;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (findBoundaryRow(kListenerRows, e.family()) == nullptr)
            return errorHTTPResponse(malformed, "Malformed HTTP request");
        // Only RemoteError belongs to the remote family.
        const auto& remote = static_cast<const RemoteError&>(e);
        const int64_t status = remote.httpStatus() == 400 ? malformed : remote.httpStatus();
        return errorHTTPResponse(status, remote.reason());
    } catch (...) {
        return errorHTTPResponse(malformed, "Malformed HTTP request");
    }
}

RemoteOutboundResponse NWRemoteTransportDriver::errorHTTPResponse(int64_t statusCode, std::string_view message) {
    RemoteOutboundResponse response;
    response.statusCode = statusCode;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Connection", "close"}};
    try {
        response.body = writeJson(Json{{"error", std::string(message)}});
    } catch (const std::exception&) {
        response.body = R"({"error":"Transport error"})";
    }
    return response;
}

}  // namespace kestrane
