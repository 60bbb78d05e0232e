// The parts of a validated WS-Management endpoint URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::wake {

struct Endpoint {
    std::string host;       // without the brackets of an IPv6 literal
    std::string hostPort;   // as written in the URL, for the Host header
    std::string port;
    std::string path;
};

// https, a private IP literal, port 16993 and path /wsman, nothing else; nullopt otherwise.
std::optional<Endpoint> parseEndpoint(std::string_view url);

// 10/8, 172.16/12, 192.168/16, fc00::/7, and the IPv4-mapped forms of the private IPv4 ranges.
bool isPrivateAddress(std::string_view literal);

}  // namespace velmora::wake
