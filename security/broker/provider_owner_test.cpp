/*
 * Tests the owner key's operations, first by calling providerOwner directly and then through a
 * running request server. document() builds a valid document of a kind, cases() pairs one edit
 * with its expected code, and the first test signs each edited copy and compares the signed bytes.
 * Further tests cover the size limit, the request and key rules that both operations share, and
 * the exact bytes of the identity certificate. The ProviderSigningServe fixture then wraps a fake
 * profile with withProviderSigning, to show that requests are routed, that the policy is read live
 * and that other operations reach the fake.
 */
#include "security/broker/provider_owner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/canonical.h"
#include "security/broker/provider_test_support.h"
#include "security/broker/server_fixture.h"

namespace velmora::broker {
namespace {

using json::Json;
using testing::kDevice;
using testing::kNetwork;
using testing::kNow;

// Adds two keys that are neither the device's nor the owner's: one for an executor that asks for a
// role, one for the holder in a binding policy, whose key must differ from both.
struct OwnerKeys : testing::Installation {
    Ed25519Key executor = Ed25519Key::generate();
    Ed25519Key holder = Ed25519Key::generate();
};
const OwnerKeys& keys() {
    // The keys are generated, so one shared object is needed: a second one would hold other keys
    // than those already written into the documents.
    static const OwnerKeys k;
    return k;
}

const std::string kHash(64, 'e');
// This is the shortest length accepted for a binding; the table tries 15, 100 and 101 as well.
const std::string kBinding = "binding-01234567";  // 16 characters

// Returns n different ids, from route-0 upwards. They must differ because a repeated route is
// refused, so routes(41) fails on its count alone.
Json routes(std::size_t n) {
    Json r = Json::array();
    for (std::size_t i = 0; i < n; ++i) r.push_back("route-" + std::to_string(i));
    return r;
}

// A valid document of each owner kind, issued now and living its longest life.
Json document(const std::string& kind) {
    // The expiry of 60 seconds suits all kinds but the binding policy, whose branch overwrites it
    // with a day.
    Json d{{"kind", kind}, {"network", kNetwork}, {"issued", kNow}, {"expires", kNow + 60}};
    if (kind == "cloud-selection-v1") {
        d.update({{"conversation", "conv-1"},
                  {"binding", kBinding},
                  {"model", "gpt-5.1-codex"},
                  {"expected_revision", 0},
                  {"history_hash", kHash}});
    } else if (kind == "provider-confirm-v1") {
        // consent_until lies well past expires: the document itself lives 60 seconds, while the
        // consent it records may run for up to a day.
        d.update({{"version", 1},
                  {"binding", kBinding},
                  {"holder", "holder-1"},
                  {"provider", "anthropic"},
                  {"subject", kHash},
                  {"generation", 1},
                  {"expected_revision", 0},
                  {"request_id", "req-0123456789abc"},
                  {"routes", routes(2)},
                  {"consent_until", kNow + 600}});
    } else if (kind == "cloud-conversation-v1") {
        d.update({{"conversation", "conv-1"}, {"model", "deepseek-chat"}});
    } else if (kind == "executor-role-consent-v1") {
        // The device here is an executor other than this installation, and this installation
        // appears as the approver. In the device's own role request the device must be this
        // installation.
        d.update({{"device", "executor-9"},
                  {"device_key", testing::publicOf(keys().executor)},
                  {"generation", 2},
                  {"role", "ai"},
                  {"permissions", {"answer"}},
                  {"operation", "register"},
                  {"expected_revision", 1},
                  {"request_id", "req-0123456789abcdef"},
                  {"consent_version", 1},
                  {"consent_until", kNow + 3600},
                  {"request_hash", kHash},
                  {"approver", kDevice}});
    } else if (kind == "provider-binding-policy-v2") {
        // update() replaces the shared expiry with the longer one. The phone has to be this
        // device, and the holder has its own id and key.
        d.update({{"version", 2},
                  {"binding", kBinding},
                  {"phone", kDevice},
                  {"holder", "holder-1"},
                  {"holder_key", testing::publicOf(keys().holder)},
                  {"provider", "deepseek"},
                  {"routes", routes(1)},
                  {"expires", kNow + 86400}});
    }
    return d;
}

// Names the same kinds as ownerKinds(). The shared edges run over this list, so a kind added there
// is not covered until it is added here and in document().
const std::vector<std::string> kKinds = {"cloud-selection-v1", "provider-confirm-v1", "cloud-conversation-v1",
                                         "executor-role-consent-v1", "provider-binding-policy-v2"};

// Only the held key varies. The policy stays that of the installation, which lets a test offer a
// key that the policy does not expect.
Result<Reply> call(const Wire& w, const Ed25519Key& key) { return providerOwner(w, keys().inputs(key)); }
Result<Reply> sign(const std::string& value) { return call(testing::request("provider.owner.sign", value), keys().owner); }
Result<Reply> sign(const Json& d) { return sign(d.dump()); }
// A string literal converts to std::string and to Json alike, so without this overload such a call
// would be ambiguous.
Result<Reply> sign(const char* value) { return sign(std::string(value)); }

// The edit is applied to a fresh document of the kind, and the code is the refusal it must cause.
struct Case {
    std::string name;
    std::string kind;
    std::function<void(Json&)> change;
    std::string code;  // "" passes
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const auto& kind : kKinds) {
        const bool executor = kind == "executor-role-consent-v1";
        // A binding policy may live a day and the other kinds a minute, so the first refused
        // expiry is kNow + 86401 for the one and kNow + 61 for the others.
        const std::int64_t life = kind == "provider-binding-policy-v2" ? 86400 : 60;
        out.push_back({kind + " at its longest life", kind, [](Json&) {}, ""});
        // life is copied into the lambda, which runs only after the loop has ended. The role
        // consent refuses with a code from its own rule set.
        out.push_back({kind + " one second longer", kind, [life](Json& d) { d["expires"] = kNow + life + 1; },
                       executor ? "executor_role_scope" : "provider_owner_fields"});
        // A document must still have at least a second to live: an expiry equal to the current
        // time is already too late.
        out.push_back({kind + " expires now", kind, [](Json& d) { d["expires"] = kNow; }, "provider_owner_scope"});
        out.push_back({kind + " issued ahead", kind, [](Json& d) { d["issued"] = kNow + 1; }, "provider_owner_scope"});
        // The request still names the usual network, so the two no longer match.
        out.push_back({kind + " another network", kind, [](Json& d) { d["network"] = "network-8"; },
                       "provider_owner_scope"});
        out.push_back({kind + " one member more", kind, [](Json& d) { d["note"] = "x"; },
                       executor ? "executor_role_fields" : "provider_owner_fields"});
    }
    auto add = [&out](std::string name, std::string kind, std::function<void(Json&)> change, std::string code) {
        out.push_back({std::move(name), std::move(kind), std::move(change), std::move(code)});
    };
    // The members are still those of the first version; only the unknown kind is at fault.
    add("unknown kind", "cloud-conversation-v1", [](Json& d) { d["kind"] = "cloud-conversation-v2"; },
        "provider_owner_kind");
    add("member fewer", "cloud-conversation-v1", [](Json& d) { d.erase("conversation"); }, "provider_owner_fields");
    add("binding of 15", "cloud-selection-v1", [](Json& d) { d["binding"] = std::string(15, 'b'); },
        "provider_owner_binding");
    add("binding of 100", "cloud-selection-v1", [](Json& d) { d["binding"] = std::string(100, 'b'); }, "");
    add("binding of 101", "cloud-selection-v1", [](Json& d) { d["binding"] = std::string(101, 'b'); },
        "provider_owner_binding");
    // At 18 characters the length is fine, so it is the dot that is refused.
    add("binding with a dot", "provider-binding-policy-v2", [](Json& d) { d["binding"] = "binding.0123456789"; },
        "provider_owner_binding");
    // The number has 19 digits and would be long enough if written out as text, so the refusal
    // rests on its type.
    add("binding not text", "provider-confirm-v1", [](Json& d) { d["binding"] = 1234567890123456789; },
        "provider_owner_binding");
    add("conversation with a space", "cloud-conversation-v1", [](Json& d) { d["conversation"] = "conv 1"; },
        "provider_owner_conversation");
    // The valid document has revision 0, so -1 is the first value below the range.
    add("selection revision -1", "cloud-selection-v1", [](Json& d) { d["expected_revision"] = -1; },
        "provider_owner_selection");
    add("selection uppercase hash", "cloud-selection-v1", [](Json& d) { d["history_hash"] = std::string(64, 'E'); },
        "provider_owner_selection");
    // The same fault in a conversation document gives provider_owner_model, since a selection has
    // one code for all its own rules.
    add("selection model of 161", "cloud-selection-v1", [](Json& d) { d["model"] = std::string(161, 'm'); },
        "provider_owner_selection");
    // The consent must end after the current second, so an end of kNow is refused, just as for the
    // expiry.
    add("confirm consent_until now", "provider-confirm-v1", [](Json& d) { d["consent_until"] = kNow; },
        "provider_owner_consent");
    // The upper end of the window is included; the next case lies one second past it.
    add("confirm consent_until a day ahead", "provider-confirm-v1", [](Json& d) { d["consent_until"] = kNow + 86400; },
        "");
    add("confirm consent_until past a day", "provider-confirm-v1",
        [](Json& d) { d["consent_until"] = kNow + 86401; }, "provider_owner_consent");
    // A route list holds from 1 to 40 entries; this case and the next two try 40, 41 and none.
    add("confirm 40 routes", "provider-confirm-v1", [](Json& d) { d["routes"] = routes(40); }, "");
    add("confirm 41 routes", "provider-confirm-v1", [](Json& d) { d["routes"] = routes(41); }, "provider_owner_consent");
    add("confirm no route", "provider-confirm-v1", [](Json& d) { d["routes"] = Json::array(); },
        "provider_owner_consent");
    add("confirm repeated route", "provider-confirm-v1", [](Json& d) { d["routes"] = {"route-1", "route-1"}; },
        "provider_owner_consent");
    // Each entry must be a valid id, and a space is not allowed in one.
    add("confirm route not an id", "provider-confirm-v1", [](Json& d) { d["routes"] = {"route 1"}; },
        "provider_owner_consent");
    add("confirm routes not a list", "provider-confirm-v1", [](Json& d) { d["routes"] = "route-1"; },
        "provider_owner_consent");
    // Version 2 is right for a binding policy but not for a confirmation, which takes version 1
    // only.
    add("confirm version 2", "provider-confirm-v1", [](Json& d) { d["version"] = 2; }, "provider_owner_consent");
    add("confirm generation 0", "provider-confirm-v1", [](Json& d) { d["generation"] = 0; }, "provider_owner_consent");
    add("confirm revision -1", "provider-confirm-v1", [](Json& d) { d["expected_revision"] = -1; },
        "provider_owner_consent");
    add("confirm subject uppercase", "provider-confirm-v1", [](Json& d) { d["subject"] = std::string(64, 'E'); },
        "provider_owner_consent");
    add("confirm holder not an id", "provider-confirm-v1", [](Json& d) { d["holder"] = ""; }, "provider_owner_consent");
    add("confirm request_id of 15", "provider-confirm-v1", [](Json& d) { d["request_id"] = std::string(15, 'r'); },
        "provider_owner_consent");
    // Sixteen characters is the shortest request id accepted, and the case above is one short of
    // it.
    add("confirm request_id of 16", "provider-confirm-v1", [](Json& d) { d["request_id"] = std::string(16, 'r'); }, "");
    add("confirm another provider", "provider-confirm-v1", [](Json& d) { d["provider"] = "google"; },
        "provider_owner_provider");
    add("confirm provider openai", "provider-confirm-v1", [](Json& d) { d["provider"] = "openai"; }, "");
    // Both members are wrong, and the expected code shows which rule comes first: the provider is
    // looked at only after the consent rules hold.
    add("confirm consent before provider", "provider-confirm-v1",
        [](Json& d) { d["provider"] = "google"; d["version"] = 0; }, "provider_owner_consent");
    add("conversation model of 160", "cloud-conversation-v1", [](Json& d) { d["model"] = std::string(160, 'm'); }, "");
    add("conversation model of 161", "cloud-conversation-v1", [](Json& d) { d["model"] = std::string(161, 'm'); },
        "provider_owner_model");
    add("conversation model with a space", "cloud-conversation-v1", [](Json& d) { d["model"] = "gpt 5"; },
        "provider_owner_model");
    // A number is not read as a name, although the digit 5 alone would fit the pattern.
    add("conversation model not text", "cloud-conversation-v1", [](Json& d) { d["model"] = 5; },
        "provider_owner_model");
    // The holder must have a key of its own. This case and the next offer the two keys that the
    // installation already knows under other roles.
    add("policy holder_key is the owner key", "provider-binding-policy-v2",
        [](Json& d) { d["holder_key"] = testing::publicOf(keys().owner); }, "provider_owner_policy");
    add("policy holder_key is the device key", "provider-binding-policy-v2",
        [](Json& d) { d["holder_key"] = testing::publicOf(keys().device); }, "provider_owner_policy");
    // The text is valid base64, but it decodes to one byte fewer than the 32 a key needs.
    add("policy holder_key of 31 bytes", "provider-binding-policy-v2",
        [](Json& d) { d["holder_key"] = base64Encode(Bytes(31, 2)); }, "provider_owner_policy");
    add("policy phone another device", "provider-binding-policy-v2", [](Json& d) { d["phone"] = "device-2"; },
        "provider_owner_policy");
    // The key is still the holder's own, so here the id alone causes the refusal.
    add("policy holder is this device", "provider-binding-policy-v2", [](Json& d) { d["holder"] = kDevice; },
        "provider_owner_policy");
    add("policy version 1", "provider-binding-policy-v2", [](Json& d) { d["version"] = 1; }, "provider_owner_policy");
    add("policy 40 routes", "provider-binding-policy-v2", [](Json& d) { d["routes"] = routes(40); }, "");
    add("policy 41 routes", "provider-binding-policy-v2", [](Json& d) { d["routes"] = routes(41); },
        "provider_owner_policy");
    add("policy another provider", "provider-binding-policy-v2", [](Json& d) { d["provider"] = "mistral"; },
        "provider_owner_provider");
    // Revoking answers no earlier request, so it passes only with an empty request_hash. The next
    // case keeps the hash from the valid document and is refused.
    add("consent to revoke", "executor-role-consent-v1",
        [](Json& d) { d["operation"] = "revoke"; d["request_hash"] = ""; }, "");
    add("consent revoke with a hash", "executor-role-consent-v1", [](Json& d) { d["operation"] = "revoke"; },
        "executor_role_owner");
    // The approver has to be this installation's device, the only one this installation may speak
    // for.
    add("consent approver another device", "executor-role-consent-v1", [](Json& d) { d["approver"] = "device-2"; },
        "executor_role_owner");
    add("consent register past a day", "executor-role-consent-v1", [](Json& d) { d["consent_until"] = kNow + 86401; },
        "executor_role_expiry");
    return out;
}

// Takes the signed envelope stored under the given key. The result must be a success, which the
// callers assert first, because a refusal has no text to parse.
security::Signed replied(const Result<Reply>& r, const char* key) {
    auto reply = Json::parse(r->text());
    return {reply.at(key).at("body"), reply.at(key).at("signature")};
}

TEST(ProviderOwner, EveryKindAtItsEdges) {
    std::vector<testing::SignatureToCheck> signatures;
    std::vector<Json> signedDocuments;
    const std::string ownerKey = testing::publicOf(keys().owner);
    for (const auto& c : cases()) {
        Json d = document(c.kind);
        c.change(d);
        // Calls with the right owner key, so a refusal can only come from the edit.
        auto r = sign(d);
        if (!c.code.empty()) {
            EXPECT_EQ(r.code(), c.code) << c.name;
            continue;
        }
        // ASSERT ends the whole table at the first wrongful refusal, since the lines below read
        // the reply.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.code();
        auto reply = Json::parse(r->text());
        EXPECT_EQ(reply.at("execution_authorized"), false) << c.name;
        EXPECT_EQ(reply.at("owner_key"), ownerKey) << c.name;
        auto packet = replied(r, "packet");
        // Opening the packet with the owner's public key shows which key signed it; the body can
        // be compared only after that.
        auto body = security::openSignedBytes(packet, ownerKey);
        ASSERT_TRUE(body.ok()) << c.name;
        EXPECT_EQ(*body, provider::signingBody(d)) << c.name;
        signatures.push_back({ownerKey, packet});
        signedDocuments.push_back(d);
    }
    // The last argument is the key under which no signature may verify. Here it is the device key,
    // as the owner must have signed.
    testing::expectPythonAgrees(signatures, signedDocuments, testing::publicOf(keys().device));
}

TEST(ProviderOwner, SizeFrameAndKind) {
    Json d = document("cloud-conversation-v1");
    const std::string text = d.dump();
    // The leading spaces are valid JSON whitespace but still count towards the size. A document of
    // 150 bytes would get 8042 of them, 8192 in all, and pass.
    EXPECT_TRUE(sign(std::string(8192 - text.size(), ' ') + text).ok());
    // One more space is refused, although the document itself has not changed.
    EXPECT_EQ(sign(std::string(8193 - text.size(), ' ') + text).code(), "provider_owner_size");
    EXPECT_EQ(sign("{\"kind\":").code(), "provider_owner_frame");
    // This is valid JSON but a bare string, and a document has to be an object.
    EXPECT_EQ(sign("\"text\"").code(), "provider_owner_frame");
    EXPECT_EQ(sign("").code(), "provider_owner_frame");
    // A device kind is not an owner kind.
    Json turn{{"kind", "cloud-cancel-v1"}, {"network", kNetwork}, {"run_id", "r"}, {"issued", kNow}, {"expires", kNow + 1}};
    EXPECT_EQ(sign(turn).code(), "provider_owner_kind");
}

TEST(ProviderOwner, RequestAndKeyRules) {
    const auto& k = keys();
    const std::string valid = document("cloud-conversation-v1").dump();
    // The network, policy and key checks come before the two operations part, so both must give
    // the same codes.
    for (const char* op : {"provider.owner.identity", "provider.owner.sign"}) {
        // Identity refuses a value and signing needs one, so each operation gets what it would
        // accept.
        const std::string value = std::string(op) == "provider.owner.sign" ? valid : "";
        Wire peer = testing::request(op, value);
        peer.Peer = "peer-1";
        EXPECT_EQ(call(peer, k.owner).code(), "provider_owner_fields") << op;
        EXPECT_EQ(call(testing::request(op, value, "net-7"), k.owner).code(), "provider_owner_fields") << op;
        // The name is well formed, unlike net-7 above, but the policy has no such network.
        EXPECT_EQ(call(testing::request(op, value, "network-9"), k.owner).code(), "provider_owner_network") << op;

        auto in = k.inputs(k.owner);
        // The code given here must not show in the reply: a failure of the owner key has one fixed
        // code.
        in.Key = []() -> Result<security::Signer> { return reject("invalid_encoding"); };
        EXPECT_EQ(providerOwner(testing::request(op, value), in).code(), "provider_owner_unavailable") << op;
        // Another owner's key, and this owner's key on the network another owner holds.
        EXPECT_EQ(call(testing::request(op, value), k.otherOwner).code(), "provider_owner_root_mismatch") << op;
        Json other = document("cloud-conversation-v1");
        // The document has to name the same network as the request, or the signing that must
        // succeed below would stop at the scope check.
        other["network"] = "network-8";
        const std::string otherValue = value.empty() ? "" : other.dump();
        EXPECT_EQ(call(testing::request(op, otherValue, "network-8"), k.owner).code(), "provider_owner_root_mismatch");
        // The same request passes once the key of that network's owner is held, so the key was the
        // only thing wrong before.
        EXPECT_TRUE(call(testing::request(op, otherValue, "network-8"), k.otherOwner).ok()) << op;

        in = k.inputs(k.owner);
        // The key source works here, and the policy's own code comes through unchanged.
        in.LivePolicy = []() -> Result<LocalPolicy> { return reject("invalid_local_policy"); };
        EXPECT_EQ(providerOwner(testing::request(op, value), in).code(), "invalid_local_policy") << op;
    }
    // Identity takes no value; any op but identity signs.
    EXPECT_EQ(call(testing::request("provider.owner.identity", valid), k.owner).code(), "provider_owner_fields");
    // A single space is already a value; it is not trimmed away first.
    EXPECT_EQ(call(testing::request("provider.owner.identity", " "), k.owner).code(), "provider_owner_fields");
    EXPECT_TRUE(call(testing::request("provider.owner.other", valid), k.owner).ok());
    // Signing lets an empty value through to the document check, which then refuses it as no
    // document at all.
    EXPECT_EQ(call(testing::request("provider.owner.sign", ""), k.owner).code(), "provider_owner_frame");
}

TEST(ProviderOwner, IdentityCertificate) {
    const auto& k = keys();
    auto r = call(testing::request("provider.owner.identity", ""), k.owner);
    ASSERT_TRUE(r.ok()) << r.code();
    auto reply = Json::parse(r->text());
    EXPECT_EQ(reply.at("execution_authorized"), false);
    EXPECT_EQ(reply.at("owner_key"), testing::publicOf(k.owner));
    EXPECT_EQ(reply.at("device"), kDevice);
    EXPECT_EQ(reply.at("device_key"), testing::publicOf(k.device));
    EXPECT_EQ(reply.at("network"), kNetwork);
    EXPECT_FALSE(reply.contains("allowed"));

    auto certificate = replied(r, "certificate");
    auto body = security::openSignedBytes(certificate, testing::publicOf(k.owner));
    ASSERT_TRUE(body.ok());
    // The bytes are written out in full to fix the member order, the lack of spaces and the life
    // of exactly 86400 seconds.
    EXPECT_EQ(*body, "{\"device\":\"device-1\",\"device_key\":\"" + testing::publicOf(k.device) +
                         "\",\"expires\":" + std::to_string(kNow + 86400) + ",\"issued\":" + std::to_string(kNow) +
                         ",\"kind\":\"provider-control-v1\",\"network\":\"network-7\"}");

    // The same certificate is checked twice, under the owner key and under the device key. The
    // answers come back in that order, so the first must be valid and the second not.
    auto views = testing::checkInPython({{testing::publicOf(k.owner), certificate}, {testing::publicOf(k.device), certificate}});
    // The lines below index into the answers, so a wrong count has to stop the test here.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_TRUE(views[0].valid);
    EXPECT_TRUE(views[0].sorted);
    // Both times are read from the signed document itself, so the difference is what a reader of
    // the certificate would see.
    EXPECT_EQ(views[0].document.at("expires").get<std::int64_t>() - views[0].document.at("issued").get<std::int64_t>(),
              86400);
    EXPECT_FALSE(views[1].valid);
}

// Through the request server: the routing reaches the signing, adds "allowed", reads the policy
// live, and leaves every other profile operation to the inner provider.
class ProviderSigningServe : public ::testing::Test, public testing::ServerFixture {
protected:
    void SetUp() override {
        // The policy file is put in place before the server opens.
        writePolicy(true);
        Providers p = fakes();
        p.Profile = [this](Server& s) {
            auto f = std::make_unique<testing::FakeProfile>(s, log);
            // The plain pointer has to be taken before the next line moves the fake into the
            // wrapper. It stays valid only as long as the wrapper lives.
            profile = f.get();
            return withProviderSigning(s, std::move(f));
        };
        open(std::move(p));
    }

    void writePolicy(bool withAccountNetwork) {
        LocalPolicy policy = requests.policy();
        // The account network is a copy of the net-1 entry and so has the same owner key. A name
        // of the net-1 form would itself be refused by the signing operations.
        if (withAccountNetwork) policy.Networks[kNetwork] = policy.Networks.at("net-1");
        // Overwrites the file in the server's directory, so a test can call this again while the
        // server runs.
        testing::writeFile(fs::joinPath(directory, "policy.json"), json::canonical(policy));
    }

    // Seconds on the fixture's own clock. Documents sent through the server must be dated by it,
    // not by kNow, or they would fall outside their time limits.
    std::int64_t unixNow() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }

    // Sends the request as text and parses the reply, so the encoding and the routing are tested
    // along with the signing.
    Json exchange(const Wire& w) { return Json::parse(testing::roundTrip(*server, json::canonical(w))); }
};

TEST_F(ProviderSigningServe, SignsWithTheProfileKeys) {
    const std::int64_t t = unixNow();
    // Dated by the fixture's clock and given the full 60 seconds, so it is valid when the server
    // reads the same clock.
    Json turn{{"kind", "cloud-cancel-v1"}, {"network", kNetwork}, {"run_id", "run-1"}, {"issued", t}, {"expires", t + 60}};
    Json device = exchange(testing::request("provider.device.sign", turn.dump()));
    EXPECT_EQ(device.at("allowed"), true);
    EXPECT_EQ(device.at("execution_authorized"), false);
    security::Signed proof{device.at("proof").at("body"), device.at("proof").at("signature")};
    // The proof must verify under the device key of the profile the server runs on.
    EXPECT_TRUE(security::openSignedBytes(proof, testing::publicText(requests.device)).ok());

    Json identity = exchange(testing::request("provider.owner.identity", ""));
    EXPECT_EQ(identity.at("allowed"), true);
    EXPECT_EQ(identity.at("execution_authorized"), false);
    EXPECT_EQ(identity.at("owner_key"), testing::publicText(requests.owner));
    security::Signed certificate{identity.at("certificate").at("body"), identity.at("certificate").at("signature")};
    auto body = security::openSignedBytes(certificate, testing::publicText(requests.owner));
    ASSERT_TRUE(body.ok());
    // The issue time equals the fixture's clock, which shows that the server's clock reaches the
    // certificate.
    EXPECT_EQ(Json::parse(*body).at("issued"), t);

    Json conversation{{"kind", "cloud-conversation-v1"}, {"network", kNetwork}, {"conversation", "conv-1"},
                      {"model", "m"}, {"issued", t}, {"expires", t + 60}};
    Json packet = exchange(testing::request("provider.owner.sign", conversation.dump()));
    EXPECT_EQ(packet.at("allowed"), true);
    EXPECT_EQ(packet.at("execution_authorized"), false);

    // Each of the three signatures is paired with the key that should have made it: the device key
    // for the proof, the owner key for the certificate and the packet.
    auto views = testing::checkInPython({{testing::publicText(requests.device), proof},
                                         {testing::publicText(requests.owner), certificate},
                                         {testing::publicText(requests.owner),
                                          {packet.at("packet").at("body"), packet.at("packet").at("signature")}}});
    ASSERT_EQ(views.size(), 3u);
    for (const auto& v : views) EXPECT_TRUE(v.valid);
}

TEST_F(ProviderSigningServe, RefusalsAndTheLivePolicy) {
    Wire peer = testing::request("provider.device.sign", "{}");
    peer.Peer = "peer-1";
    // The whole reply is compared: a refusal holds "allowed" and the code and nothing else, not
    // even execution_authorized.
    EXPECT_EQ(testing::roundTrip(*server, json::canonical(peer)), R"({"allowed":false,"code":"provider_device_fields"})");

    // The network disappears from the file while the server is running, and the next request must
    // already be refused, without a restart.
    writePolicy(false);
    EXPECT_EQ(testing::roundTrip(*server, json::canonical(testing::request("provider.owner.identity", ""))),
              R"({"allowed":false,"code":"provider_owner_network"})");

    // Everything else goes to the inner profile operations.
    EXPECT_EQ(testing::roundTrip(*server, R"({"op":"status"})"), R"({"device":"device-1"})");
    // The last call the fake recorded shows that the status request went through the wrapper to
    // the inner operations.
    EXPECT_EQ(log.take().back(), "ownerStatus");
}

}  // namespace
}  // namespace velmora::broker
