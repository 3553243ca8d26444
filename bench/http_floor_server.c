/* The floor of an HTTP JSON-RPC request, one request per connection as the
 * listener serves them: accept, read the header block and the body its
 * Content-Length announces, answer the body's "id" with an empty result and
 * "Connection: close", close. One thread, blocking calls, no parsing beyond
 * finding the length and the id: whatever a real server does costs more.
 *   http_floor_server
 * Binds 127.0.0.1 on a free port and prints {"port": N} on one line. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char in[1 << 21];

static int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

/* The declared body length of the header block in in[0..headerEnd), or 0. */
static size_t contentLength(size_t headerEnd) {
    const char* at = memmem(in, headerEnd, "\r\nContent-Length:", 17);
    if (at == NULL) at = memmem(in, headerEnd, "\r\ncontent-length:", 17);
    if (at == NULL) return 0;
    return (size_t)strtoul(at + 17, NULL, 10);
}

static void serve(int fd) {
    size_t used = 0;
    size_t need = 0; /* header block plus body, once the block is in */
    for (;;) {
        if (used == sizeof in) return;
        ssize_t n = read(fd, in + used, sizeof in - used);
        if (n <= 0) return;
        used += (size_t)n;
        if (need == 0) {
            char* end = memmem(in, used, "\r\n\r\n", 4);
            if (end == NULL) continue;
            size_t headerEnd = (size_t)(end - in);
            need = headerEnd + 4 + contentLength(headerEnd);
            if (need > sizeof in) return;
        }
        if (used >= need) break;
    }
    const char* body = memmem(in, used, "\r\n\r\n", 4) + 4;
    size_t bodySize = (size_t)(in + used - body);
    const char* id = memmem(body, bodySize, "\"id\":", 5);
    size_t idLength = 4;
    const char* idText = "null";
    if (id != NULL) {
        idText = id + 5;
        const char* end = idText;
        while (end < body + bodySize && *end != ',' && *end != '}') ++end;
        idLength = (size_t)(end - idText);
        if (idLength > 200) idLength = 200;
    }
    char payload[512];
    int payloadSize = snprintf(payload, sizeof payload, "{\"id\":%.*s,\"jsonrpc\":\"2.0\",\"result\":{}}", (int)idLength,
                               idText);
    char out[1024];
    int outSize = snprintf(out, sizeof out,
                           "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n"
                           "Content-Type: application/json\r\n\r\n%s",
                           payloadSize, payload);
    (void)writeAll(fd, out, (size_t)outSize);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
        perror("http_floor_server");
        return 1;
    }
    socklen_t size = sizeof address;
    getsockname(listener, (struct sockaddr*)&address, &size);
    printf("{\"port\": %u}\n", (unsigned)ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}
