// A scripted app for broker tests. It holds what the app's device vault would: the owner's key,
// the key of the console that sends commands, and this device's key and journal key. It makes a
// protected profile whose policy trusts its owner, signs grants and commands with its own keys,
// writes an intent's payload, and writes the lines of a dispatch exchange.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/json/value.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::testing {

class FakeApp {
public:
    // Keys of its own; the grant it signs is valid from now - 60 for a day. network is the one
    // network of its policy.
    explicit FakeApp(std::int64_t now, std::string network = "net-fake-app");

    // A private profile with the app's policy and the credential reference of its keys.
    Status makeProfile(const std::string& directory) const;
    // The first line the app writes in protected mode (no line feed).
    std::string credentialsLine() const;

    // A "run" intent from the console to this device, keys in the order the app writes them.
    json::Json intent(const std::string& id, const std::string& text) const;
    // The intent's canonical bytes, keys as the object holds them.
    static std::string payload(const json::Json& intent);
    // The owner's grant for the console and the console's command for payload, issued at issued.
    security::Request sign(const json::Json& intent, const std::string& payload, std::int64_t issued) const;

    // The exchange's lines, without line feeds.
    static std::string dispatchLine(const json::Json& intent, const std::string& payload,
                                    const security::Request& request);
    static std::string ownerLine(const json::Json& ownerRequest);
    static std::string finishLine(const std::string& state);

    const std::string& network() const { return network_; }
    const std::string& device() const { return device_; }
    const std::string& console() const { return console_; }
    std::string deviceKey() const;  // standard base64 of the public key
    std::string journalKeyHex() const;
    const security::LocalPolicy& policy() const { return policy_; }

private:
    Ed25519Key owner_;
    Ed25519Key console_key_;
    Ed25519Key device_key_;
    Bytes journal_;
    std::string network_;
    std::string device_ = "device-fake-app";
    std::string console_ = "console-fake-app";
    std::int64_t notBefore_;
    std::int64_t expires_;
    security::LocalPolicy policy_;
    halvesk::Credentials credentials_;
};

}  // namespace velmora::testing
