#include "support/RandomPool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport/ChildProcess.h"

namespace kestrane {
namespace {

using Block = std::array<uint8_t, 16>;

Block drawBlock() {
    Block block{};
    drawRandomBytes(block.data(), block.size());
    return block;
}

TEST(RandomPoolTest, FillsExactlyTheBytesAskedFor) {
    // Sizes around the pooled limit and the pool's page, each drawn between
    // two guard bytes that must stay as they were.
    for (const size_t count : {size_t{0}, size_t{1}, size_t{16}, size_t{255}, size_t{256}, size_t{257},
                               size_t{4088}, size_t{5000}}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> buffer(count + 2, 0xA5);
        drawRandomBytes(buffer.data() + 1, count);
        EXPECT_EQ(buffer.front(), 0xA5);
        EXPECT_EQ(buffer.back(), 0xA5);
        if (count >= 16) {
            EXPECT_FALSE(std::all_of(buffer.begin() + 1, buffer.end() - 1, [](uint8_t b) { return b == 0; }));
        }
    }
}

// Many refills of the pool from several threads at once: no block twice and
// none of the wiped (all-zero) bytes handed out.
TEST(RandomPoolTest, ThreadsNeverShareBytes) {
    constexpr int kThreads = 8;
    constexpr int kBlocks = 1000;
    std::vector<std::vector<Block>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kBlocks; ++i) drawn[static_cast<size_t>(t)].push_back(drawBlock());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<Block> seen;
    for (const auto& blocks : drawn) seen.insert(blocks.begin(), blocks.end());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kBlocks));
    EXPECT_EQ(seen.count(Block{}), 0u);
}

// A forked child inherits the parent's memory; the pool must not give the
// child the bytes the parent is about to hand out.
TEST(RandomPoolTest, ForkedChildDrawsOtherBytesThanItsParent) {
    constexpr int kBlocks = 64;
    (void)drawBlock();  // the pool is full when the child is forked
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = testing::startChild([&] {
        ::close(pipeFds[0]);
        for (int i = 0; i < kBlocks; ++i) {
            const Block block = drawBlock();
            if (::write(pipeFds[1], block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
        }
        return 0;
    });
    ::close(pipeFds[1]);
    std::set<Block> parent;
    for (int i = 0; i < kBlocks; ++i) parent.insert(drawBlock());
    std::set<Block> children;
    Block block{};
    while (::read(pipeFds[0], block.data(), block.size()) == static_cast<ssize_t>(block.size())) children.insert(block);
    ::close(pipeFds[0]);
    EXPECT_EQ(testing::waitChild(child), 0);
    ASSERT_EQ(children.size(), static_cast<size_t>(kBlocks));
    for (const Block& b : children) EXPECT_EQ(parent.count(b), 0u);
}

}  // namespace
}  // namespace kestrane
