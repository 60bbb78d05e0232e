// The one JSON form the program writes: compact, object members in ascending byte order of
// their names, and "<", ">", "&", U+2028 and U+2029 inside strings written as \u escapes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::service_tools {

using Json = nlohmann::ordered_json;

// Appends s as a JSON string; s must be valid UTF-8.
void appendString(std::string& out, std::string_view s);

// Appends a valid raw JSON value compacted: whitespace between tokens dropped, strings kept as
// written apart from the escapes above, member order kept.
void appendCompact(std::string& out, std::string_view raw);

// Appends a value with every object's members sorted.
void appendJson(std::string& out, const Json& v);
std::string toJsonForm(const Json& v);

}  // namespace velmora::service_tools
