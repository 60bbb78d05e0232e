// The MCP line loop: newline-delimited JSON-RPC 2.0 on one input and one output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/service-tools/forward.h"

namespace velmora::service_tools {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read into buf: more than 0, 0 at the end of input, below 0 on failure.
    virtual long read(char* buf, std::size_t size) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of data; false on failure.
    virtual bool write(std::string_view data) = 0;
};

class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    long read(char* buf, std::size_t size) override;

private:
    int fd_;
};

class FdSink : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool write(std::string_view data) override;

private:
    int fd_;
};

inline constexpr std::size_t kMaxLine = 102400;  // newline not counted

// The reply line (without newline) to one request line, or "" when it gets none. Sets end when
// the line ends the loop.
std::string handleLine(std::string_view line, const Environment& env, const ForwardOptions& options, bool& end);

// Runs until the input ends, fails, or brings an oversize, non-UTF-8 or unparsable line.
void serve(ByteSource& input, ByteSink& output, const Environment& env, const ForwardOptions& options = {});

}  // namespace velmora::service_tools
