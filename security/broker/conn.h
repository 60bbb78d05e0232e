// One end of a connection that carries one broker exchange, a buffered line reader over it, and the
// in-memory synchronous pipe whose two ends the line session and the request server hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace velmora::broker {

using Deadline = std::chrono::steady_clock::time_point;

// Failures of a connection: "io_deadline" (the deadline passed), "io_closed" (either end closed),
// "io_line_too_long" (a line longer than the reader's buffer).
class Conn {
public:
    virtual ~Conn() = default;
    // Blocks until at least one byte arrives; returns how many were read.
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
    // Writes all bytes or fails.
    virtual Status write(std::string_view bytes) = 0;
    // One deadline for every read and write from now on.
    virtual void setDeadline(Deadline deadline) = 0;
    // Closes this end; pending and later reads and writes on both ends fail.
    virtual void close() = 0;
};

// Reads lines up to and including their line feed through a buffer of fixed capacity; a line that
// does not fit fails with "io_line_too_long".
class LineReader {
public:
    LineReader(Conn& conn, std::size_t capacity);
    Result<std::string> readLine();

private:
    Conn& conn_;
    std::size_t capacity_;
    std::string buffer_;
};

// A pipe in memory: a write completes only once the other end has read every byte.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> makePipe();

}  // namespace velmora::broker
