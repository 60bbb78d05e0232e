// UTF-8 checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// Length in bytes of the valid sequence starting at s[i], or 0 when none starts there.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace velmora
