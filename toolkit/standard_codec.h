// The standard message codec and the method codec built on it.
//
// Wire form of a value: one type byte, then its payload, little-endian. Sizes take one byte
// below 254, else 254 and a 16-bit size, else 255 and a 32-bit size. Doubles and the typed
// numeric lists are aligned to their element size from the start of the message.
// A method call is the method name (a string value) followed by the argument value.
// A reply envelope is 0 and the result value, or 1 and the error code, message and details;
// an empty reply means the method is not implemented (or nothing handles the channel).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "toolkit/value.h"

namespace velmora::toolkit {

// Nesting deeper than this is refused when decoding.
inline constexpr int kMaxValueDepth = 64;

Bytes encodeValue(const Value& value);
// The value, or nothing when the bytes are malformed or hold trailing data.
std::optional<Value> decodeValue(ByteView bytes);

struct MethodCall {
    std::string method;
    Value arguments;
    bool operator==(const MethodCall&) const = default;
};

Bytes encodeMethodCall(const MethodCall& call);
std::optional<MethodCall> decodeMethodCall(ByteView bytes);

struct MethodReply {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    Value value;          // the result on success
    std::string code;     // on error
    std::string message;  // on error; empty when the sender gave none
    Value details;        // on error

    static MethodReply success(Value v = {}) { return {Kind::Success, std::move(v), {}, {}, {}}; }
    static MethodReply error(std::string code, std::string message, Value details = {}) {
        return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodReply notImplemented() { return {}; }
    bool operator==(const MethodReply&) const = default;
};

// Success and error envelopes; a not-implemented reply encodes to no bytes.
Bytes encodeReply(const MethodReply& reply);
// Empty bytes decode to not-implemented; malformed bytes to nothing.
std::optional<MethodReply> decodeReply(ByteView bytes);

}  // namespace velmora::toolkit
