/* The floor of a stdio JSON-RPC round trip: answers every request line (a line
 * with an "id") with an empty result and that id, and ignores notifications.
 * No parsing beyond finding the id: whatever a real server does costs more. */
#define _GNU_SOURCE
#include <string.h>
#include <unistd.h>

static char in[1 << 16];

static int writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

static int answer(const char* line, size_t size) {
    const char* id = memmem(line, size, "\"id\":", 5);
    if (id == NULL) return 0;
    id += 5;
    const char* end = id;
    while (end < line + size && *end != ',' && *end != '}') ++end;
    char out[256];
    size_t idLength = (size_t)(end - id);
    if (idLength > 200) idLength = 200;
    size_t n = 0;
    static const char head[] = "{\"id\":";
    static const char tail[] = ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
    memcpy(out + n, head, sizeof head - 1), n += sizeof head - 1;
    memcpy(out + n, id, idLength), n += idLength;
    memcpy(out + n, tail, sizeof tail - 1), n += sizeof tail - 1;
    return writeAll(out, n);
}

int main(void) {
    size_t used = 0;
    for (;;) {
        if (used == sizeof in) used = 0; /* an over-long line is dropped */
        ssize_t n = read(0, in + used, sizeof in - used);
        if (n <= 0) return 0;
        used += (size_t)n;
        size_t start = 0;
        for (;;) {
            char* lf = memchr(in + start, '\n', used - start);
            if (lf == NULL) break;
            size_t length = (size_t)(lf - (in + start));
            if (length > 0 && answer(in + start, length) != 0) return 0;
            start += length + 1;
        }
        memmove(in, in + start, used - start);
        used -= start;
    }
}
