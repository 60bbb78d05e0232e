// Pelnor: one JSON request on standard input, one JSON reply line on standard output, and an
// exit code. Validates an Intel AMT target description or powers that computer on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "security/wake/amt.h"

namespace velmora::pelnor {

inline constexpr std::size_t kMaxRequest = 16384;
inline constexpr std::int64_t kMaxDeadlineAhead = 45;

struct Request {
    std::string operation;
    std::int64_t deadline = 0;
    wake::AMTConfig amt;
};

// One JSON value, only white space after it; keys matched to the fields without regard to
// ASCII letter case, the last of repeated keys winning, any other key refused.
Result<Request> decodeRequest(std::string_view text);

// The moment the program started, on both clocks.
struct Start {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
    static Start now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

using PowerOnStep = std::function<Status(const wake::Context& ctx, const wake::AMTConfig& amt)>;

// Writes {"protocol":1,"state":<state>} and a line feed; returns code, or 1 when writing failed.
int reply(int output, std::string_view state, int code);

// Everything after the command line: read, check, act, reply. Returns the exit code.
int execute(int input, int output, const Start& start, const PowerOnStep& powerOn);

}  // namespace velmora::pelnor
