#pragma once
// An output stream buffer over a file descriptor that remembers why a write
// failed, so a command can tell its caller that its output was lost.

#include <streambuf>
#include <string>

namespace kestrane {

// Buffers what is put into it and writes it to `fd` (not owned) on overflow,
// on sync (a flush of the stream) and on destruction, with writeAll's retries.
// After the first failed write it drops everything and keeps failing, so the
// stream over it turns bad; `error()` is that write's errno. Not thread-safe.
class FdOutputBuffer : public std::streambuf {
public:
    explicit FdOutputBuffer(int fd);
    ~FdOutputBuffer() override;
    FdOutputBuffer(const FdOutputBuffer&) = delete;
    FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

    // 0 while every write has succeeded, else the errno of the first failure.
    [[nodiscard]] int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

private:
    bool drain();

    int fd_;
    int error_ = 0;
    std::string buffer_;
};

}  // namespace kestrane
