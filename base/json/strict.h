// The strict JSON reader. Every text the broker reads goes through it; the first failing step
// decides the code:
//   size or UTF-8 -> "invalid_json"; token walk: over budget or deeper than 16 -> "json_limits",
//   repeated or non-string member name -> "duplicate_or_invalid_key", bad token -> "invalid_json";
//   anything after the top value -> "trailing_json"; shape or typed mismatch -> "invalid_schema".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace velmora::json {

inline constexpr std::size_t kMaxBytes = 0x40000;
inline constexpr std::size_t kMaxNodes = 4096;
inline constexpr int kMaxDepth = 16;

// Steps up to the generic tree: size, UTF-8, token walk, trailing data.
Result<Json> strictValue(std::string_view raw, std::size_t maxBytes = kMaxBytes, std::size_t maxNodes = kMaxNodes);

// Fills out from a tree the strict walk produced; "invalid_schema" on any mismatch.
template <class T>
Status decodeTree(const Json& tree, T& out) {
    if (!Codec<T>::shape(tree) || !Codec<T>::read(tree, out)) return reject("invalid_schema");
    return {};
}

template <class T>
Status strictJSONLimits(std::string_view raw, T& out, std::size_t maxBytes, std::size_t maxNodes) {
    VM_TRY_ASSIGN(Json tree, strictValue(raw, maxBytes, maxNodes));
    return decodeTree(tree, out);
}

template <class T>
Status Strict(std::string_view raw, T& out) {
    return strictJSONLimits(raw, out, kMaxBytes, kMaxNodes);
}

// Reads a fresh T strictly.
template <class T>
Result<T> strictRead(std::string_view raw) {
    T out{};
    VM_TRY(Strict(raw, out));
    return out;
}

}  // namespace velmora::json
