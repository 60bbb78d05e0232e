// Typed JSON records. A record declares its fields once (JSON key, member, left out when empty,
// embedded record) and that declaration drives the strict typed read, the shape match and the
// canonical writer:
//
//   struct Writer { std::string subject; std::uint64_t epoch = 0; std::int64_t expires = 0; };
//   VM_JSON_RECORD(Writer, VM_FIELD("subject", subject), VM_FIELD("epoch", epoch),
//                  VM_FIELD("expires", expires))
//
// Field types: std::string, bool, integers, Bytes (standard base64 text), List<T>, Map<T>
// (members sorted by name), std::optional<T> (a record or value that may be absent), Json (any
// value) and other records. VM_JSON_RECORD must stand in the record's own namespace.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crypto/base64.h"
#include "base/json/canonical.h"
#include "base/json/value.h"

namespace velmora::json {

// A list that knows whether it was absent (written as null) or present (written as [...]).
// A default list is absent; reading [] or adding an element makes it present.
template <class T>
class List : public std::vector<T> {
public:
    using std::vector<T>::vector;
    List() = default;
    // A list built from an initializer list counts as present, even when that list is empty.
    List(std::initializer_list<T> init) : std::vector<T>(init), present_(true) {}
    static List present() {
        List l;
        l.present_ = true;
        return l;
    }
    // Adding elements never sets present_, so the size is tested too. A default list that gains an
    // element and is then cleared is null again.
    bool isNull() const { return !present_ && this->empty(); }
    // Changes only the flag. On a list that still holds elements, setting false has no visible
    // effect, which is why the reader clears first.
    void setPresent(bool p) { present_ = p; }

private:
    bool present_ = false;
};

// A map from text, written with its members sorted by name; absent is written as null.
template <class T>
class Map : public std::map<std::string, T> {
public:
    using std::map<std::string, T>::map;
    Map() = default;
    Map(std::initializer_list<std::pair<const std::string, T>> init)
        : std::map<std::string, T>(init), present_(true) {}
    static Map present() {
        Map m;
        m.present_ = true;
        return m;
    }
    // Same rule as for List: either the flag or a single member is enough to make the map
    // non-null.
    bool isNull() const { return !present_ && this->empty(); }
    void setPresent(bool p) { present_ = p; }

private:
    bool present_ = false;
};

// The values are bits tested with &, so a new flag needs the next free power of two.
enum FieldFlags : unsigned { kPlain = 0, kOmitEmpty = 1, kEmbedded = 2 };

// One entry of a record's field table. It holds a pointer to member and no record, so one constant
// table serves every instance. The key is kept as a bare pointer, so it must outlive the table, as
// a string literal does.
template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
    unsigned flags;
};

// Deduces the record and member types from the pointer, so the macros need not spell them out.
template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member, unsigned flags = kPlain) {
    return {key, member, flags};
}

// Holds when a velmoraFields overload accepts a pointer to T. VM_JSON_RECORD must therefore come
// before the first use of T as a field or in canonical().
template <class T>
concept Record = requires(const T* p) { velmoraFields(p); };

// Left undefined on purpose of type checking: a field type with no specialization fails to
// compile. Each specialization supplies shape (are names and nulls acceptable), read (convert,
// false on a mismatch), write (append canonical text) and empty (may kOmitEmpty leave it out).
template <class T, class = void>
struct Codec;

// ---- scalars ----

template <>
struct Codec<std::string> {
    // Only null is refused here. A number in a string field passes shape and is turned down by
    // read.
    static bool shape(const Json& j) { return !j.is_null(); }
    static bool read(const Json& j, std::string& out) {
        if (!j.is_string()) return false;
        out = j.get_ref<const std::string&>();
        return true;
    }
    static void write(std::string& out, const std::string& v) { writeString(out, v); }
    static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
    static bool shape(const Json& j) { return !j.is_null(); }
    static bool read(const Json& j, bool& out) {
        if (!j.is_boolean()) return false;
        out = j.get<bool>();
        return true;
    }
    static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
    static bool empty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool shape(const Json& j) { return !j.is_null(); }
    static bool read(const Json& j, T& out) {
        // Must be tested first, because is_number_integer also holds for unsigned values:
        // 18446744073709551615 fetched as signed would turn into -1. The limit then refuses 200
        // for an int8_t, whose maximum is 127.
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(v);
            return true;
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                return false;  // only negative numbers are held signed
            } else {
                // Both limits are compared in 64 bits before narrowing, so -129 is refused for an
                // int8_t instead of wrapping to 127.
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return false;
                out = static_cast<T>(v);
                return true;
            }
        }
        return false;
    }
    static void write(std::string& out, T v) {
        if constexpr (std::is_unsigned_v<T>)
            writeUnsigned(out, v);
        else
            writeInteger(out, v);
    }
    static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<Bytes> {
    static bool shape(const Json& j) { return j.is_null() || j.is_string(); }
    static bool read(const Json& j, Bytes& out) {
        // Null and an empty string both read as no bytes, and both are written back as an empty
        // string; unlike List, Bytes keeps no presence flag.
        if (j.is_null()) {
            out.clear();
            return true;
        }
        if (!j.is_string()) return false;
        // Decodes into a separate result, so out keeps its old content when the text is refused.
        auto b = base64DecodeLenient(j.get_ref<const std::string&>());
        if (!b) return false;
        out = std::move(*b);
        return true;
    }
    static void write(std::string& out, const Bytes& v) {
        out += '"';
        // Standard base64 uses only letters, digits, +, / and =, none of which need escaping, so
        // writeString is not needed.
        out += base64Encode(v);
        out += '"';
    }
    static bool empty(const Bytes& v) { return v.empty(); }
};

template <>
struct Codec<Json> {
    // Looks at the outermost value only: a null field is refused, but a null deeper inside, as in
    // [true,null], passes.
    static bool shape(const Json& j) { return !j.is_null(); }
    static bool read(const Json& j, Json& out) {
        out = j;
        return true;
    }
    // Uses the default order, so objects inside a generic value keep their member order, unlike a
    // Map.
    static void write(std::string& out, const Json& v) { writeValue(out, v); }
    static bool empty(const Json& v) { return v.is_null(); }
};

// ---- containers ----

template <class T>
struct Codec<List<T>> {
    static bool shape(const Json& j) {
        if (j.is_null()) return true;
        if (!j.is_array()) return false;
        // The element's own rule applies: null is accepted for the list itself but not for an
        // element of a List<std::string>.
        for (const auto& e : j)
            if (!Codec<T>::shape(e)) return false;
        return true;
    }
    static bool read(const Json& j, List<T>& out) {
        // The target may hold earlier content. Clearing does not touch the presence flag, so each
        // path below sets it explicitly.
        out.clear();
        if (j.is_null()) {
            out.setPresent(false);
            return true;
        }
        if (!j.is_array()) return false;
        out.setPresent(true);
        out.reserve(j.size());
        for (const auto& e : j) {
            T v{};
            // On failure out keeps the elements read so far, so callers must not use a record
            // after a failed read.
            if (!Codec<T>::read(e, v)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
    static void write(std::string& out, const List<T>& v) {
        if (v.isNull()) {
            out += "null";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            Codec<T>::write(out, e);
        }
        out += ']';
    }
    // Ignores presence, so with kOmitEmpty both null and [] are left out.
    static bool empty(const List<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<Map<T>> {
    static bool shape(const Json& j) {
        if (j.is_null()) return true;
        if (!j.is_object()) return false;
        for (const auto& [k, e] : j.items())
            if (!Codec<T>::shape(e)) return false;
        return true;
    }
    static bool read(const Json& j, Map<T>& out) {
        out.clear();
        if (j.is_null()) {
            out.setPresent(false);
            return true;
        }
        if (!j.is_object()) return false;
        out.setPresent(true);
        for (const auto& [k, e] : j.get_ref<const Json::object_t&>()) {
            T v{};
            if (!Codec<T>::read(e, v)) return false;
            // emplace keeps the first value for a repeated name. The parser in strict.cpp refuses
            // repeated names before they could get here.
            out.emplace(k, std::move(v));
        }
        return true;
    }
    static void write(std::string& out, const Map<T>& v) {
        if (v.isNull()) {
            out += "null";
            return;
        }
        out += '{';
        bool first = true;
        // std::map iterates in byte order of its keys, so no sort is needed to get sorted members.
        for (const auto& [k, e] : v) {
            if (!first) out += ',';
            first = false;
            writeString(out, k);
            out += ':';
            Codec<T>::write(out, e);
        }
        out += '}';
    }
    static bool empty(const Map<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
    // Null is judged by T's own rule. A record T refuses it, so an absent record is expressed in
    // the input by leaving the member out.
    static bool shape(const Json& j) { return Codec<T>::shape(j); }
    static bool read(const Json& j, std::optional<T>& out) {
        // Reads into a temporary, so a refused value leaves the optional as it was.
        T v{};
        if (!Codec<T>::read(j, v)) return false;
        out = std::move(v);
        return true;
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (!v)
            out += "null";
        else
            Codec<T>::write(out, *v);
    }
    static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

// ---- records ----

namespace detail {

template <class R>
constexpr auto fieldsOf() {
    // The null pointer only selects the overload by type and is never dereferenced.
    // Argument-dependent lookup finds the function in the record's own namespace.
    return velmoraFields(static_cast<const R*>(nullptr));
}

// Recovers the member type from a table entry, for shapeMember, which has no record object to take
// it from.
template <class F>
struct MemberType;
template <class R, class M>
struct MemberType<Field<R, M>> {
    using type = M;
};

// Tries the fields in declaration order; once known is set, the remaining ones are skipped. A true
// result alone does not mean the key was found, so the caller must look at known as well. Embedded
// entries carry an empty key, and the flag test stops a JSON member named "" from matching one.
template <class R>
bool readMember(R& out, const std::string& key, const Json& value, bool& known) {
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
            ((!known && !(f.flags & kEmbedded) && key == f.key
                  ? (known = true,
                     ok = Codec<std::decay_t<decltype(out.*(f.member))>>::read(value, out.*(f.member)))
                  : false),
             ...);
        },
        fieldsOf<R>());
    return ok;
}

template <class R>
bool shapeMember(const std::string& key, const Json& value) {
    bool known = false, ok = true;
    std::apply(
        [&](const auto&... f) {
            ((!known && !(f.flags & kEmbedded) && key == f.key
                  ? (known = true, ok = Codec<typename MemberType<std::decay_t<decltype(f)>>::type>::shape(value))
                  : false),
             ...);
        },
        fieldsOf<R>());
    // An undeclared key and an unacceptable value both give false.
    return known && ok;
}

// Declared early because writeField and writeMembers call each other for embedded records.
template <class R>
void writeMembers(std::string& out, const R& v, bool& first);

// first is shared by reference across the whole object, embedded members included, so commas stay
// right whichever fields are left out.
template <class R, class M>
void writeField(std::string& out, const R& v, const Field<R, M>& f, bool& first) {
    const M& m = v.*(f.member);
    if (f.flags & kEmbedded) {
        // Embedded members continue the enclosing object: no key and no braces are written. The
        // compile-time test keeps writeMembers from being instantiated for a type that has no
        // field table.
        if constexpr (Record<M>) writeMembers(out, m, first);
        return;
    }
    // Returns before first is changed, so an omitted leading field leaves no stray comma.
    if ((f.flags & kOmitEmpty) && Codec<M>::empty(m)) return;
    if (!first) out += ',';
    first = false;
    writeString(out, f.key);
    out += ':';
    Codec<M>::write(out, m);
}

template <class R>
void writeMembers(std::string& out, const R& v, bool& first) {
    // The comma fold runs left to right, so the declaration order is the output order. Reordering
    // entries in VM_JSON_RECORD changes the canonical text, and with it anything hashed or signed
    // over it.
    std::apply([&](const auto&... f) { (writeField(out, v, f, first), ...); }, fieldsOf<R>());
}

}  // namespace detail

template <Record R>
struct Codec<R> {
    // Checks just the members that are there; a missing one is no error, so {} matches every
    // record.
    static bool shape(const Json& j) {
        if (!j.is_object()) return false;
        for (const auto& [k, e] : j.get_ref<const Json::object_t&>())
            if (!detail::shapeMember<R>(k, e)) return false;
        return true;
    }
    // Walks the JSON members and not the declared fields, so a field without a member keeps the
    // value it had before the call.
    static bool read(const Json& j, R& out) {
        if (!j.is_object()) return false;
        for (const auto& [k, e] : j.get_ref<const Json::object_t&>()) {
            bool known = false;
            // The call must stand on the left, since it sets known, which the right side tests.
            if (!detail::readMember(out, k, e, known) || !known) return false;
        }
        return true;
    }
    static void write(std::string& out, const R& v) {
        out += '{';
        bool first = true;
        detail::writeMembers(out, v, first);
        out += '}';
    }
    // A record never counts as empty, so kOmitEmpty has no effect on one directly; wrapping it in
    // std::optional makes it omittable.
    static bool empty(const R&) { return false; }
};

// The shape match of the strict reader: member names exactly the declared keys, null only for
// lists, maps and byte strings.
template <class T>
bool exactFields(const Json& j) {
    return Codec<T>::shape(j);
}

// The canonical JSON text of a value of any declared type.
template <class T>
std::string canonical(const T& v) {
    std::string out;
    Codec<T>::write(out, v);
    return out;
}

}  // namespace velmora::json

// Defines the function that fieldsOf calls to get the field table. Self lets the field macros name
// members without repeating the type.
#define VM_JSON_RECORD(Type, ...)                                 \
    [[maybe_unused]] inline constexpr auto velmoraFields(const Type*) { \
        using Self = Type;                                        \
        return std::make_tuple(__VA_ARGS__);                      \
    }
#define VM_FIELD(key, member) ::velmora::json::field(key, &Self::member)
#define VM_FIELD_OMIT(key, member) ::velmora::json::field(key, &Self::member, ::velmora::json::kOmitEmpty)
// The key is empty because the members are written under their own names.
#define VM_EMBED(member) ::velmora::json::field("", &Self::member, ::velmora::json::kEmbedded)
