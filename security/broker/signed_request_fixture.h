// Test helper: a device policy and owner-granted, subject-signed requests that verify against it.
#pragma once

#include <cstdint>
#include <string>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/json/record.h"
#include "security/broker/intent.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::broker::testing {

// Joins the 32-byte seed and the 32-byte public key, in that order, into the usual 64-byte Ed25519
// private key that the signing calls below are given.
inline Bytes privateKey(const Ed25519Key& k) {
    Bytes out(k.seed().begin(), k.seed().end());
    out.insert(out.end(), k.publicKey().begin(), k.publicKey().end());
    return out;
}

inline std::string publicText(const Ed25519Key& k) { return base64Encode(ByteView(k.publicKey())); }

// The keys are generated per instance, so a policy and the envelopes meant to match it must come
// from the same object. Network, grant, subject, target, resource and revision are repeated as
// literals in the methods; change them together or the request no longer fits the policy.
struct SignedRequests {
    Ed25519Key owner = Ed25519Key::generate();
    Ed25519Key subject = Ed25519Key::generate();
    Ed25519Key device = Ed25519Key::generate();
    std::int64_t notBefore = 1'000'000;
    // In seconds, like the issue time. The value exceeds a signed 32-bit integer, so the field has
    // to stay 64 bits wide.
    std::int64_t expires = 4'000'000'000;

    security::LocalPolicy policy() const {
        security::LocalPolicy p;
        p.Version = 1;
        p.Device = "device-1";
        p.DeviceKey = publicText(device);
        p.Revision = 1;
        security::NetworkPolicy n;
        n.OwnerKey = publicText(owner);
        security::LocalGrant g;
        g.Enabled = true;
        g.Revision = 1;
        g.Subject = "console-1";
        // Grants the whole permission list, so a test can pass any listed action to envelope()
        // without adjusting the policy.
        for (const auto& a : PermissionActions()) g.Actions.push_back(a);
        g.Resources = {"ai-workspace"};
        g.NotBefore = notBefore;
        g.Expires = expires;
        n.Grants["grant-1"] = g;
        p.Networks["net-1"] = n;
        return p;
    }

    Intent intent(const std::string& id = "cmd-1") const {
        Intent in;
        in.Type = "command";
        in.ID = id;
        in.Network = "net-1";
        in.Sender = "console-1";
        in.Target = "device-1";
        in.Project = "project-1";
        in.Text = "hello";
        in.Action = "run";
        return in;
    }

    // A request for the intent's bytes, issued at the given second.
    Envelope envelope(const Intent& in, std::int64_t issued, const std::string& action = "agent.turn.start") const {
        // Serialized once, because the hash in the command and the encoded payload must cover the
        // same bytes.
        const std::string payload = json::canonical(in);
        security::Grant g;
        g.Version = 1;
        g.Kind = "grant";
        g.Network = "net-1";
        g.ID = "grant-1";
        g.Revision = 1;
        g.Subject = "console-1";
        // Ties the two signatures together: the owner signs a grant naming this key, and the
        // matching private key signs the command.
        g.SubjectKey = publicText(subject);
        g.Target = "device-1";
        for (const auto& a : PermissionActions()) g.Actions.push_back(a);
        g.Resources = {"ai-workspace"};
        g.NotBefore = notBefore;
        g.Expires = expires;
        security::Command c;
        c.Version = 1;
        c.Kind = "command";
        c.Network = "net-1";
        c.ID = in.ID;
        c.Subject = "console-1";
        c.Target = "device-1";
        c.GrantID = "grant-1";
        c.GrantRevision = 1;
        c.Action = action;
        c.Resource = "ai-workspace";
        c.Issued = issued;
        // The command lives 30 seconds, far shorter than its grant: issued at 1,000,000 it expires
        // at 1,000,030.
        c.Expires = issued + 30;
        // Taken over the raw JSON, not over the base64 text stored in the envelope.
        c.PayloadHash = Hash(payload);
        Envelope e;
        e.Request.Grant = *security::Sign(g, privateKey(owner));
        e.Request.Command = *security::Sign(c, privateKey(subject));
        e.Payload = base64Encode(payload);
        return e;
    }
};

}  // namespace velmora::broker::testing
