#include "support/FdOutputBuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>

#include "support/Files.h"

namespace kestrane {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    std::string drain() {
        write.reset();
        std::string text;
        EXPECT_EQ(readAll(read.get(), text), 0);
        return text;
    }
};

TEST(FdOutputBufferTest, DeliversEverythingInOrderAcrossBufferRefills) {
    Pipe pipe;
    std::string expected;
    {
        FdOutputBuffer buffer(pipe.write.get());
        std::ostream out(&buffer);
        // Small puts, single characters and one put larger than the buffer.
        for (int i = 0; i < 3000; ++i) {
            out << i << ',';
            expected += std::to_string(i) + ',';
        }
        const std::string large(20000, 'x');
        out << large;
        expected += large;
        out.put('!');
        expected += '!';
        out.flush();
        EXPECT_TRUE(out.good());
        EXPECT_EQ(buffer.error(), 0);
        out << "tail";
        expected += "tail";
    }  // the destructor writes what is left
    EXPECT_EQ(pipe.drain(), expected);
}

TEST(FdOutputBufferTest, AFailedWriteTurnsTheStreamBadAndKeepsTheFirstErrno) {
    struct Case {
        const char* label;
        int (*open)();
        int error;
    };
    const Case kCases[] = {
        {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
        {"pipe without a reader",
         [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
             ::close(fds[0]);
             return fds[1];
         },
         EPIPE},
        {"descriptor open for reading only", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF},
    };
    // A write to a pipe nobody reads must fail with EPIPE, not end the test.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        UniqueFd fd(c.open());
        ASSERT_TRUE(fd.valid());
        FdOutputBuffer buffer(fd.get());
        std::ostream out(&buffer);
        out << "result\n";
        EXPECT_TRUE(out.good()) << "nothing has been written yet";
        out.flush();
        EXPECT_FALSE(out.good());
        EXPECT_EQ(buffer.error(), c.error);
        // Later output is dropped; the first reason stays.
        out.clear();
        out << std::string(100000, 'y') << std::flush;
        EXPECT_FALSE(out.good());
        EXPECT_EQ(buffer.error(), c.error);
    }
    ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
}  // namespace kestrane
