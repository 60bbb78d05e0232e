// Reading one HTTP/1.1 response: status line, headers, and a body framed by Content-Length,
// chunked transfer coding or the end of the connection, under a byte limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace velmora::wake {

struct HttpReply {
    int status = 0;
    std::string wwwAuthenticate;  // first WWW-Authenticate value; empty when absent
    std::string body;
    bool keepAlive = false;       // framed body and the peer did not ask to close
};

// Fills buf with up to n bytes; 0 means the peer closed.
using ReadSome = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

class HttpResponseReader {
public:
    explicit HttpResponseReader(ReadSome read) : read_(std::move(read)) {}
    // Any refusal is a bare failure; the caller maps it to its own error.
    Result<HttpReply> read(std::size_t maxBody);
    // Bytes the peer sent past the response.
    bool leftover() const { return pos_ < buf_.size(); }

private:
    Status fill();
    Result<std::string> line(std::size_t& budget);
    Status take(std::size_t n, std::string& out);

    ReadSome read_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace velmora::wake
