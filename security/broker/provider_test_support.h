// Test helpers for provider signing: an installation's keys and policy, explicit inputs, and the
// check of signatures by Python's cryptography package.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/json/strict.h"
#include "security/broker/provider_device.h"
#include "security/envelope.h"

namespace velmora::broker::testing {

inline constexpr std::int64_t kNow = 1'750'000'000;
inline const std::string kNetwork = "network-7";
inline const std::string kDevice = "device-1";

inline std::string publicOf(const Ed25519Key& k) { return base64Encode(ByteView(k.publicKey())); }

struct Installation {
    Ed25519Key device = Ed25519Key::generate();
    Ed25519Key owner = Ed25519Key::generate();
    Ed25519Key otherOwner = Ed25519Key::generate();

    LocalPolicy policy() const {
        LocalPolicy p;
        p.Version = 1;
        p.Device = kDevice;
        p.DeviceKey = publicOf(device);
        p.Revision = 1;
        security::NetworkPolicy n;
        n.OwnerKey = publicOf(owner);
        n.Grants = Map<security::LocalGrant>::present();
        p.Networks[kNetwork] = n;
        security::NetworkPolicy other;
        other.OwnerKey = publicOf(otherOwner);
        other.Grants = Map<security::LocalGrant>::present();
        p.Networks["network-8"] = other;
        return p;
    }

    // Inputs over this policy at kNow, signing with key.
    ProviderInputs inputs(const Ed25519Key& key, std::int64_t now = kNow) const {
        ProviderInputs in;
        in.LivePolicy = [p = policy()]() -> Result<LocalPolicy> { return p; };
        in.Key = [key]() -> Result<security::Signer> { return security::keySigner(key); };
        in.Now = [now] { return now; };
        return in;
    }
};

inline Wire request(const std::string& op, const std::string& value, const std::string& network = kNetwork) {
    Wire w;
    w.Op = op;
    w.Network = network;
    w.Value = value;
    return w;
}

// What Python's cryptography package makes of one signature.
struct PythonView {
    bool valid = false;
    bool sorted = false;
    json::Json document;
};

struct SignatureToCheck {
    std::string key;
    security::Signed signed_;
};

// Runs the checker once over all entries.
inline std::vector<PythonView> checkInPython(const std::vector<SignatureToCheck>& entries) {
    json::Json in = json::Json::array();
    for (const auto& e : entries)
        in.push_back({{"key", e.key}, {"body", e.signed_.Body}, {"signature", e.signed_.Signature}});
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-provider-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return {};
    ::close(fd);
    std::ofstream(tmpl) << in.dump();
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/security/broker/testdata/provider_signatures.py";
    FILE* p = popen(("python3 " + script + " < " + tmpl).c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(tmpl);
    std::vector<PythonView> views;
    auto tree = json::Json::parse(out, nullptr, false);
    if (!tree.is_array()) {
        ADD_FAILURE() << "python checker gave: " << out;
        return views;
    }
    for (const auto& v : tree) views.push_back({v.at("valid").get<bool>(), v.at("sorted").get<bool>(), v.at("document")});
    return views;
}

// Another implementation agrees: each signature verifies under its key and its body is the
// matching document with its members in ascending order; the same first signature checked under
// wrongKey does not verify.
inline void expectPythonAgrees(std::vector<SignatureToCheck> signatures, const std::vector<json::Json>& documents,
                               const std::string& wrongKey) {
    ASSERT_FALSE(signatures.empty());
    signatures.push_back({wrongKey, signatures.front().signed_});
    auto views = checkInPython(signatures);
    ASSERT_EQ(views.size(), signatures.size());
    for (std::size_t i = 0; i + 1 < views.size(); ++i) {
        EXPECT_TRUE(views[i].valid) << documents[i].dump();
        EXPECT_TRUE(views[i].sorted) << documents[i].dump();
        // Same members and values; the order is the signer's.
        EXPECT_EQ(nlohmann::json::parse(views[i].document.dump()), nlohmann::json::parse(documents[i].dump()));
    }
    EXPECT_FALSE(views.back().valid);
}

}  // namespace velmora::broker::testing
