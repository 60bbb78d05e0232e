// Short-lived statements the device signs (session and remembered-session proofs) and the
// desktop intents one device sends another.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::security {

struct SessionContext {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Purpose;
    std::string Audience;
    std::string Network;
    std::string Device;
    std::string LoginDevice;
    std::string RequestID;
    std::string Nonce;
    std::uint64_t Generation = 0;
    std::string ResultKeyHash;
    std::int64_t Issued = 0;
    std::int64_t Expires = 0;
};
VM_JSON_RECORD(SessionContext, VM_FIELD("version", Version), VM_FIELD("kind", Kind), VM_FIELD("purpose", Purpose),
               VM_FIELD("audience", Audience), VM_FIELD("network", Network), VM_FIELD("device", Device),
               VM_FIELD("login_device", LoginDevice), VM_FIELD("request_id", RequestID), VM_FIELD("nonce", Nonce),
               VM_FIELD("generation", Generation), VM_FIELD("result_key_hash", ResultKeyHash),
               VM_FIELD("issued", Issued), VM_FIELD("expires", Expires))

struct RememberedContext {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Purpose;
    std::string Audience;
    std::string Network;
    std::string Device;
    std::string RequestID;
    std::string PublicKey;
    std::string Nonce;
    std::uint64_t Generation = 0;
    std::string ResultKeyHash;
    std::int64_t Issued = 0;
    std::int64_t Expires = 0;
};
VM_JSON_RECORD(RememberedContext, VM_FIELD("version", Version), VM_FIELD("kind", Kind),
               VM_FIELD("purpose", Purpose), VM_FIELD("audience", Audience), VM_FIELD("network", Network),
               VM_FIELD("device", Device), VM_FIELD("request_id", RequestID), VM_FIELD("public_key", PublicKey),
               VM_FIELD("nonce", Nonce), VM_FIELD("generation", Generation),
               VM_FIELD("result_key_hash", ResultKeyHash), VM_FIELD("issued", Issued), VM_FIELD("expires", Expires))

struct DesktopIntent {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Network;
    std::string Sender;
    std::string Target;
    std::string ID;
    std::string Action;
    std::string Value;
    std::int64_t Issued = 0;
    std::int64_t Expires = 0;

    // "desktop_request_denied" unless the intent is well formed, at most 45 s long, issued no
    // more than 5 s after now, not expired before now (Unix seconds) and of a known category.
    Status Validate(std::int64_t now) const;
};
VM_JSON_RECORD(DesktopIntent, VM_FIELD("version", Version), VM_FIELD("kind", Kind), VM_FIELD("network", Network),
               VM_FIELD("sender", Sender), VM_FIELD("target", Target), VM_FIELD("id", ID),
               VM_FIELD("action", Action), VM_FIELD("value", Value), VM_FIELD("issued", Issued),
               VM_FIELD("expires", Expires))

// The value of a "services.local." intent.
struct ServiceToolDescriptor {
    std::int64_t Version = 0;
    std::string Operation;
    std::string Account;
    std::string RequestID;
    std::string ArgsSHA256;
    std::string TaskBinding;
};
VM_JSON_RECORD(ServiceToolDescriptor, VM_FIELD("version", Version), VM_FIELD("operation", Operation),
               VM_FIELD("account", Account), VM_FIELD("request_id", RequestID),
               VM_FIELD("args_sha256", ArgsSHA256), VM_FIELD("task_binding", TaskBinding))

// Signs a session proof with the device key for audience (an https URL ending in "/").
// Codes: the policy's, "invalid_signer", "device_signer_mismatch", "invalid_session_audience",
// "session_context_denied", "session_binding_identity_mismatch", then SignWith's.
Result<Signed> SignSession(const SessionContext& c, const LocalPolicy& policy, const std::string& audience,
                           const Signer* signer, std::int64_t now);

// Signs a remembered-session proof; allows 120 s of clock difference either way.
// Codes: the policy's, "invalid_signer", "device_signer_mismatch", "invalid_audience",
// "remembered_context_denied", then SignWith's.
Result<Signed> SignRemembered(const RememberedContext& c, const LocalPolicy& p, const std::string& audience,
                              const Signer* signer, std::int64_t now);

// Opens a desktop intent signed by the sender's key (base64 of 32 bytes) and validates it at
// now; openSigned's codes or "desktop_request_denied".
Result<DesktopIntent> OpenDesktop(const Signed& sig, const std::string& key, std::int64_t now);
// The same at the current wall-clock time.
Result<DesktopIntent> OpenDesktop(const Signed& sig, const std::string& key);

// The permission category the intent's action needs, or "" when the action or its value is
// not allowed.
std::string DesktopCategory(const DesktopIntent& i);

// A well-formed local service-tool call that the device addresses to itself.
bool IsLocalServiceToolIntent(const DesktopIntent& i);

}  // namespace velmora::security
