/*
 * Signs and opens Ed25519 envelopes and decides whether a signed request may act under the local
 * policy. The decision is a chain: the policy supplies the network's owner key, that key proves
 * the grant, and the grant's subject key proves the command. Around these signature checks, field
 * checks compare grant, command, local grant and writer with each other and with the given time,
 * and the first failure ends the run with its own code. Nothing is kept between calls, and the
 * caller passes in the clock value.
 */
#include "security/envelope.h"

#include <algorithm>
#include <exception>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/text/ids.h"

namespace velmora::security {
namespace {

constexpr std::size_t kMaxSignedBody = 0x20000;  // what a writer may sign
constexpr std::size_t kMaxPayload = 0x10000;
constexpr std::int64_t kMaxTime = static_cast<std::int64_t>(kMaxSafeInteger);
// Inclusive: a command valid for 60 units of time passes, one valid for 61 does not.
constexpr std::int64_t kMaxCommandWindow = 60;

bool contains(const List<std::string>& xs, const std::string& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

// The signature and key of an envelope whose body is already decoded.
Status verifyDecoded(ByteView body, const std::string& signature, const std::string& key) {
    // The sizes are those of an Ed25519 signature and public key. A decoding failure returns its
    // own code, so bad_signature means that both were well formed but did not match the body.
    VM_TRY_ASSIGN(Bytes sig, Decode(signature, 64));
    VM_TRY_ASSIGN(Bytes pub, Decode(key, 32));
    if (!ed25519Verify(pub, body, sig)) return reject("bad_signature");
    return {};
}

// The start is inclusive and the end exclusive: a grant from 100 to 200 holds at 100 and at 199,
// but not at 200.
bool grantOK(const Grant& g, const Command& c, const LocalPolicy& p, std::int64_t now) {
    return g.Version == 1 && g.Kind == "grant" && isID(g.ID) && isID(g.Subject) && g.Network == c.Network &&
           g.Target == p.Device && g.Revision >= 1 && g.Revision <= kMaxSafeInteger && listOK(g.Actions, true) &&
           listOK(g.Resources, false) && g.NotBefore > 0 && g.NotBefore < g.Expires && g.Expires <= kMaxTime &&
           g.NotBefore <= now && now < g.Expires;
}

// The command's whole window must lie inside the grant's. With a grant ending at 5100, a command
// from 5050 to 5110 is refused even at 5060. Both times are known to be positive and in order
// before they are subtracted, so the difference cannot overflow.
bool commandOK(const Command& c, const Grant& g, const LocalPolicy& p, ByteView payload, std::int64_t now) {
    return c.Version == 1 && c.Kind == "command" && isID(c.ID) && c.Subject == g.Subject && c.Target == p.Device &&
           c.GrantID == g.ID && c.GrantRevision == g.Revision && isActionID(c.Action) && isID(c.Resource) &&
           c.Epoch <= kMaxSafeInteger && isHashID(c.PayloadHash) && c.PayloadHash == Hash(payload) &&
           c.Issued > 0 && c.Issued < c.Expires && c.Expires <= kMaxTime &&
           c.Expires - c.Issued <= kMaxCommandWindow && c.Issued <= now && now < c.Expires &&
           c.Issued >= g.NotBefore && c.Expires <= g.Expires;
}

// The device's own entry for the grant must agree with the signed one. Revisions have to be equal,
// so changing the local revision retires grants signed for another, and action and resource must
// appear in both sets of lists.
bool localGrantOK(const NetworkPolicy& n, const Grant& g, const Command& c, std::int64_t now) {
    auto it = n.Grants.find(g.ID);
    if (it == n.Grants.end()) return false;
    const LocalGrant& l = it->second;
    return l.Enabled && l.Revision == g.Revision && l.Subject == c.Subject && l.NotBefore <= now &&
           now < l.Expires && c.Issued >= l.NotBefore && c.Expires <= l.Expires && contains(l.Actions, c.Action) &&
           contains(l.Resources, c.Resource) && contains(g.Actions, c.Action) && contains(g.Resources, c.Resource);
}

// With a managed writer, everything except the reserved actions needs the writer; otherwise only
// the listed actions do.
bool fenced(const NetworkPolicy& n, const std::string& action) {
    if (n.ManagedWriter) return !isReservedAction(action);
    return contains(n.WriterActions, action);
}

// Epoch 0 means no writer, so a command that carries 0 cannot match an unset one. The command must
// also end no later than the writer does.
bool writerOK(const Writer& w, const Command& c, std::int64_t now) {
    return w.Subject == c.Subject && w.Epoch != 0 && w.Epoch == c.Epoch && now < w.Expires && c.Expires <= w.Expires;
}

}  // namespace

bool isReservedAction(std::string_view action) {
    return std::find(std::begin(kReservedActions), std::end(kReservedActions), action) != std::end(kReservedActions);
}

Signer keySigner(const Ed25519Key& key) {
    const auto& pub = key.publicKey();
    // The closure captures the key by value, so signerFromKey can wipe its local key afterwards. A
    // wiped key or an exception gives no signature, which signBytes reports as signer_failed.
    return Signer{Bytes(pub.begin(), pub.end()), [key](ByteView message) -> std::optional<Bytes> {
                      if (key.wiped()) return std::nullopt;
                      try {
                          auto sig = key.sign(message);
                          return Bytes(sig.begin(), sig.end());
                      } catch (const std::exception&) {
                          return std::nullopt;
                      }
                  }};
}

Result<Signer> signerFromKey(ByteView key) {
    // The layout is a 32-byte seed followed by the 32-byte public key.
    if (key.size() != 64) return reject("invalid_signer");
    auto seedKey = Ed25519Key::fromSeed(key.first(32));
    if (!seedKey) return reject("signer_failed");
    Signer signer = keySigner(*seedKey);
    seedKey->wipe();
    // Takes the public half as given instead of the one derived from the seed. If the two do not
    // belong together, signBytes notices when it checks the signature.
    signer.PublicKey.assign(key.begin() + 32, key.end());
    return signer;
}

Result<Signed> signBytes(const std::string& body, const Signer& signer) {
    if (!signer.Sign || signer.PublicKey.size() != 32) return reject("invalid_signer");
    if (body.size() > kMaxSignedBody) return reject("invalid_body");
    std::optional<Bytes> sig = signer.Sign(asBytes(body));
    if (!sig || sig->size() != 64) return reject("signer_failed");
    // Checks the new signature against the stated public key before an envelope is handed out, so
    // a mismatched signer fails here and not at the receiver.
    if (!ed25519Verify(signer.PublicKey, asBytes(body), *sig)) return reject("signer_failed");
    return Signed{base64Encode(body), base64Encode(*sig)};
}

Result<std::string> openSignedBytes(const Signed& s, const std::string& key) {
    VM_TRY_ASSIGN(Bytes body, Decode(s.Body, -1));
    // The signature covers the decoded bytes, not the base64 text, and the body is returned only
    // after it has been checked.
    VM_TRY(verifyDecoded(body, s.Signature, key));
    return toText(body);
}

Result<Verified> Verify(const Request& request, const LocalPolicy& p, ByteView payload, std::int64_t now) {
    // 1. Policy.
    VM_TRY(p.Validate());
    // 2. Context.
    if (payload.size() > kMaxPayload || now < 1 || now > kMaxTime) return reject("invalid_context");
    // 3. Network: the command is read before any signature, only to learn its network. The bytes
    //    and the record are kept: stage 6 would decode and read the very same text again.
    VM_TRY_ASSIGN(Bytes commandBody, Decode(request.Command.Body, -1));
    // Still unproven at this point. Its network only selects the owner key, and the grant must
    // then verify under that key and name the same network.
    Command command;
    VM_TRY(json::Strict(asText(commandBody), command));
    auto net = p.Networks.find(command.Network);
    if (net == p.Networks.end()) return reject("network_denied");
    const NetworkPolicy& n = net->second;
    // 4. Grant signature.
    Grant grant;
    // The key comes from the local policy and not from the request, so a request cannot bring its
    // own owner.
    VM_TRY(openSigned(request.Grant, n.OwnerKey, grant));
    // 5. Grant.
    if (!grantOK(grant, command, p, now)) return reject("grant_denied");
    // 6. Command signature under the grant's subject key.
    VM_TRY(verifyDecoded(commandBody, request.Command.Signature, grant.SubjectKey));
    // 7. Command.
    if (!commandOK(command, grant, p, payload, now)) return reject("command_denied");
    // 8. Local grant.
    if (!localGrantOK(n, grant, command, now)) return reject("local_grant_denied");
    // 9. Writer fence.
    if (fenced(n, command.Action) && !writerOK(n.Writer, command, now)) return reject("writer_denied");
    // 10. Result.
    return Verified{std::move(command), requestHash(request), policyHash(p)};
}

// Covers both envelopes with their signatures, so the same command under another grant envelope
// gets a different hash.
std::string requestHash(const Request& r) { return Hash(json::canonical(r)); }

std::string policyHash(const LocalPolicy& p) { return Hash(json::canonical(p)); }

}  // namespace velmora::security
