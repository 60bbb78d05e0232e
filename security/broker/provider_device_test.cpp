/*
 * Tests providerDevice, which checks a JSON document by its kind and signs it with the device key.
 * document() builds a valid document of a kind, cases() lists one edit to it with the expected
 * refusal code, and the first test signs each edited copy through sign(). Accepted replies go
 * through checkSuccess, and their proofs are gathered for a second check in Python. The later
 * tests cover what the table cannot: the exact signed bytes, the request around the document,
 * failing policy or key sources, and the name patterns for networks and models.
 */
#include "security/broker/provider_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/json/strict.h"
#include "security/broker/pairing.h"
#include "security/broker/provider_test_support.h"

namespace velmora::broker {
namespace {

using json::Json;
using testing::kDevice;
using testing::kNetwork;
using testing::kNow;

const testing::Installation& installation() {
    // One object serves the whole run, so the key that signs and the public key the checks compare
    // with belong together.
    static const testing::Installation i;
    return i;
}

// The document's history_hash must be 64 lowercase hex digits. The cases with 64 capitals and with
// 63 letters each break one half of that rule.
const std::string kHash(64, 'c');

// A valid document of each device kind, issued now and living its longest life.
Json document(const std::string& kind) {
    // These three members are common to the kinds. Each branch adds its own expiry, since cloud
    // kinds may live 60 seconds and the others 300.
    Json d{{"kind", kind}, {"network", kNetwork}, {"issued", kNow}};
    if (kind == "cloud-turn-v1") {
        d.update({{"request_id", "req-1"},
                  {"conversation", "conv-1"},
                  {"binding", "bind-1"},
                  {"binding_revision", 1},
                  {"history_hash", kHash},
                  {"text", "hello"},
                  {"targets", {"phone-1", {{"z", 1}, {"a", 2}}}},
                  {"workspace", {{"root", "C:/work"}, {"files", 3}}},
                  {"expires", kNow + 60}});
    } else if (kind == "cloud-cancel-v1") {
        d.update({{"run_id", "run-1"}, {"expires", kNow + 60}});
    } else if (kind == "executor-role-request-v1") {
        // The device id and key must be this installation's own: the case that names device-2 is
        // refused as another installation.
        d.update({{"device", kDevice},
                  {"device_key", testing::publicOf(installation().device)},
                  {"generation", 3},
                  {"role", "device"},
                  {"permissions", {"native_receive"}},
                  {"operation", "register"},
                  {"expected_revision", 2},
                  {"request_id", "req-0123456789abcdef"},
                  {"consent_version", 1},
                  {"consent_until", kNow + 600},
                  {"expires", kNow + 300}});
    } else {
        // The provider kinds share these members, and catalog and disconnect have no more. A kind
        // added to kKinds without its own branch also lands here.
        d.update({{"holder", "holder-1"},
                  {"device", kDevice},
                  {"connection", "conn-1"},
                  {"request_id", "req-1"},
                  {"expires", kNow + 300}});
        // Zero is the lowest revision accepted; the table also tries -1 and leaving the member
        // out.
        if (kind == "provider-attest-v1") d["expected_revision"] = 0;
        if (kind == "provider-connect-v1")
            d.update({{"provider", "openai"}, {"bootstrap", {{"nonce", "n-1"}}}, {"sealed", "c2VhbGVk"}});
    }
    return d;
}

// cases() runs the shared edges over this list, so a new kind is tested only once it is named here
// and document() can build it.
const std::vector<std::string> kKinds = {"cloud-turn-v1",       "cloud-cancel-v1",        "provider-attest-v1",
                                         "provider-catalog-v1", "provider-connect-v1",    "provider-disconnect-v1",
                                         "executor-role-request-v1"};

// The installation supplies both the policy and the key, so refusals seen through this helper come
// from the request or the document alone.
Result<Reply> sign(const Wire& w) { return providerDevice(w, installation().inputs(installation().device)); }
Result<Reply> sign(const Json& d) { return sign(testing::request("provider.device.sign", d.dump())); }

// Checks a successful reply: the proof verifies under the device key, its body is the document
// re-encoded, and the reply authorizes nothing. Returns the proof for the Python check.
security::Signed checkSuccess(const Result<Reply>& r, const Json& d, const std::string& name) {
    EXPECT_TRUE(r.ok()) << name << ": " << r.code();
    // A refused result has no reply text to parse. The function returns a value, which rules out
    // the ASSERT macros, so it records the failure above and leaves by hand.
    if (!r) return {};
    auto reply = Json::parse(r->text());
    EXPECT_EQ(reply.at("execution_authorized"), false) << name;
    // The request server adds "allowed" to a reply, so it must not be there when the function is
    // called directly.
    EXPECT_FALSE(reply.contains("allowed")) << name;
    security::Signed proof{reply.at("proof").at("body"), reply.at("proof").at("signature")};
    auto body = security::openSignedBytes(proof, testing::publicOf(installation().device));
    EXPECT_TRUE(body.ok()) << name;
    if (body) {
        // The comparison is byte for byte: the signature covers these exact bytes, so a body that
        // is merely equal as JSON would not do.
        EXPECT_EQ(*body, provider::signingBody(d)) << name;
    }
    return proof;
}

// One edit to a fresh valid document. The kind field picks the document to start from, even when
// the edit then replaces the kind member.
struct Case {
    std::string name;
    std::string kind;
    std::function<void(Json&)> change;
    std::string code;  // "" passes
};

std::vector<Case> cases() {
    std::vector<Case> out;
    // The edges every kind shares.
    for (const auto& kind : kKinds) {
        const bool executor = kind == "executor-role-request-v1";
        // rfind at position 0 is a prefix test. For "cloud-turn-v1" it gives 60, so the longest
        // expiry is kNow + 60 and the next case asks for kNow + 61.
        const std::int64_t life = kind.rfind("cloud-", 0) == 0 ? 60 : 300;
        out.push_back({kind + " at its longest life", kind, [](Json&) {}, ""});
        // life is captured by value because the lambda runs after this loop, and cases() itself,
        // have ended. The executor kind answers with a code of its own here.
        out.push_back({kind + " one second longer", kind, [life](Json& d) { d["expires"] = kNow + life + 1; },
                       executor ? "executor_role_scope" : "provider_device_fields"});
        // Together with the next case this fixes the lower bound: an expiry of kNow + 1 passes and
        // one of kNow does not.
        out.push_back({kind + " one second of life", kind, [](Json& d) { d["issued"] = kNow; d["expires"] = kNow + 1; }, ""});
        out.push_back({kind + " expires now", kind, [](Json& d) { d["expires"] = kNow; }, "provider_device_scope"});
        // The valid documents are issued at kNow itself, so one second ahead is the first value
        // refused.
        out.push_back({kind + " issued ahead", kind, [](Json& d) { d["issued"] = kNow + 1; }, "provider_device_scope"});
        // The digits are right but the type is text, and text is not converted to a number.
        out.push_back({kind + " issued as text", kind, [](Json& d) { d["issued"] = std::to_string(kNow); },
                       "provider_device_scope"});
        // The request keeps its usual network, so the document and the request around it disagree.
        out.push_back({kind + " another network", kind, [](Json& d) { d["network"] = "network-8"; },
                       "provider_device_scope"});
        // The member set is exact: an unknown name is refused rather than ignored or signed along.
        out.push_back({kind + " one member more", kind, [](Json& d) { d["note"] = "x"; },
                       executor ? "executor_role_fields" : "provider_device_fields"});
    }
    auto add = [&out](std::string name, std::string kind, std::function<void(Json&)> change, std::string code) {
        out.push_back({std::move(name), std::move(kind), std::move(change), std::move(code)});
    };
    add("member fewer", "cloud-turn-v1", [](Json& d) { d.erase("targets"); }, "provider_device_fields");
    // The count stays at five, so this passes only if the names are compared and not just counted.
    add("member swapped", "cloud-cancel-v1", [](Json& d) { d.erase("run_id"); d["run"] = "run-1"; },
        "provider_device_fields");
    // A missing revision gets the revision code, not the member-set code that a missing targets
    // gets above.
    add("attest without revision", "provider-attest-v1", [](Json& d) { d.erase("expected_revision"); },
        "provider_device_revision");
    // The other members still suit cloud-cancel-v1, so the kind alone decides the refusal.
    add("unknown kind", "cloud-cancel-v1", [](Json& d) { d["kind"] = "cloud-cancel-v2"; }, "provider_device_kind");
    add("kind not text", "cloud-cancel-v1", [](Json& d) { d["kind"] = 1; }, "provider_device_kind");
    // A binding revision starts at 1, whereas the expected revision of an attest document may be
    // 0.
    add("binding_revision 0", "cloud-turn-v1", [](Json& d) { d["binding_revision"] = 0; }, "provider_device_input");
    add("uppercase history_hash", "cloud-turn-v1", [](Json& d) { d["history_hash"] = std::string(64, 'C'); },
        "provider_device_input");
    add("short history_hash", "cloud-turn-v1", [](Json& d) { d["history_hash"] = std::string(63, 'c'); },
        "provider_device_input");
    add("empty text", "cloud-turn-v1", [](Json& d) { d["text"] = ""; }, "provider_device_input");
    // The value is a list holding one string, which does not count as text.
    add("text not text", "cloud-turn-v1", [](Json& d) { d["text"] = {"hello"}; }, "provider_device_input");
    // The limit is inclusive: 4800 bytes pass here and 4801 are refused below.
    add("text of 4800 bytes", "cloud-turn-v1", [](Json& d) { d["text"] = std::string(4800, 'x'); }, "");
    add("text of 4800 bytes in two-byte letters", "cloud-turn-v1",
        [](Json& d) {
            std::string t;
            // Each step appends one whole two-byte UTF-8 letter, so 2400 steps give 4800 bytes,
            // right at the limit.
            for (int i = 0; i < 2400; ++i) t += "\xd0\xb6";
            d["text"] = t;
        },
        "");
    add("text of 4801 bytes", "cloud-turn-v1", [](Json& d) { d["text"] = std::string(4801, 'x'); },
        "provider_device_input");
    add("attest revision -1", "provider-attest-v1", [](Json& d) { d["expected_revision"] = -1; },
        "provider_device_revision");
    add("attest revision 0", "provider-attest-v1", [](Json& d) { d["expected_revision"] = 0; }, "");
    add("catalog of another device", "provider-catalog-v1", [](Json& d) { d["device"] = "device-2"; },
        "provider_device_identity");
    add("device not text", "provider-disconnect-v1", [](Json& d) { d["device"] = 1; }, "provider_device_identity");
    // Ids may be up to 100 characters long, and the next case is the first length refused.
    add("connection of 100", "provider-catalog-v1", [](Json& d) { d["connection"] = std::string(100, 'c'); }, "");
    add("connection of 101", "provider-catalog-v1", [](Json& d) { d["connection"] = std::string(101, 'c'); },
        "provider_device_id");
    add("holder with a space", "provider-connect-v1", [](Json& d) { d["holder"] = "holder 1"; }, "provider_device_id");
    add("empty request_id", "cloud-turn-v1", [](Json& d) { d["request_id"] = ""; }, "provider_device_id");
    add("conversation not text", "cloud-turn-v1", [](Json& d) { d["conversation"] = 5; }, "provider_device_id");
    add("binding with a slash", "cloud-turn-v1", [](Json& d) { d["binding"] = "a/b"; }, "provider_device_id");
    add("run_id of 101", "cloud-cancel-v1", [](Json& d) { d["run_id"] = std::string(101, 'r'); },
        "provider_device_id");
    // A device may ask to register but not to revoke; the revoking document is the owner's
    // consent.
    add("executor role: revoke", "executor-role-request-v1", [](Json& d) { d["operation"] = "revoke"; },
        "executor_role_operation");
    add("executor role: another installation", "executor-role-request-v1", [](Json& d) { d["device"] = "device-2"; },
        "executor_role_installation");
    // The consent window is counted from now and includes its last second: 86400 seconds ahead
    // passes and 86401 does not.
    add("executor role: consent a day ahead", "executor-role-request-v1",
        [](Json& d) { d["consent_until"] = kNow + 86400; }, "");
    add("executor role: consent past a day", "executor-role-request-v1",
        [](Json& d) { d["consent_until"] = kNow + 86401; }, "executor_role_expiry");
    add("executor role: member missing", "executor-role-request-v1", [](Json& d) { d.erase("role"); },
        "executor_role_fields");
    // These three members must be present, but their values are carried into the signed body
    // unchecked: null, a fraction and a nested object all pass.
    add("carried members of any type", "provider-connect-v1",
        [](Json& d) { d["provider"] = Json(); d["bootstrap"] = 1.5; d["sealed"] = {{"b", 1}, {"a", {true}}}; }, "");
    return out;
}

TEST(ProviderDevice, EveryKindAtItsEdges) {
    // The two vectors run in parallel: entry i of one belongs to entry i of the other, so both are
    // filled in the same branch.
    std::vector<testing::SignatureToCheck> signatures;
    std::vector<Json> signedDocuments;
    for (const auto& c : cases()) {
        // A fresh document for each case keeps one edit from leaking into the next.
        Json d = document(c.kind);
        c.change(d);
        auto r = sign(d);
        if (c.code.empty()) {
            auto proof = checkSuccess(r, d, c.name);
            signatures.push_back({testing::publicOf(installation().device), proof});
            signedDocuments.push_back(d);
        } else {
            EXPECT_EQ(r.code(), c.code) << c.name;
        }
    }
    // Each signature verifies under the device key in Python too, none under the owner key.
    testing::expectPythonAgrees(signatures, signedDocuments, testing::publicOf(installation().owner));
}

TEST(ProviderDevice, SignedBodyIsSortedAndCompact) {
    Json d = document("cloud-cancel-v1");
    // The text is written by hand with spaces, a line break and unsorted members, so that copying
    // the request through could not give the expected body.
    auto r = sign(testing::request("provider.device.sign", " {\n \"run_id\" : \"run-1\", \"kind\": \"cloud-cancel-v1\","
                                                           " \"network\": \"network-7\", \"issued\": " +
                                                               std::to_string(kNow) + ",\"expires\": " +
                                                               std::to_string(kNow + 60) + " }"));
    ASSERT_TRUE(r.ok()) << r.code();
    auto body = security::openSignedBytes(security::Signed{Json::parse(r->text())["proof"]["body"],
                                                           Json::parse(r->text())["proof"]["signature"]},
                                          testing::publicOf(installation().device));
    ASSERT_TRUE(body.ok());
    // The expected bytes are spelled out instead of taken from signingBody, so a change in that
    // function's encoding shows up here.
    EXPECT_EQ(*body, "{\"expires\":" + std::to_string(kNow + 60) + ",\"issued\":" + std::to_string(kNow) +
                         ",\"kind\":\"cloud-cancel-v1\",\"network\":\"network-7\",\"run_id\":\"run-1\"}");
}

// A cloud turn whose value is exactly n bytes long.
std::string turnOfSize(std::size_t n) {
    Json d = document("cloud-turn-v1");
    d["workspace"] = "";
    // The base size already counts the two quotes of the empty string. Each 'w' then adds one
    // byte, as it needs no escape: a base of 400 would take 7792 letters to reach 8192. n must not
    // be below the base, because the unsigned subtraction would wrap.
    const std::size_t base = d.dump().size();
    // The filler goes into workspace because text stops at 4800 bytes.
    d["workspace"] = std::string(n - base, 'w');
    return d.dump();
}

TEST(ProviderDevice, RequestRules) {
    struct RequestCase {
        const char* name;
        // Building the request inside a function lets a row alter single fields of the Wire before
        // it is sent.
        std::function<Wire()> make;
        const char* code;
    };
    // The rows capture this string by reference, so it must outlive the table.
    const std::string valid = document("cloud-cancel-v1").dump();
    const RequestCase table[] = {
        {"value of 8192 bytes", [] { return testing::request("provider.device.sign", turnOfSize(8192)); }, ""},
        {"value of 8193 bytes", [] { return testing::request("provider.device.sign", turnOfSize(8193)); },
         "provider_device_fields"},
        {"peer also set, before the document is read",
         [] {
             // The value is not JSON. If the document were read first the code would be
             // provider_device_json, so this row also fixes the order of the checks.
             Wire w = testing::request("provider.device.sign", "not json");
             w.Peer = "peer-1";
             return w;
         },
         "provider_device_fields"},
        {"key also set",
         [&] {
             Wire w = testing::request("provider.device.sign", valid);
             w.Key = "k";
             return w;
         },
         "provider_device_fields"},
        {"an empty signed envelope also set",
         [&] {
             Wire w = testing::request("provider.device.sign", valid);
             // Both parts of the envelope are empty, so its mere presence is what gets refused.
             w.Signed = security::Signed{};
             return w;
         },
         "provider_device_fields"},
        {"network not an account network", [&] { return testing::request("provider.device.sign", valid, "net-7"); },
         "provider_device_fields"},
        {"network with a leading zero", [&] { return testing::request("provider.device.sign", valid, "network-07"); },
         "provider_device_fields"},
        {"network 0", [&] { return testing::request("provider.device.sign", valid, "network-0"); },
         "provider_device_fields"},
        {"network 2^53", [&] { return testing::request("provider.device.sign", valid, "network-9007199254740992"); },
         "provider_device_fields"},
        {"network 2^53-1 not in the policy",
         [&] { return testing::request("provider.device.sign", valid, "network-9007199254740991"); },
         "provider_device_network"},
        {"not JSON", [] { return testing::request("provider.device.sign", "{\"kind\":"); }, "provider_device_json"},
        {"an array", [] { return testing::request("provider.device.sign", "[1]"); }, "provider_device_json"},
        {"a repeated member",
         [] {
             // Both values are equal, yet the strict parser refuses the repeated name itself.
             return testing::request("provider.device.sign", "{\"kind\":\"cloud-cancel-v1\",\"kind\":\"cloud-cancel-v1\"}");
         },
         "provider_device_json"},
        {"trailing data", [&] { return testing::request("provider.device.sign", valid + "{}"); }, "provider_device_json"},
        {"empty value", [] { return testing::request("provider.device.sign", ""); }, "provider_device_json"},
    };
    // A successful result has an empty code, which is why "" in the table means that the request
    // passes.
    for (const auto& c : table) EXPECT_EQ(sign(c.make()).code(), c.code) << c.name;
}

TEST(ProviderDevice, InputsFailures) {
    const Wire w = testing::request("provider.device.sign", document("cloud-cancel-v1").dump());
    const auto& inst = installation();

    auto in = inst.inputs(inst.device);
    // The code of a failing policy source must reach the caller unchanged.
    in.LivePolicy = []() -> Result<LocalPolicy> { return reject("invalid_local_policy"); };
    EXPECT_EQ(providerDevice(w, in).code(), "invalid_local_policy");

    // A key that is not the policy's device key.
    EXPECT_EQ(providerDevice(w, inst.inputs(inst.owner)).code(), "provider_device_key");

    in = inst.inputs(inst.device);
    // A failing key source also keeps its own code here, while the owner operation replaces it
    // with one of its own.
    in.Key = []() -> Result<security::Signer> { return reject("invalid_encoding"); };
    EXPECT_EQ(providerDevice(w, in).code(), "invalid_encoding");

    // The key is asked for only once the document passed.
    bool asked = false;
    in.Key = [&]() -> Result<security::Signer> {
        asked = true;
        return reject("invalid_encoding");
    };
    // An empty object is valid JSON but has no network or times, so it stops at the scope check,
    // before the key is needed.
    EXPECT_EQ(providerDevice(testing::request("provider.device.sign", "{}"), in).code(), "provider_device_scope");
    EXPECT_FALSE(asked);
}

TEST(ProviderDevice, AccountNetworkAndModelPatterns) {
    EXPECT_TRUE(broker::accountNetwork("network-1"));
    // 2^53 - 1 is the largest number accepted, the top of the range in which a double holds each
    // integer exactly.
    EXPECT_TRUE(broker::accountNetwork("network-9007199254740991"));
    // The refused forms are no digits, a plus sign, a minus sign, a trailing letter, a capital N
    // and a number above 2^53 - 1.
    for (const char* bad : {"network-", "network-+1", "network--1", "network-1a", "Network-1", "network-99999999999999999"})
        EXPECT_FALSE(broker::accountNetwork(bad)) << bad;
    // A model name may hold dots, colons, slashes, hyphens and underscores, which is wider than
    // the pattern for ids, where a slash is refused.
    EXPECT_TRUE(provider::providerModel("gpt-5.1:latest/mini_x"));
    EXPECT_TRUE(provider::providerModel(std::string(160, 'm')));
    EXPECT_FALSE(provider::providerModel(std::string(161, 'm')));
    EXPECT_FALSE(provider::providerModel(""));
    EXPECT_FALSE(provider::providerModel("model name"));
}

}  // namespace
}  // namespace velmora::broker
