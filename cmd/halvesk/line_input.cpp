/*
 * Reads a descriptor into a fixed buffer and hands out views of the lines in it. The unread bytes
 * lie between start_ and end_, and next reads more only when they hold no line feed. The buffer is
 * never resized, so no stray copy is left by a reallocation.
 */
#include "cmd/halvesk/line_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"

namespace velmora::halvesk {

LineInput::LineInput(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

LineInput::~LineInput() { velmora::wipe(buffer_.data(), buffer_.size()); }

LineInput::Read LineInput::next() {
    if (start_ == end_) start_ = end_ = 0;
    std::size_t scanned = start_;
    for (;;) {
        if (const void* lf = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned)) {
            const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
            std::string_view line(buffer_.data() + start_, stop - start_);
            start_ = stop;
            return {Kind::Line, line};
        }
        // Both answers repeat on later calls, since eof_ stays set and the offsets no longer move.
        if (eof_) return {start_ == end_ ? Kind::End : Kind::Failed, {}};
        if (end_ - start_ == buffer_.size()) return {Kind::Failed, {}};
        // Reached only with start_ above 0, so the shift always frees room for the read below.
        if (end_ == buffer_.size()) {
            // Move the partial line to the front and zero what it leaves behind.
            const std::size_t kept = end_ - start_;
            std::memmove(buffer_.data(), buffer_.data() + start_, kept);
            velmora::wipe(buffer_.data() + kept, end_ - kept);
            start_ = 0;
            end_ = kept;
        }
        // Bytes before this point hold no line feed, so only new ones are searched.
        scanned = end_;
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return {Kind::Failed, {}};
        if (n == 0) {
            eof_ = true;
            continue;
        }
        end_ += static_cast<std::size_t>(n);
    }
}

void LineInput::wipe(std::string_view line) {
    if (line.empty()) return;
    const char* begin = buffer_.data();
    // A view from elsewhere is ignored.
    if (line.data() < begin || line.data() + line.size() > begin + buffer_.size()) return;
    velmora::wipe(const_cast<char*>(line.data()), line.size());
}

}  // namespace velmora::halvesk
