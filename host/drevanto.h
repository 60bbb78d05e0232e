// Drevanto's start-up and run: modes, the remote console's guard, the main window.
#pragma once

#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/instance_guard.h"

namespace velmora::host {

// Runs the host in the running QApplication: 0 after a normal close or after activating the
// running remote console, 1 on any start-up failure.
int runDrevanto(const std::string& executableDir, std::vector<std::string> arguments, HostServices services,
                const GuardTiming& timing = {});

}  // namespace velmora::host
