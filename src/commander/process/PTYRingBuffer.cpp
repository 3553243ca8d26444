#include "commander/process/PTYRingBuffer.h"

#include <algorithm>

namespace kestrane {

namespace {
constexpr size_t kMinCompaction = 4096;
}

PTYRingBuffer::PTYRingBuffer(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 1)) {}

void PTYRingBuffer::append(std::string_view chunk) {
    if (chunk.empty()) return;
    const std::lock_guard guard(lock_);
    const size_t capacity = static_cast<size_t>(capacity_);
    const size_t retained = storage_.size() - headIndex_;
    const size_t n = chunk.size();
    if (n < capacity) {
        if (retained + n > capacity) {
            const size_t overflow = retained + n - capacity;
            headIndex_ += overflow;
            droppedBytes_ += overflow;
        }
        storage_.append(chunk);
        totalWritten_ += n;
        if (headIndex_ >= capacity && headIndex_ >= kMinCompaction) {
            storage_ = storage_.substr(headIndex_);
            headIndex_ = 0;
        }
        return;
    }
    droppedBytes_ += n - capacity + retained;
    totalWritten_ += n;
    storage_.assign(chunk.substr(n - capacity));
    headIndex_ = 0;
}

PTYReadSlice PTYRingBuffer::read(uint64_t fromOffset) const {
    const std::lock_guard guard(lock_);
    const uint64_t retained = storage_.size() - headIndex_;
    const uint64_t windowStart = totalWritten_ - retained;
    const uint64_t start = std::min(std::max(fromOffset, windowStart), totalWritten_);
    PTYReadSlice slice;
    slice.startOffset = start;
    slice.nextOffset = totalWritten_;
    slice.droppedBytes = droppedBytes_;
    slice.data = storage_.substr(headIndex_ + static_cast<size_t>(start - windowStart));
    return slice;
}

PTYReadSlice PTYRingBuffer::counters() const {
    const std::lock_guard guard(lock_);
    PTYReadSlice slice;
    slice.startOffset = totalWritten_;
    slice.nextOffset = totalWritten_;
    slice.droppedBytes = droppedBytes_;
    return slice;
}

uint64_t PTYRingBuffer::retainedBytes() const {
    const std::lock_guard guard(lock_);
    return storage_.size() - headIndex_;
}

void PTYRingBuffer::release() {
    const std::lock_guard guard(lock_);
    droppedBytes_ = totalWritten_;
    std::string().swap(storage_);
    headIndex_ = 0;
}

void PTYRingBuffer::shrinkToFit() {
    const std::lock_guard guard(lock_);
    std::string(storage_, headIndex_).swap(storage_);
    headIndex_ = 0;
}

}  // namespace kestrane
