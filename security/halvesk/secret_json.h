// Strict reads of JSON that carries secrets: the generic tree is wiped once the record is filled.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json/strict.h"
#include "base/json/value.h"

namespace velmora::halvesk {

// Overwrites every string value of the tree with zeros, then empties it (member names are
// the record's own keys, not secrets).
void wipeJson(json::Json& tree);

template <class T>
Status strictSecret(std::string_view raw, T& out, std::size_t maxBytes, std::size_t maxTokens) {
    auto tree = json::strictValue(raw, maxBytes, maxTokens);
    if (!tree) return tree.error();
    Status decoded = json::decodeTree(*tree, out);
    wipeJson(*tree);
    return decoded;
}

}  // namespace velmora::halvesk
