#include "support/FdOutputBuffer.h"

#include <string_view>

#include "support/Files.h"

namespace kestrane {
namespace {

constexpr size_t kBufferSize = 8192;

}  // namespace

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd) {
    buffer_.reserve(kBufferSize);
}

FdOutputBuffer::~FdOutputBuffer() {
    (void)drain();
}

bool FdOutputBuffer::drain() {
    if (error_ != 0) return false;
    if (buffer_.empty()) return true;
    error_ = writeAll(fd_, buffer_);
    buffer_.clear();
    return error_ == 0;
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type ch) {
    if (error_ != 0) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return drain() ? traits_type::not_eof(ch) : traits_type::eof();
    buffer_.push_back(traits_type::to_char_type(ch));
    if (buffer_.size() >= kBufferSize && !drain()) return traits_type::eof();
    return ch;
}

std::streamsize FdOutputBuffer::xsputn(const char* data, std::streamsize count) {
    if (error_ != 0) return 0;
    buffer_.append(data, static_cast<size_t>(count));
    if (buffer_.size() >= kBufferSize && !drain()) return 0;
    return count;
}

int FdOutputBuffer::sync() {
    return drain() ? 0 : -1;
}

}  // namespace kestrane
