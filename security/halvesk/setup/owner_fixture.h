// Test fixture: a profile made by first setup and opened as Halvesk opens it, with the account
// owner over the real engine and the memory configurations (or a stand-in), requests sent as lines.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/json/value.h"
#include "security/broker/account_memory.h"
#include "security/broker/account_owner.h"
#include "security/broker/security_engine.h"
#include "security/halvesk/session/profile.h"
#include "security/halvesk/setup/setup_fixture.h"

namespace velmora::halvesk::testing {

// The prepare helper sends this hash unless a test passes another, while commit and activate
// always send it, so a test that prepares under another name then commits with a different hash.
inline const std::string kNameHash = Hash(std::string("owner@example.test"));
inline const std::string kAccount = "network-77";

struct OwnerOptions {
    std::function<void(std::string_view)> step;
    // Replaces the memory configurations.
    std::shared_ptr<broker::AccountMemory> memory;
};

inline broker::Providers ownerProviders(OwnerOptions options) {
    // The engine factory and the Profile hook share this one holder, so the account owner gets its
    // engine through the same object the factory was given. The hook's copy of the pointer keeps
    // it alive.
    auto opened = std::make_shared<broker::OpenedEngine>();
    broker::Providers p = broker::defaultProviders(broker::securityEngineFactory(opened));
    p.Profile = [opened, options](broker::Server& s) {
        std::shared_ptr<broker::AccountMemory> memory = options.memory;
        // The default memory needs the server, which exists only once the hook runs, so it can't
        // be filled in earlier.
        if (!memory) memory = broker::memoryConfigurations(s);
        auto c = broker::accountOwnerContext(s, broker::ownerEngine(opened), memory);
        c.Step = options.step;
        return broker::withAccountOwner(std::move(c), broker::pendingProfileOperations());
    };
    return p;
}

// The credential source returns the given keys whatever reference is asked for, so a test can also
// open a profile with keys of its choice.
inline Result<std::unique_ptr<Profile>> openOwner(const std::string& dir, const Credentials& keys,
                                                  OwnerOptions options = {}) {
    return openProtected(
        dir, [&](const CredentialReference&) -> Result<Credentials> { return keys; },
        [&](const std::string& d, const Credentials& c) {
            return broker::Server::OpenWithCredentials(d, c, ownerProviders(options));
        });
}

// Empty arguments leave their field out: request("account.owner.prepare", "", name) carries only
// "op" and "value". An explicit empty string can't be sent this way.
inline json::Json request(const std::string& op, const std::string& key = "", const std::string& value = "",
                          const std::string& network = "") {
    json::Json r = json::Json::object();
    r["op"] = op;
    if (!key.empty()) r["key"] = key;
    if (!value.empty()) r["value"] = value;
    if (!network.empty()) r["network"] = network;
    return r;
}

class OwnerTest : public SetupTest {
public:
    void SetUp() override {
        SetupTest::SetUp();
        // The current time has no effect here, because joiningPolicy reads it only with an
        // enrollment.
        auto r = initializeProtectedJoining(dir_, nullptr, line(), unixNow());
        ASSERT_TRUE(r.ok()) << r.code();
        open();
    }
    void TearDown() override {
        // The profile must close before the base class deletes the folder it is open on.
        profile_.reset();
        SetupTest::TearDown();
    }

    void open(OwnerOptions options = {}) {
        // Closes the old profile before the same folder is opened again. If opening fails,
        // profile_ stays null.
        profile_.reset();
        auto p = openOwner(dir_, keys_.credentials(), std::move(options));
        ASSERT_TRUE(p.ok()) << p.code();
        profile_ = std::move(*p);
    }

    json::Json call(const json::Json& line) {
        auto r = profile_->Call(Context(), line.dump());
        // A failure of the session itself comes back under "session", apart from a reply of the
        // broker.
        if (!r) return json::Json{{"session", r.code()}};
        return json::Json::parse(*r);
    }
    static std::string code(const json::Json& reply) { return reply.value("code", std::string("<allowed>")); }

    json::Json prepare(const std::string& name = kNameHash) { return call(request("account.owner.prepare", "", name)); }
    json::Json commit(const std::string& id, const std::string& network = kAccount) {
        return call(request("account.owner.commit", id, kNameHash, network));
    }
    json::Json activate(const std::string& id, const std::string& network = kAccount) {
        return call(request("account.owner.activate", id, kNameHash, network));
    }
    // Reads the file on disk rather than asking the open profile, so tests see what was really
    // stored.
    security::LocalPolicy storedPolicy() const {
        security::LocalPolicy p;
        EXPECT_TRUE(json::Strict(readAllText(path("policy.json")), p).ok());
        return p;
    }

    std::unique_ptr<Profile> profile_;
};

}  // namespace velmora::halvesk::testing
