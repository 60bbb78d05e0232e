// Re-opening an archived request: the command it carried, checked for its form and its binding
// to the grant, without looking at the clock.
#pragma once

#include <string>

#include "base/result.h"
#include "security/envelope.h"

namespace velmora::security {

// Opens r's grant under root and r's command under key (openSigned's codes pass through). The
// grant must be well formed and name network, subject and key ("effect_grant_context"); the
// command must be well formed, name network and subject, the grant's target, id and revision,
// and stay inside the grant's window, actions and resources ("effect_command_context").
Result<Command> historicalEffectCommand(const Request& r, const std::string& root, const std::string& network,
                                        const std::string& subject, const std::string& key);

}  // namespace velmora::security
