/*
 * Checks the pipe's blocking, deadline and close rules, then the line reader on top of it. Because
 * a write waits for its reader, most tests put one side on a second thread and join it at the end.
 */
#include "security/broker/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::broker {
namespace {

using namespace std::chrono;

TEST(Pipe, WriteReturnsOnlyOnceEveryByteIsRead) {
    auto [a, b] = makePipe();
    std::atomic<bool> written{false};
    std::thread writer([&, a = a] {
        ASSERT_TRUE(a->write("hello"));
        written = true;
    });
    char buf[2];
    // Two of the five bytes are taken, so the writer must still be waiting; the reads go 2 + 2 +
    // 1.
    ASSERT_EQ(*b->read(buf, 2), 2u);
    EXPECT_FALSE(written) << "the write returned before its bytes were read";
    ASSERT_EQ(*b->read(buf, 2), 2u);
    ASSERT_EQ(*b->read(buf, 2), 1u);
    writer.join();
    EXPECT_TRUE(written);
}

TEST(Pipe, DeadlinePassedFailsReadsAndWrites) {
    auto [a, b] = makePipe();
    a->setDeadline(steady_clock::now() - milliseconds(1));
    char c;
    EXPECT_EQ(a->read(&c, 1).code(), "io_deadline");
    // Publishing the byte needs no wait, but waiting for a reader does, and that wait meets the
    // passed deadline.
    EXPECT_EQ(a->write("x").code(), "io_deadline");
}

TEST(Pipe, DeadlineEndsABlockedRead) {
    auto [a, b] = makePipe();
    a->setDeadline(steady_clock::now() + milliseconds(20));
    char c;
    EXPECT_EQ(a->read(&c, 1).code(), "io_deadline");
}

TEST(Pipe, CloseOfEitherEndFailsBoth) {
    auto [a, b] = makePipe();
    std::thread reader([b = b] {
        char c;
        EXPECT_EQ(b->read(&c, 1).code(), "io_closed");
    });
    a->close();
    reader.join();
    EXPECT_EQ(b->write("x").code(), "io_closed");
    EXPECT_EQ(a->write("x").code(), "io_closed");
}

TEST(Pipe, CloseEndsAWriteNobodyReads) {
    auto [a, b] = makePipe();
    std::thread writer([a = a] { EXPECT_EQ(a->write("never read").code(), "io_closed"); });
    b->close();
    writer.join();
}

TEST(LineReader, SplitsAndJoinsLines) {
    auto [a, b] = makePipe();
    std::thread writer([a = a] {
        // The cut falls inside "two", so the reader has to join bytes of two writes.
        ASSERT_TRUE(a->write("one\ntw"));
        ASSERT_TRUE(a->write("o\nthree"));
        a->close();
    });
    LineReader r(*b, 64);
    EXPECT_EQ(*r.readLine(), "one\n");
    EXPECT_EQ(*r.readLine(), "two\n");
    EXPECT_EQ(r.readLine().code(), "io_closed") << "a line without its line feed is not a line";
    writer.join();
}

TEST(LineReader, LineMustFitTheBuffer) {
    auto [a, b] = makePipe();
    std::thread writer([a = a] {
        (void)a->write(std::string(7, 'x') + "\n");
        (void)a->write(std::string(8, 'y') + "\n");
    });
    LineReader r(*b, 8);
    EXPECT_EQ(*r.readLine(), "xxxxxxx\n") << "exactly the buffer, line feed included";
    EXPECT_EQ(r.readLine().code(), "io_line_too_long");
    // The second line has 9 bytes and the reader took 8, so its writer still waits for the line
    // feed to be read. Without this close the join would hang.
    b->close();
    writer.join();
}

}  // namespace
}  // namespace velmora::broker
