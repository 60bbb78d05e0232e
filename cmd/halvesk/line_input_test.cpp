/*
 * Runs LineInput on a real pipe whose writer sends the input in chosen pieces. Small capacities
 * force lines to meet the end of the buffer, and the default capacity is used to test the exact
 * length limit. The pipe may join or split pieces, so the expected lines do not depend on how many
 * bytes one read returns.
 */
#include "cmd/halvesk/line_input.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmora::halvesk {
namespace {

using Kind = LineInput::Kind;

// Standard input fed by a writer thread in the given pieces.
class Fed {
public:
    explicit Fed(std::vector<std::string> pieces) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_ = fds[0];
        // A separate thread writes because input larger than the pipe can hold would block the
        // test before it began to read.
        writer_ = std::thread([w = fds[1], pieces = std::move(pieces)] {
            for (const auto& p : pieces) {
                std::size_t off = 0;
                while (off < p.size()) {
                    ssize_t n = ::write(w, p.data() + off, p.size() - off);
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
            }
            ::close(w);
        });
    }
    ~Fed() {
        ::close(read_);
        writer_.join();
    }
    int fd() const { return read_; }

private:
    int read_ = -1;
    std::thread writer_;
};

// With 16 bytes, the first two lines of 8 bytes fill the buffer exactly, and the next call starts
// again at its front. The end is asked for twice to show that it lasts.
TEST(LineInput, LinesAcrossPiecesThenEnd) {
    Fed in({"{\"a\":1}\n{\"b\"", ":2}\n\n", "last\n"});
    LineInput input(in.fd(), 16);
    for (const char* want : {"{\"a\":1}\n", "{\"b\":2}\n", "\n", "last\n"}) {
        auto r = input.next();
        ASSERT_EQ(r.kind, Kind::Line);
        EXPECT_EQ(r.line, want);
    }
    EXPECT_EQ(input.next().kind, Kind::End);
    EXPECT_EQ(input.next().kind, Kind::End);
}

TEST(LineInput, LineThatFillsTheBufferExactlyIsRead) {
    // 262144 letters and the line feed make 262145 bytes, the whole buffer.
    const std::string exact = std::string(kInputBuffer - 1, 'x') + "\n";
    Fed in({exact.substr(0, 1000), exact.substr(1000), "next\n"});
    LineInput input(in.fd());
    auto r = input.next();
    ASSERT_EQ(r.kind, Kind::Line);
    EXPECT_EQ(r.line.size(), kInputBuffer);
    EXPECT_EQ(input.next().line, "next\n");
}

TEST(LineInput, LineLongerThanTheBufferFails) {
    // One letter more than the longest line allows: after "a" is returned, the buffer fills with
    // 262145 letters and no line feed.
    Fed in({"a\n", std::string(kInputBuffer, 'x') + "\n"});
    LineInput input(in.fd());
    EXPECT_EQ(input.next().line, "a\n");
    EXPECT_EQ(input.next().kind, Kind::Failed);
}

TEST(LineInput, EndInsideALineFails) {
    Fed in({"a\nunfinished"});
    LineInput input(in.fd());
    EXPECT_EQ(input.next().line, "a\n");
    EXPECT_EQ(input.next().kind, Kind::Failed);
}

TEST(LineInput, WipeZeroesTheLineInTheBuffer) {
    Fed in({"secret\nrest\n"});
    LineInput input(in.fd());
    auto r = input.next();
    ASSERT_EQ(r.kind, Kind::Line);
    const char* at = r.line.data();
    input.wipe(r.line);
    // Wiping clears the 7 bytes but moves no offset, so "rest" is still returned next.
    EXPECT_EQ(std::string(at, 7), std::string(7, '\0'));
    EXPECT_EQ(input.next().line, "rest\n");
}

TEST(LineInput, ShiftLeavesNoCopyBehind) {
    // The partial second line moves to the front when the buffer's end is reached.
    Fed in({"0123456789\nsec", "ret!\n"});
    // The second line starts at offset 11, so at most 5 of its bytes fit before the shift. Once it
    // is complete it takes 8 bytes at the front, and the old "sec" at offset 11 would still be
    // found if the shift did not zero it.
    LineInput input(in.fd(), 16);
    EXPECT_EQ(input.next().line, "0123456789\n");
    auto r = input.next();
    ASSERT_EQ(r.kind, Kind::Line);
    EXPECT_EQ(r.line, "secret!\n");
    const char* base = r.line.data();
    EXPECT_EQ(std::string(base + r.line.size(), 16 - r.line.size()).find("sec"), std::string::npos);
}

}  // namespace
}  // namespace velmora::halvesk
