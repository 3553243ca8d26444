#include "commander/process/PTYRingBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrane {
namespace {

std::string bytes(char first, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i % 26));
    return out;
}

TEST(PTYRingBufferTest, TheWindowKeepsTheNewestBytesAtTheirOffsets) {
    struct Case {
        std::string label;
        std::vector<std::string> appends;
        uint64_t readFrom;
        PTYReadSlice want;
    };
    const std::vector<Case> cases = {
        {"new buffer", {}, 0, {"", 0, 0, 0}},
        {"within the window", {"abcd"}, 0, {"abcd", 0, 4, 0}},
        {"an empty append changes nothing", {"abcd", ""}, 0, {"abcd", 0, 4, 0}},
        {"overflow drops the oldest", {"abcd", "efghijkl"}, 0, {"cdefghijkl", 2, 12, 2}},
        {"a read inside the window gives the tail", {"abcd", "efghijkl"}, 9, {"jkl", 9, 12, 2}},
        {"a read past the end is empty at the end", {"abcd"}, 99, {"", 4, 4, 0}},
        {"a chunk larger than the window keeps its end", {"abc", bytes('A', 25)}, 0,
         {bytes('A', 25).substr(15), 18, 28, 18}},
        {"a chunk of exactly the capacity", {"xy", "0123456789"}, 0, {"0123456789", 2, 12, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PTYRingBuffer buffer(10);
        for (const std::string& chunk : c.appends) buffer.append(chunk);
        EXPECT_EQ(buffer.read(c.readFrom), c.want);
        EXPECT_EQ(buffer.read(c.readFrom), c.want);  // reading removes nothing
    }
}

TEST(PTYRingBufferTest, CapacityIsAtLeastOne) {
    for (const int64_t capacity : {0, -5}) {
        PTYRingBuffer buffer(capacity);
        EXPECT_EQ(buffer.capacity(), 1);
        buffer.append("xyz");
        EXPECT_EQ(buffer.read(0), (PTYReadSlice{"z", 2, 3, 2}));
    }
}

// Against a plain model: every byte ever written, the window its last
// `capacity` bytes. Many small appends cross the compaction threshold
// (capacity and 4096 bytes of dead prefix) several times.
TEST(PTYRingBufferTest, CompactionKeepsBytesAndOffsets) {
    const int64_t capacity = 5000;
    PTYRingBuffer buffer(capacity);
    std::string all;
    for (int i = 0; i < 400; ++i) {
        const std::string chunk = bytes(static_cast<char>('a' + i % 7), static_cast<size_t>(1 + (i * 37) % 300));
        buffer.append(chunk);
        all += chunk;
        const uint64_t windowStart = all.size() > static_cast<size_t>(capacity) ? all.size() - capacity : 0;
        for (const uint64_t from : {uint64_t{0}, windowStart + 1, uint64_t{all.size()} - 1}) {
            const PTYReadSlice slice = buffer.read(from);
            const uint64_t start = std::max(from, windowStart);
            ASSERT_EQ(slice.startOffset, start);
            ASSERT_EQ(slice.nextOffset, all.size());
            ASSERT_EQ(slice.droppedBytes, windowStart);
            ASSERT_EQ(slice.data, all.substr(start));
        }
    }
}

TEST(PTYRingBufferTest, ReleasedBytesCountAsDroppedAndShrinkingKeepsTheWindow) {
    PTYRingBuffer buffer(10);
    buffer.append("abcdefgh");
    buffer.append("ijkl");  // "cdefghijkl" retained behind a dead prefix
    buffer.shrinkToFit();
    EXPECT_EQ(buffer.read(0), (PTYReadSlice{"cdefghijkl", 2, 12, 2}));
    EXPECT_EQ(buffer.counters(), (PTYReadSlice{"", 12, 12, 2}));
    buffer.release();
    EXPECT_EQ(buffer.read(0), (PTYReadSlice{"", 12, 12, 12}));
    buffer.append("mn");
    EXPECT_EQ(buffer.read(0), (PTYReadSlice{"mn", 12, 14, 12}));
}

}  // namespace
}  // namespace kestrane
