// Carries one checked tool call to the app's endpoint: one connection, one request line, one
// reply line.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::service_tools {

// Reads one environment variable; an unset one reads as "".
using Environment = std::function<std::string(const std::string& name)>;
Environment processEnvironment();

struct ForwardOptions {
    std::chrono::milliseconds connectTimeout{3000};
    // The whole exchange after connecting: writing the request and reading the reply.
    std::chrono::milliseconds exchangeTimeout{55000};
};

struct ForwardedCall {
    std::string operation;  // "status", "read", "draft" or "result"
    std::string account;    // "" for status
    std::string requestId;
    // The remaining arguments: names and raw JSON values, names unique.
    std::vector<std::pair<std::string, std::string_view>> args;
};

// What a call gives the agent: the result text, or the error text when failed.
struct CallOutcome {
    std::string text;
    bool failed = false;
    bool operator==(const CallOutcome&) const = default;
};
void PrintTo(const CallOutcome& outcome, std::ostream* os);

inline constexpr std::size_t kMaxRequestLine = 102400;  // newline included
inline constexpr std::size_t kMaxReplyLine = 131072;    // newline included

// The request line without its newline: members in name order, version 1.
std::string encodeRequest(const ForwardedCall& call, std::string_view lease);

// Where the app listens: "unix:" and an absolute path, or "tcp:127.0.0.1:" and a port.
struct Endpoint {
    bool unixSocket = false;
    std::string path;  // unix
    int port = 0;      // tcp
};
bool parseEndpoint(std::string_view text, Endpoint& out);

// Reads the app's reply bytes (everything it sent before closing).
CallOutcome readReply(std::string_view bytes);

// The exchange on a connected stream socket: writes line, reads the reply until the peer closes,
// all before deadline. The caller keeps and closes fd.
CallOutcome exchange(int fd, std::string_view line, std::chrono::steady_clock::time_point deadline);

CallOutcome forwardCall(const ForwardedCall& call, const Environment& env, const ForwardOptions& options = {});

}  // namespace velmora::service_tools
