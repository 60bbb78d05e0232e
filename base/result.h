// Errors as values for the broker family: a Result holds a value or a Rejected code.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// The broker's one error kind: a snake_case code that travels unchanged to the app.
struct Rejected {
    std::string code;
    const std::string& error() const { return code; }
    bool operator==(const Rejected&) const = default;
};

inline Rejected reject(std::string code) { return Rejected{std::move(code)}; }

// A refusal reported by a peer; its error text is "peer_rejected:" + code.
struct AuthenticatedRejection {
    std::string code;
    std::string error() const { return "peer_rejected:" + code; }
};

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Rejected r) : v_(std::in_place_index<1>, std::move(r)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Rejected> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Rejected& error() const { return std::get<1>(v_); }
    // The code, or "" on success.
    std::string code() const { return ok() ? std::string() : error().code; }

private:
    std::variant<T, Rejected> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(Rejected r) : err_(std::move(r)) {}
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Rejected& error() const { return *err_; }
    std::string code() const { return ok() ? std::string() : err_->code; }

private:
    std::optional<Rejected> err_;
};

using Status = Result<void>;
inline Status okStatus() { return {}; }

}  // namespace velmora

#define VELMORA_CAT_(a, b) a##b
#define VELMORA_CAT(a, b) VELMORA_CAT_(a, b)

// Returns the refusal of expr from the enclosing function.
#define VM_TRY(expr)                                \
    do {                                            \
        if (auto vm_try_r_ = (expr); !vm_try_r_) {  \
            return vm_try_r_.error();               \
        }                                           \
    } while (0)

// Declares or assigns lhs from the value of expr, or returns its refusal.
#define VM_TRY_ASSIGN(lhs, expr) VM_TRY_ASSIGN_(VELMORA_CAT(vm_try_v_, __LINE__), lhs, expr)
#define VM_TRY_ASSIGN_(tmp, lhs, expr) \
    auto tmp = (expr);                 \
    if (!tmp) {                        \
        return tmp.error();            \
    }                                  \
    lhs = std::move(*tmp)
