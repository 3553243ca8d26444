#pragma once
// The most recent output of one supervised child, in a bounded window
// addressed by absolute byte offsets. Offsets count every byte ever appended,
// so a reader that polls with the previous nextOffset gets only new output,
// and droppedBytes tells it when output left the window before it was read.
//
// Memory stays below about twice the capacity plus one chunk: dropped bytes
// stay in front of the window (a dead prefix) until it reaches the capacity
// and at least 4096 bytes, then the window is copied down.
//
// Threads: one mutex guards everything; append and read may overlap.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrane {

struct PTYReadSlice {
    std::string data;          // retained bytes from startOffset to the end of the window
    uint64_t startOffset = 0;  // the requested offset clamped to the window
    uint64_t nextOffset = 0;   // bytes ever written: the offset to ask for next
    uint64_t droppedBytes = 0;

    friend bool operator==(const PTYReadSlice&, const PTYReadSlice&) = default;
};

class PTYRingBuffer {
  public:
    static constexpr int64_t defaultCapacity = 1048576;

    // A capacity below 1 becomes 1.
    explicit PTYRingBuffer(int64_t capacity = defaultCapacity);
    PTYRingBuffer(const PTYRingBuffer&) = delete;
    PTYRingBuffer& operator=(const PTYRingBuffer&) = delete;

    [[nodiscard]] int64_t capacity() const { return capacity_; }

    void append(std::string_view chunk);
    // Never removes bytes: the same offset read twice gives the same bytes
    // while nothing is appended.
    [[nodiscard]] PTYReadSlice read(uint64_t fromOffset) const;
    // The counters of a read from the end: no data, start and next offset at
    // the total written.
    [[nodiscard]] PTYReadSlice counters() const;
    // The bytes the window holds now.
    [[nodiscard]] uint64_t retainedBytes() const;
    // Frees the retained bytes: they count as dropped from now on, and later
    // reads return no data. Appends still work.
    void release();
    // Frees the dead prefix and the spare room, keeping the retained bytes.
    void shrinkToFit();

  private:
    const int64_t capacity_;
    mutable std::mutex lock_;
    std::string storage_;
    size_t headIndex_ = 0;
    uint64_t totalWritten_ = 0;
    uint64_t droppedBytes_ = 0;
};

}  // namespace kestrane
