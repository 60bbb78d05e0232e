// Keys, policies and requests for the engine and ledger tests and their child program: the
// request fixture's device, a journal key, an in-memory or file-backed policy source and a clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/engine.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security::testsupport {

inline const Bytes kJournalKey(32, 0x5a);

// The fixture device's private key as the engine takes it: seed, then public key.
inline SecureBytes deviceKey64(const Fixture& f) {
    Bytes k(f.deviceKey.seed().begin(), f.deviceKey.seed().end());
    k.insert(k.end(), f.deviceKey.publicKey().begin(), f.deviceKey.publicKey().end());
    return SecureBytes(std::move(k));
}

// A request of the fixture's grant for command id with payload.
inline Request requestFor(Fixture& f, const std::string& id, const std::string& payload) {
    f.c.ID = id;
    f.c.PayloadHash = Hash(payload);
    return f.request();
}

// What a test subject signs with: its id, the id of its grant and its key.
struct TestSubject {
    std::string id;
    std::string grant;
    Ed25519Key key;
};

// The owner's grant to s for actions and resources (valid from 1000 to 100000) and s's command for
// action on resource, issued at now for 30 s and bound to payload; tweak edits both before signing.
inline Request subjectRequest(const Fixture& f, const TestSubject& s, const List<std::string>& actions,
                              const List<std::string>& resources, const std::string& network, const std::string& id,
                              const std::string& action, std::uint64_t epoch, const std::string& payload,
                              const std::string& resource, std::int64_t now,
                              const std::function<void(Grant&, Command&)>& tweak) {
    Grant g;
    g.Version = 1;
    g.Kind = "grant";
    g.Network = network;
    g.ID = s.grant;
    g.Revision = 1;
    g.Subject = s.id;
    g.SubjectKey = base64Encode(s.key.publicKey());
    g.Target = "device-1";
    g.Actions = actions;
    g.Resources = resources;
    g.NotBefore = 1000;
    g.Expires = 100000;
    Command c;
    c.Version = 1;
    c.Kind = "command";
    c.Network = network;
    c.ID = id;
    c.Subject = s.id;
    c.Target = "device-1";
    c.GrantID = s.grant;
    c.GrantRevision = 1;
    c.Action = action;
    c.Resource = resource;
    c.Epoch = epoch;
    c.Issued = now;
    c.Expires = now + 30;
    c.PayloadHash = Hash(payload);
    if (tweak) tweak(g, c);
    return Request{*SignWith(g, keySigner(f.ownerKey)), *SignWith(c, keySigner(s.key))};
}

// Reads the policy file strictly on every call, as the broker's live policy read does.
inline PolicySource fileSource(const std::string& path) {
    return [path]() -> velmora::Result<LocalPolicy> {
        auto raw = fs::readRegularFile(path, json::kMaxBytes);
        if (!raw) return reject("local_policy_unavailable");
        return json::strictRead<LocalPolicy>(*raw);
    };
}

inline bool writePolicy(const std::string& path, const LocalPolicy& p) {
    return fs::replaceFile(path, asBytes(json::canonical(p)));
}

// The fresh installation's policy: revision 1, one installation network with the fixture's grant.
inline LocalPolicy installationPolicy(const Fixture& f) {
    LocalPolicy p = f.p;
    p.Revision = 1;
    NetworkPolicy n = f.p.Networks.at("net-1");
    p.Networks = {};
    p.Networks["installation-7f3a"] = n;
    return p;
}

// The account move of installationPolicy: revision 2, the same network also under the account key.
inline LocalPolicy accountPolicy(const Fixture& f, const std::string& account = "network-42") {
    LocalPolicy p = installationPolicy(f);
    p.Revision = 2;
    p.Networks[account] = p.Networks.at("installation-7f3a");
    return p;
}

}  // namespace velmora::security::testsupport
