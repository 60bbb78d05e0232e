// One tools/call: the argument checks, then forwarding to the app.
#pragma once

#include <optional>
#include <string_view>

#include "cmd/service-tools/forward.h"

namespace velmora::service_tools {

// Checks the call's raw params against the called tool and gives the call to forward, or
// the error text of the first check that fails.
struct CheckedCall {
    std::optional<ForwardedCall> call;
    const char* error = nullptr;
};
CheckedCall checkCall(std::optional<std::string_view> params);

CallOutcome serviceCall(std::optional<std::string_view> params, const Environment& env,
                        const ForwardOptions& options = {});

}  // namespace velmora::service_tools
