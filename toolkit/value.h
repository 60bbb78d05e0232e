// The values that travel on method channels: null, booleans, 32- and 64-bit integers,
// doubles, UTF-8 strings, typed numeric lists, lists and maps (insertion order kept).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::toolkit {

// Declared ahead so that List and Map can name vectors of them, which is how a Value nests further
// Values.
class Value;
struct MapEntry;
using List = std::vector<Value>;
using Map = std::vector<MapEntry>;

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 std::vector<std::uint8_t>, std::vector<std::int32_t>,
                                 std::vector<std::int64_t>, std::vector<float>, std::vector<double>, List,
                                 Map>;

    // Null, because std::monostate is the first alternative of Storage.
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(std::int32_t i) : v_(i) {}
    Value(std::int64_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    // Without this overload a string literal would decay to a pointer and convert to bool. s must
    // not be null.
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::vector<std::uint8_t> b) : v_(std::move(b)) {}
    Value(std::vector<std::int32_t> b) : v_(std::move(b)) {}
    Value(std::vector<std::int64_t> b) : v_(std::move(b)) {}
    Value(std::vector<float> b) : v_(std::move(b)) {}
    Value(std::vector<double> b) : v_(std::move(b)) {}
    // Defined below MapEntry, since the vector of entries needs the complete type there.
    Value(List l);
    Value(Map m);

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    // Matches the exact alternative without numeric conversion: for a Value holding std::int32_t
    // 5, get<std::int64_t>() is nullptr. The pointer refers into this Value, so assigning another
    // type to it leaves the pointer dangling.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&v_);
    }
    const std::string* string() const { return get<std::string>(); }
    const Map* map() const { return get<Map>(); }
    const List* list() const { return get<List>(); }

    // The member of a map under a string key, or nullptr (also when this is not a map).
    const Value* find(std::string_view key) const;

    // The held types must match as well as the contents, so 1 as std::int32_t differs from 1 as
    // std::int64_t. Maps compare as vectors, so the same entries in another order are unequal.
    bool operator==(const Value& o) const;

private:
    Storage v_;
};

struct MapEntry {
    Value key;
    Value value;
    bool operator==(const MapEntry& o) const { return key == o.key && value == o.value; }
};

inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}
inline bool Value::operator==(const Value& o) const { return v_ == o.v_; }

inline const Value* Value::find(std::string_view key) const {
    const Map* m = map();
    if (!m) {
        return nullptr;
    }
    // A linear scan in insertion order: entries with non-string keys are skipped, and the first of
    // duplicate keys wins.
    for (const MapEntry& e : *m) {
        if (const std::string* k = e.key.string(); k && *k == key) {
            return &e.value;
        }
    }
    return nullptr;
}

// A map with string keys, built in the order given.
inline Value makeMap(std::initializer_list<std::pair<std::string, Value>> members) {
    Map m;
    m.reserve(members.size());
    // Elements of an initializer_list are const, so keys and values are copied. Duplicate keys are
    // all kept.
    for (const auto& [k, v] : members) {
        m.push_back(MapEntry{Value(k), v});
    }
    return Value(std::move(m));
}

}  // namespace velmora::toolkit
