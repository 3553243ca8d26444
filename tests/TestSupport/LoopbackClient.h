#pragma once
// A blocking TCP client for loopback tests of the HTTP listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrane::testing {

// A blocking loopback client whose reads give up after 10 seconds, so a
// faulty listener fails the test instead of hanging it.
class LoopbackClient {
  public:
    // `source`, when given, is the IPv4 address the client binds first
    // (another loopback address such as "127.0.0.7").
    explicit LoopbackClient(uint16_t port, const char* address = "127.0.0.1", int family = AF_INET,
                            const char* source = nullptr) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int rc = -1;
        if (source != nullptr && family == AF_INET) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        }
        if (family == AF_INET) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &to.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &to.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        connected_ = rc == 0;
    }
    ~LoopbackClient() { ::close(fd_); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    // The socket, for a TLS client layered over it (it stays owned here).
    [[nodiscard]] int fd() const { return fd_; }
    // Returns false once the peer stopped reading (reset or closed).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void finishSending() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the listener closes (or an error or the timeout).
    std::string readToEnd() {
        std::string out;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return out;
            out.append(chunk, static_cast<size_t>(n));
        }
    }
    // At least `count` bytes (fewer only on end, error or timeout).
    std::string read(size_t count) {
        std::string out;
        char chunk[4096];
        while (out.size() < count) {
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
            if (n <= 0) break;
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The body of one HTTP reply read to its end ("" when there is none).
inline std::string replyBody(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace kestrane::testing
