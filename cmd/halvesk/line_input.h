// Standard input as lines, through one buffer of fixed size: a line longer than the buffer
// cannot be read. Lines are views into the buffer, so a secret line can be zeroed in place.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::halvesk {

inline constexpr std::size_t kInputBuffer = 262145;

class LineInput {
public:
    explicit LineInput(int fd, std::size_t capacity = kInputBuffer);
    ~LineInput();
    LineInput(const LineInput&) = delete;
    LineInput& operator=(const LineInput&) = delete;

    enum class Kind {
        Line,    // a line with its line feed
        End,     // end of input with nothing read
        Failed,  // a read error, a line longer than the buffer, or end of input inside a line
    };
    struct Read {
        Kind kind;
        std::string_view line;  // valid until the next call
    };
    Read next();

    // Zeroes the bytes of a line that next returned.
    void wipe(std::string_view line);

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;  // first byte not yet returned
    std::size_t end_ = 0;    // one past the last byte read
    bool eof_ = false;
};

}  // namespace velmora::halvesk
