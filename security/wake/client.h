// The TLS client of one PowerOn: pinned leaf certificate, no chain or name check, HTTP/1.1,
// no proxy, time-outs per handshake and per request, redirects refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "security/wake/amt.h"
#include "security/wake/endpoint.h"
#include "security/wake/http_response.h"

namespace velmora::wake {

inline constexpr std::size_t kMaxBody = 65536;

class Client {
public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One POST of body to the endpoint, with an Authorization header when one is given.
    // The status is not judged here; a redirect status fails.
    Result<HttpReply> post(const Context& ctx, std::string_view body, std::string_view authorization);
    void closeIdleConnections();

private:
    friend Result<std::unique_ptr<Client>> client(const AMTConfig& config, const ClientOptions& options);
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<Client>> client(const AMTConfig& config, const ClientOptions& options);

}  // namespace velmora::wake
