// A valid owner grant, subject command and device policy for tests and benchmarks; change any
// part, then sign it with request().
#pragma once

#include <cstdint>
#include <string>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "security/envelope.h"

namespace velmora::security::testsupport {

// Builds keys, a policy, an owner grant and a subject command that agree with one another, so a
// test can start from input that fits together and change just the part it is about. The keys come
// from fixed seeds, which makes them the same in every run. The Fixture constructor puts the
// public keys into policy and grant; tests then edit p, g or c in place, and request() signs
// whatever grant and command hold at that moment. An edit made after request() needs another call
// to reach a signed request.
inline Ed25519Key keyFrom(std::uint8_t fill) { return *Ed25519Key::fromSeed(Bytes(32, fill)); }

struct Fixture {
    Ed25519Key ownerKey = keyFrom(0x11);
    Ed25519Key subjectKey = keyFrom(0x22);
    Ed25519Key deviceKey = keyFrom(0x33);
    // Declared after the keys, since members are initialised in declaration order and the signers
    // are built from them.
    Signer ownerSigner = keySigner(ownerKey);
    Signer subjectSigner = keySigner(subjectKey);
    LocalPolicy p;
    Grant g;
    Command c;
    std::string payload = R"({"prompt":"build the project","folder":"project-1"})";
    std::int64_t now = 5000;

    Fixture() {
        p.Version = 1;
        p.Device = "device-1";
        p.DeviceKey = base64Encode(deviceKey.publicKey());
        p.Revision = 3;
        NetworkPolicy n;
        n.OwnerKey = base64Encode(ownerKey.publicKey());
        LocalGrant l;
        l.Enabled = true;
        l.Revision = 1;
        l.Subject = "console-1";
        l.Actions = {"agent.run", "security.writer.acquire"};
        l.Resources = {"project-1"};
        l.NotBefore = 1000;
        l.Expires = 100000;
        n.Grants["grant-1"] = l;
        p.Networks["net-1"] = n;
        // A copy of the same entry: later edits through net() and local() change net-1 alone.
        p.Networks["net-2"] = n;

        g.Version = 1;
        g.Kind = "grant";
        g.Network = "net-1";
        g.ID = "grant-1";
        g.Revision = 1;
        g.Subject = "console-1";
        g.SubjectKey = base64Encode(subjectKey.publicKey());
        g.Target = "device-1";
        g.Actions = {"agent.run", "security.writer.acquire"};
        g.Resources = {"project-1"};
        g.NotBefore = 1000;
        g.Expires = 100000;

        c.Version = 1;
        c.Kind = "command";
        c.Network = "net-1";
        c.ID = "cmd-1";
        c.Subject = "console-1";
        c.Target = "device-1";
        c.GrantID = "grant-1";
        c.GrantRevision = 1;
        c.Action = "agent.run";
        c.Resource = "project-1";
        c.Epoch = 0;
        c.Issued = 5000;
        c.Expires = 5030;
        // Taken once from the payload as it stands here; a test that changes payload must set this
        // hash again.
        c.PayloadHash = Hash(payload);
    }

    NetworkPolicy& net() { return p.Networks["net-1"]; }
    LocalGrant& local() { return net().Grants["grant-1"]; }
    std::string ownerPublic() const { return base64Encode(ownerKey.publicKey()); }
    std::string subjectPublic() const { return base64Encode(subjectKey.publicKey()); }

    // Fences the command's action behind a writer lease held by the subject.
    void fenceWith(std::uint64_t epoch, std::int64_t expires) {
        net().WriterActions = {c.Action};
        net().Writer = Writer{c.Subject, epoch, expires};
        // The command takes the lease's epoch so that the two agree; for a stale epoch, change
        // c.Epoch after this call.
        c.Epoch = epoch;
    }

    Request request() const { return Request{*SignWith(g, ownerSigner), *SignWith(c, subjectSigner)}; }
};

}  // namespace velmora::security::testsupport
