// The project's one JSON value type (member order kept).
#pragma once

#include <nlohmann/json.hpp>

namespace velmora::json {

using Json = nlohmann::ordered_json;

}  // namespace velmora::json
