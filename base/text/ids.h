// The shared identifier patterns, matched over the whole text.
#pragma once

#include <string_view>

namespace velmora {

// ^[A-Za-z0-9_-]{1,100}$: networks, devices, grants, commands, subjects, resources, peers.
bool isID(std::string_view s);
// ^[a-z][a-z0-9]*(\.[a-z][a-z0-9]*){1,5}$: action names of two to six segments.
bool isActionID(std::string_view s);
// ^[a-f0-9]{64}$: a Hash result.
bool isHashID(std::string_view s);
// ^[a-zA-Z0-9_-]{8,80}$: service-tool request ids.
bool isServiceToolID(std::string_view s);
// ^[a-f0-9]{64}$: digests inside service-tool descriptors.
inline bool isServiceToolHash(std::string_view s) { return isHashID(s); }
// ^[A-Za-z0-9_-]{min,max}$
bool isIDChars(std::string_view s, std::size_t min, std::size_t max);

}  // namespace velmora
