// Byte strings and buffers that wipe themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view points into s and owns nothing, so s must outlive it.
inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toText(ByteView b) { return std::string(asText(b)); }

// Overwrites memory in a way the compiler may not drop.
void wipe(void* p, std::size_t n);
inline void wipe(Bytes& b) {
    // clear() sets the size to zero, so the wipe has to come first; afterwards it would cover no
    // bytes.
    wipe(b.data(), b.size());
    b.clear();
}
inline void wipe(std::string& s) {
    wipe(s.data(), s.size());
    s.clear();
}

// A byte buffer for secrets: wiped when it goes.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(Bytes b) : b_(std::move(b)) {}
    explicit SecureBytes(ByteView b) : b_(b.begin(), b.end()) {}
    SecureBytes(const SecureBytes& o) : b_(o.b_) {}
    // Moving hands over the heap buffer itself, so no second copy of the secret appears. Clearing
    // o makes sure that it reads as empty.
    SecureBytes(SecureBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
    SecureBytes& operator=(const SecureBytes& o) {
        if (this != &o) {
            // The old secret is wiped before the assignment, which may free its buffer or
            // overwrite only part of it. The self-check above is needed because clear() would
            // otherwise destroy the very value to be copied.
            clear();
            b_ = o.b_;
        }
        return *this;
    }
    SecureBytes& operator=(SecureBytes&& o) noexcept {
        if (this != &o) {
            clear();
            b_ = std::move(o.b_);
            o.b_.clear();
        }
        return *this;
    }
    ~SecureBytes() { clear(); }

    void clear() { wipe(b_); }
    std::size_t size() const { return b_.size(); }
    bool empty() const { return b_.empty(); }
    const std::uint8_t* data() const { return b_.data(); }
    std::uint8_t* data() { return b_.data(); }
    ByteView view() const { return b_; }
    operator ByteView() const { return b_; }
    bool operator==(const SecureBytes& o) const { return b_ == o.b_; }

private:
    Bytes b_;
};

}  // namespace velmora
