// The canonical JSON text that everything signed, hashed or compared byte for byte is written in:
// no whitespace, "<", ">", "&", U+2028 and U+2029 escaped, lower-case \u00xx for other controls,
// every other character as its UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace velmora::json {

// Appends s as a canonical JSON string; invalid UTF-8 bytes become \ufffd.
void writeString(std::string& out, std::string_view s);
void writeInteger(std::string& out, long long v);
void writeUnsigned(std::string& out, unsigned long long v);
// Shortest round-trip decimal: plain form for 1e-6 <= |v| < 1e21, else exponent form.
void writeFloat(std::string& out, double v);

enum class KeyOrder { Kept, Sorted };
// A generic value; objects keep their member order unless Sorted is asked for.
void writeValue(std::string& out, const Json& v, KeyOrder order = KeyOrder::Kept);
std::string canonicalValue(const Json& v, KeyOrder order = KeyOrder::Kept);

}  // namespace velmora::json
