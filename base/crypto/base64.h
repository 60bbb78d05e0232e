// Standard base64 (with padding) and unpadded base64url.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace velmora {

std::string base64Encode(ByteView b);
inline std::string base64Encode(std::string_view s) { return base64Encode(asBytes(s)); }

// Strict standard base64: padded, zero unused bits, canonical; a wanted length of 0 or more
// demands exactly that many bytes. Codes "oversize" and "invalid_encoding".
Result<Bytes> Decode(std::string_view text, long wanted);

// Padded standard base64 as a JSON byte string is read: line breaks are skipped and the
// unused low bits are not checked. Nothing when the text is not base64.
std::optional<Bytes> base64DecodeLenient(std::string_view text);

std::string base64UrlEncode(ByteView b);  // no padding
inline std::string base64UrlEncode(std::string_view s) { return base64UrlEncode(asBytes(s)); }
// Unpadded base64url with zero unused bits.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace velmora
