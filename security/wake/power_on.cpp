/*
 * Powers on a target with two posts through one client. The first goes out without credentials and
 * must draw a 401 with a challenge; the second answers that challenge and must be confirmed by a
 * 200 whose body passes validatePowerResponse. PowerOn validates first, closes idle connections
 * whether or not the exchange worked, and reduces failures to ErrAMT.
 */
#include <stdexcept>

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "security/wake/amt.h"
#include "security/wake/client.h"

namespace velmora::wake {

namespace {

Status powerOn(Client& c, const Context& ctx, const AMTConfig& config) {
    VM_TRY(config.Validate());
    VM_TRY_ASSIGN(const HttpReply identify, c.post(ctx, AMTIdentifySOAP(), ""));
    if (identify.status != 401 || identify.wwwAuthenticate.empty()) return ErrAMT;

    // One random id serves both the digest and the message, and the reply is checked against it.
    std::string id;
    try {
        id = hexLower(randomBytes(16));
    } catch (const std::exception&) {
        return ErrAMT;
    }
    VM_TRY_ASSIGN(const std::string authorization,
                  DigestAuthorization(identify.wwwAuthenticate, config.username, config.password, "POST", "/wsman", id));
    VM_TRY_ASSIGN(const HttpReply power, c.post(ctx, AMTPowerOnSOAP(config.endpoint, id), authorization));
    if (power.status != 200 || !validatePowerResponse(power.body, id)) return ErrAMT;
    return {};
}

}  // namespace

Status AMTConfig::PowerOn(const Context& ctx, const ClientOptions& options) const {
    if (!Validate()) return ErrAMT;
    auto c = client(*this, options);
    if (!c) return ErrAMT;
    const Status result = powerOn(**c, ctx, *this);
    (*c)->closeIdleConnections();
    return result.ok() ? okStatus() : ErrAMT;
}

}  // namespace velmora::wake
