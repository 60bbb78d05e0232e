// Reading JSON while keeping each value's raw text: the program passes ids, arguments and
// results on as the peer wrote them, so it never round-trips them through a value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::service_tools {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// One member of an object: the decoded name and the raw text of the value.
struct RawMember {
    std::string name;
    std::string_view value;
};

// Reads text as exactly one JSON object (whitespace around it allowed). Members come in the
// order written, duplicates included; nullopt when the text is not one valid JSON object.
std::optional<std::vector<RawMember>> parseObject(std::string_view text);

// The text of a raw value that appears last under name, matched without regard to ASCII case;
// nullopt when absent. This is how a fixed record reads its members.
std::optional<std::string_view> lastMember(const std::vector<RawMember>& members, std::string_view name);

enum class Kind { Object, Array, String, Number, Boolean, Null };
// The kind of a valid raw value.
Kind kindOf(std::string_view raw);

// The text of a raw string value; nullopt when raw is not a string. Escapes of lone
// surrogates decode to U+FFFD.
std::optional<std::string> decodeString(std::string_view raw);

bool sameNameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace velmora::service_tools
