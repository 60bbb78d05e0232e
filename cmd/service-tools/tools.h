// The four service tools offered over MCP.
#pragma once

#include <string_view>

#include "cmd/service-tools/json_form.h"

namespace velmora::service_tools {

// The tool descriptions, services_status first and services_result last; built anew each call.
Json tools();

// The description of the tool with this full name, or nullptr.
const Json* findTool(const Json& toolList, std::string_view name);

}  // namespace velmora::service_tools
