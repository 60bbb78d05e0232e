// Signed envelopes and the owner-granted, subject-signed request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/json/record.h"
#include "base/result.h"
#include "security/policy.h"

namespace velmora::security {

struct Signed {
    std::string Body;       // standard base64 of the signed JSON bytes
    std::string Signature;  // standard base64 of the 64-byte Ed25519 signature over those bytes
};
VM_JSON_RECORD(Signed, VM_FIELD("body", Body), VM_FIELD("signature", Signature))

struct Request {
    Signed Grant;
    Signed Command;
};
VM_JSON_RECORD(Request, VM_FIELD("grant", Grant), VM_FIELD("command", Command))

struct Grant {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Network;
    std::string ID;
    std::uint64_t Revision = 0;
    std::string Subject;
    std::string SubjectKey;
    std::string Target;
    List<std::string> Actions;
    List<std::string> Resources;
    std::int64_t NotBefore = 0;
    std::int64_t Expires = 0;
};
VM_JSON_RECORD(Grant, VM_FIELD("version", Version), VM_FIELD("kind", Kind), VM_FIELD("network", Network),
               VM_FIELD("id", ID), VM_FIELD("revision", Revision), VM_FIELD("subject", Subject),
               VM_FIELD("subject_key", SubjectKey), VM_FIELD("target", Target), VM_FIELD("actions", Actions),
               VM_FIELD("resources", Resources), VM_FIELD("not_before", NotBefore), VM_FIELD("expires", Expires))

struct Command {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Network;
    std::string ID;
    std::string Subject;
    std::string Target;
    std::string GrantID;
    std::uint64_t GrantRevision = 0;
    std::string Action;
    std::string Resource;
    std::uint64_t Epoch = 0;
    std::int64_t Issued = 0;
    std::int64_t Expires = 0;
    std::string PayloadHash;
};
VM_JSON_RECORD(Command, VM_FIELD("version", Version), VM_FIELD("kind", Kind), VM_FIELD("network", Network),
               VM_FIELD("id", ID), VM_FIELD("subject", Subject), VM_FIELD("target", Target),
               VM_FIELD("grant_id", GrantID), VM_FIELD("grant_revision", GrantRevision),
               VM_FIELD("action", Action), VM_FIELD("resource", Resource), VM_FIELD("epoch", Epoch),
               VM_FIELD("issued", Issued), VM_FIELD("expires", Expires), VM_FIELD("payload_hash", PayloadHash))

// The result of Verify; never written as JSON.
struct Verified {
    security::Command Command;
    std::string RequestHash;  // Hash of the canonical JSON of the Request
    std::string PolicyHash;   // Hash of the canonical JSON of the policy used
};

// Actions that the writer lease never fences.
inline constexpr const char* kReservedActions[] = {
    "security.writer.acquire", "security.writer.release", "security.writer.read",   "security.task.resources",
    "security.task.prepare",   "security.result.read",    "security.result.inspect", "agent.text.stop",
};
bool isReservedAction(std::string_view action);

// Something that holds an Ed25519 private key: its 32-byte public key and a pure Ed25519 signing
// function (nothing when signing fails). A signer shared between threads must tolerate concurrent use.
struct Signer {
    Bytes PublicKey;
    std::function<std::optional<Bytes>(ByteView message)> Sign;
};
// A signer over its own copy of key.
Signer keySigner(const Ed25519Key& key);

// Canonical JSON of body, signed. "invalid_signer", "invalid_body" (over 131,072 bytes),
// "signer_failed" (also when the new signature does not verify).
template <class T>
Result<Signed> SignWith(const T& body, const Signer& signer);
// key: 64 bytes, seed followed by public key; any other length gives "invalid_signer".
template <class T>
Result<Signed> Sign(const T& body, ByteView key);

// Signs body bytes as they are: the size limit, the signature and its check as SignWith does.
Result<Signed> signBytes(const std::string& body, const Signer& signer);

// Decodes the envelope and verifies its signature under key (base64 of 32 bytes); the verified
// body bytes. "oversize", "invalid_encoding", "bad_signature".
Result<std::string> openSignedBytes(const Signed& s, const std::string& key);
// openSignedBytes, then the strict read of the body; out is written only on success.
template <class T>
Status openSigned(const Signed& s, const std::string& key, T& out);

// The ten-stage check of a request against the device policy at now (Unix seconds).
Result<Verified> Verify(const Request& request, const LocalPolicy& p, ByteView payload, std::int64_t now);

std::string requestHash(const Request& r);
std::string policyHash(const LocalPolicy& p);

// ---- templates ----

template <class T>
Result<Signed> SignWith(const T& body, const Signer& signer) {
    return signBytes(json::canonical(body), signer);
}

// A signer from a 64-byte key, seed followed by public key; the public half is taken as given,
// so a half that does not belong to the seed ends in "signer_failed" when signing.
Result<Signer> signerFromKey(ByteView key);

template <class T>
Result<Signed> Sign(const T& body, ByteView key) {
    VM_TRY_ASSIGN(Signer signer, signerFromKey(key));
    return SignWith(body, signer);
}

}  // namespace velmora::security

#include "base/json/strict.h"

namespace velmora::security {

template <class T>
Status openSigned(const Signed& s, const std::string& key, T& out) {
    VM_TRY_ASSIGN(std::string body, openSignedBytes(s, key));
    T read{};
    VM_TRY(json::Strict(body, read));
    out = std::move(read);
    return {};
}

}  // namespace velmora::security
