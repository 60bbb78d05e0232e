// Intel AMT power-on over WS-Management: a pinned TLS connection to a private address, an
// unauthenticated Identify that must draw a digest challenge, then one digest-authenticated
// RequestPowerStateChange whose answer must confirm the call exactly.
//
// Every failure is the one value ErrAMT, with no detail: a caller learns only whether the
// power-on was confirmed, and never repeats on its own (the request may have arrived).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "security/wake/context.h"

namespace velmora::wake {

inline const Rejected ErrAMT{"amt_request_not_confirmed"};

// Opens a TCP connection to host (an IP literal) and port before `until`; returns the
// connected socket, which the caller owns.
using Dialer = std::function<Result<int>(const std::string& host, const std::string& port,
                                         const Context& ctx, Deadline until)>;

// The plain TCP dialer: numeric host only, no proxy.
Result<int> dialTcp(const std::string& host, const std::string& port, const Context& ctx, Deadline until);

// What a PowerOn connects through and how long it waits; tests replace the dialer, the clock
// that judges the certificate's validity and the time-outs.
struct ClientOptions {
    Dialer dial = dialTcp;
    std::chrono::milliseconds handshakeTimeout{5000};
    std::chrono::milliseconds requestTimeout{12000};
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// An Intel AMT target; JSON keys endpoint, certificate_sha256, username, password.
struct AMTConfig {
    std::string endpoint;
    std::string certificateSHA256;
    std::string username;
    std::string password;

    // Touches no network.
    Status Validate() const;
    // Ok only when the target confirmed the power-state change.
    Status PowerOn(const Context& ctx, const ClientOptions& options = {}) const;
};

// The value of an Authorization header answering a digest challenge (qop auth, or the
// RFC 2069 form when the challenge offers no qop).
Result<std::string> DigestAuthorization(std::string_view challenge, std::string_view username,
                                        std::string_view password, std::string_view method,
                                        std::string_view uri, std::string_view cnonce);

// The Identify request that opens every exchange.
std::string AMTIdentifySOAP();
// The RequestPowerStateChange (state 2, on) request.
std::string AMTPowerOnSOAP(std::string_view endpoint, std::string_view messageID);

// Accepts the body of the power answer only when it confirms messageID with ReturnValue 0.
bool validatePowerResponse(std::string_view body, std::string_view messageID);

}  // namespace velmora::wake
