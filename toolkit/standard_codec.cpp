/*
 * Converts values, method calls and reply envelopes to and from tagged bytes. Writer appends
 * everything to one buffer and Reader walks one view with a single position, and both recurse
 * through lists and maps, so the two must agree on tag, size, padding and payload order. One
 * Writer or Reader has to serve a whole message, because padding is counted from its first byte.
 * Reader reports failure by returning false up the whole recursion, and the decode functions turn
 * that into an empty optional, also when bytes are left over.
 */
#include "toolkit/standard_codec.h"

#include <cstring>
#include <type_traits>

#include "toolkit/utf8.h"

namespace velmora::toolkit {
namespace {

// These numbers are the wire format, so changing one breaks exchange with any peer using the old
// ones. Booleans are carried by the tag alone, and 5 is unassigned and refused when read.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kInt32List = 9,
    kInt64List = 10,
    kFloat64List = 11,
    kList = 12,
    kMap = 13,
    kFloat32List = 14,
};

class Writer {
public:
    Bytes out;

    void byte(std::uint8_t b) { out.push_back(b); }
    template <class T>
    void scalar(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        out.insert(out.end(), raw, raw + sizeof(T));  // this build is little-endian
    }
    // Picks the shortest form: 253 is the single byte 253, 254 becomes 254, 254, 0, and 70000
    // becomes 255 followed by 0x70, 0x11, 0x01, 0x00. The values 254 and 255 are markers, which is
    // why one byte stops at 253.
    void size(std::size_t n) {
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            byte(254);
            scalar(static_cast<std::uint16_t>(n));
        } else {
            byte(255);
            scalar(static_cast<std::uint32_t>(n));
        }
    }
    void align(std::size_t a) {
        while (out.size() % a != 0) {
            byte(0);
        }
    }
    // The size counts elements, not bytes, and padding comes after it. For two int32 values at the
    // message start, the tag is at 0, the size at 1, padding at 2 and 3, and the elements at 4 to
    // 11.
    template <class T>
    void typedList(Tag tag, const std::vector<T>& v) {
        byte(tag);
        size(v.size());
        align(sizeof(T));
        for (T x : v) {
            scalar(x);
        }
    }

    void value(const Value& v) {
        std::visit(
            [this](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(kNull);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(x ? kTrue : kFalse);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    byte(kInt32);
                    scalar(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    byte(kInt64);
                    scalar(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    byte(kFloat64);
                    // The padding follows the tag, so a lone double takes 16 bytes: the tag, seven
                    // zeros and eight bytes of value.
                    align(8);
                    scalar(x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    byte(kString);
                    size(x.size());
                    out.insert(out.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                    byte(kUint8List);
                    size(x.size());
                    out.insert(out.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                    typedList(kInt32List, x);
                } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
                    typedList(kInt64List, x);
                } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                    typedList(kFloat32List, x);
                } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                    typedList(kFloat64List, x);
                } else if constexpr (std::is_same_v<T, List>) {
                    byte(kList);
                    size(x.size());
                    for (const Value& e : x) {
                        value(e);
                    }
                } else if constexpr (std::is_same_v<T, Map>) {
                    byte(kMap);
                    size(x.size());
                    for (const MapEntry& e : x) {
                        value(e.key);
                        value(e.value);
                    }
                }
            },
            v.storage());
    }
};

// Keeps pos_ at or below in_.size(), so in_.size() - pos_ cannot wrap. New reads should compare
// their length with that remainder, as the existing ones do, since adding a length from the
// message to pos_ could overflow. A failed read may leave the position advanced, so the reader is
// not usable for a retry.
class Reader {
public:
    explicit Reader(ByteView in) : in_(in) {}

    bool atEnd() const { return pos_ == in_.size(); }

    bool byte(std::uint8_t& b) {
        if (pos_ >= in_.size()) {
            return false;
        }
        b = in_[pos_++];
        return true;
    }
    template <class T>
    bool scalar(T& v) {
        if (in_.size() - pos_ < sizeof(T)) {
            return false;
        }
        // Copied rather than read through a cast pointer, because a scalar may sit at an unaligned
        // offset: a lone int32 starts at offset 1.
        std::memcpy(&v, in_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    // Accepts a longer form than needed, such as 254, 3, 0 for 3. The final bound also limits what
    // the list and map cases reserve to the number of bytes left in the message.
    bool size(std::size_t& n) {
        std::uint8_t b;
        if (!byte(b)) {
            return false;
        }
        if (b < 254) {
            n = b;
        } else if (b == 254) {
            std::uint16_t s;
            if (!scalar(s)) {
                return false;
            }
            n = s;
        } else {
            std::uint32_t s;
            if (!scalar(s)) {
                return false;
            }
            n = s;
        }
        // Every element takes at least one byte, so a size beyond the rest is malformed.
        return n <= in_.size() - pos_;
    }
    // The outer remainder makes the padding zero at an aligned position: with a = 8, position 1
    // gives 7 and position 8 gives 0. The skipped bytes are not checked for being zero.
    bool align(std::size_t a) {
        std::size_t pad = (a - pos_ % a) % a;
        if (in_.size() - pos_ < pad) {
            return false;
        }
        pos_ += pad;
        return true;
    }
    // The pointer refers into the input and is valid only as long as that is, so callers copy the
    // bytes into their own value.
    bool bytes(std::size_t n, const std::uint8_t*& p) {
        if (in_.size() - pos_ < n) {
            return false;
        }
        p = in_.data() + pos_;
        pos_ += n;
        return true;
    }
    template <class T>
    bool typedList(Value& out) {
        std::size_t n;
        if (!size(n) || !align(sizeof(T))) {
            return false;
        }
        // The check in size() allowed for only one byte per element. Dividing the remainder avoids
        // overflow in n * sizeof(T): with 4 bytes left and two int32 elements claimed, 4 / 4 = 1
        // is below 2 and the list is refused.
        if ((in_.size() - pos_) / sizeof(T) < n) {
            return false;
        }
        std::vector<T> v(n);
        std::memcpy(v.data(), in_.data() + pos_, n * sizeof(T));
        pos_ += n * sizeof(T);
        out = Value(std::move(v));
        return true;
    }

    // The outermost value has depth 0 and each list or map adds one, so a null inside 64 lists is
    // read and one inside 65 is refused. The limit bounds the recursion on input that is nothing
    // but nested lists.
    bool value(Value& out, int depth) {
        if (depth > kMaxValueDepth) {
            return false;
        }
        std::uint8_t tag;
        if (!byte(tag)) {
            return false;
        }
        switch (tag) {
            case kNull:
                out = Value();
                return true;
            case kTrue:
                out = Value(true);
                return true;
            case kFalse:
                out = Value(false);
                return true;
            case kInt32: {
                std::int32_t v;
                if (!scalar(v)) {
                    return false;
                }
                out = Value(v);
                return true;
            }
            case kInt64: {
                std::int64_t v;
                if (!scalar(v)) {
                    return false;
                }
                out = Value(v);
                return true;
            }
            case kFloat64: {
                double v;
                if (!align(8) || !scalar(v)) {
                    return false;
                }
                out = Value(v);
                return true;
            }
            case kString: {
                std::size_t n;
                const std::uint8_t* p;
                if (!size(n) || !bytes(n, p)) {
                    return false;
                }
                std::string s(reinterpret_cast<const char*>(p), n);
                // Text that fails the check makes the whole message malformed; it is not repaired.
                if (!isValidUtf8(s)) {
                    return false;
                }
                out = Value(std::move(s));
                return true;
            }
            case kUint8List: {
                std::size_t n;
                const std::uint8_t* p;
                if (!size(n) || !bytes(n, p)) {
                    return false;
                }
                out = Value(std::vector<std::uint8_t>(p, p + n));
                return true;
            }
            case kInt32List:
                return typedList<std::int32_t>(out);
            case kInt64List:
                return typedList<std::int64_t>(out);
            case kFloat32List:
                return typedList<float>(out);
            case kFloat64List:
                return typedList<double>(out);
            case kList: {
                std::size_t n;
                if (!size(n)) {
                    return false;
                }
                List l;
                l.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    Value e;
                    if (!value(e, depth + 1)) {
                        return false;
                    }
                    l.push_back(std::move(e));
                }
                out = Value(std::move(l));
                return true;
            }
            case kMap: {
                std::size_t n;
                if (!size(n)) {
                    return false;
                }
                Map m;
                m.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    MapEntry e;
                    if (!value(e.key, depth + 1) || !value(e.value, depth + 1)) {
                        return false;
                    }
                    // Compares with every earlier key, so the cost grows with the square of the
                    // entry count, but it needs only equality and works for keys of any kind.
                    for (const MapEntry& seen : m) {
                        if (seen.key == e.key) {
                            return false;  // a key given twice
                        }
                    }
                    m.push_back(std::move(e));
                }
                out = Value(std::move(m));
                return true;
            }
            default:
                return false;
        }
    }

private:
    ByteView in_;
    std::size_t pos_ = 0;
};

}  // namespace

Bytes encodeValue(const Value& value) {
    Writer w;
    w.value(value);
    // The buffer is a member of a local, so without std::move the return would copy it.
    return std::move(w.out);
}

std::optional<Value> decodeValue(ByteView bytes) {
    Reader r(bytes);
    Value v;
    if (!r.value(v, 0) || !r.atEnd()) {
        return std::nullopt;
    }
    return v;
}

// Both values go through one Writer, since joining two encodeValue results would misplace padding.
// With the method "x" in bytes 0 to 2, a double argument has its tag at 3, four bytes of padding
// and its value at 8.
Bytes encodeMethodCall(const MethodCall& call) {
    Writer w;
    w.value(Value(call.method));
    w.value(call.arguments);
    return std::move(w.out);
}

std::optional<MethodCall> decodeMethodCall(ByteView bytes) {
    Reader r(bytes);
    Value name;
    MethodCall call;
    // The order matters: the name has to be read before the arguments, and the end is tested only
    // after both.
    if (!r.value(name, 0) || !name.string() || !r.value(call.arguments, 0) || !r.atEnd()) {
        return std::nullopt;
    }
    call.method = *name.string();
    return call;
}

// The envelope byte counts towards alignment: a double result has its tag at 1, padding from 2 to
// 7 and its value at 8.
Bytes encodeReply(const MethodReply& reply) {
    Writer w;
    switch (reply.kind) {
        case MethodReply::Kind::Success:
            w.byte(0);
            w.value(reply.value);
            break;
        case MethodReply::Kind::Error:
            w.byte(1);
            w.value(Value(reply.code));
            w.value(Value(reply.message));
            w.value(reply.details);
            break;
        case MethodReply::Kind::NotImplemented:
            break;
    }
    return std::move(w.out);
}

std::optional<MethodReply> decodeReply(ByteView bytes) {
    // Has to come before the envelope byte is read: it guarantees that there is one, so kind is
    // set although the result of that read is ignored.
    if (bytes.empty()) {
        return MethodReply::notImplemented();
    }
    Reader r(bytes);
    std::uint8_t kind;
    (void)r.byte(kind);
    if (kind == 0) {
        Value v;
        if (!r.value(v, 0) || !r.atEnd()) {
            return std::nullopt;
        }
        return MethodReply::success(std::move(v));
    }
    if (kind != 1) {
        return std::nullopt;
    }
    Value code;
    Value message;
    Value details;
    // A null message is accepted and becomes an empty string, while the code must be a string. The
    // details cannot be left out; a sender without any writes a null value.
    if (!r.value(code, 0) || !code.string() || !r.value(message, 0) ||
        !(message.string() || message.isNull()) || !r.value(details, 0) || !r.atEnd()) {
        return std::nullopt;
    }
    return MethodReply::error(*code.string(), message.string() ? *message.string() : std::string(),
                              std::move(details));
}

}  // namespace velmora::toolkit
