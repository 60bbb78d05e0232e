#include "base/crypto/hash.h"
#include "security/wake/amt.h"
#include "security/wake/endpoint.h"

namespace velmora::wake {

namespace {

// Printable ASCII without double quote or backslash, so it can stand inside a quoted
// digest parameter as it is.
bool credentialText(std::string_view s) {
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c > 126 || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

Status AMTConfig::Validate() const {
    if (!parseEndpoint(endpoint)) return ErrAMT;
    Bytes pin;
    if (certificateSHA256.size() != 64 || !hexDecode(certificateSHA256, pin)) return ErrAMT;
    if (username.empty() || username.size() > 64) return ErrAMT;
    if (password.empty() || password.size() > 256) return ErrAMT;
    if (!credentialText(username) || !credentialText(password)) return ErrAMT;
    return {};
}

}  // namespace velmora::wake
