/*
 * Tests the policy rules and the canonical JSON form. The table test starts each row from
 * validPolicy, changes it, often through net() and grant(), and compares the code from Validate;
 * several limits come in pairs, one row on the limit and one past it. ListOK calls the list check
 * directly, and the last test compares json::canonical with hand-written text and then reads such
 * text back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "security/policy.h"

namespace velmora::security {
namespace {

// Exactly 32 bytes once decoded, which both DeviceKey and OwnerKey need.
const std::string kKey = base64Encode(Bytes(32, 9));
// 64 lower-case hex digits; the upper-case digest row below shows that case matters.
const std::string kHash(64, 'a');

// The rows rely on this passing Validate, since a fault here could hide the one a row puts in.
LocalPolicy validPolicy() {
    LocalPolicy p;
    p.Version = 1;
    p.Device = "device-1";
    p.DeviceKey = kKey;
    p.Revision = 1;
    NetworkPolicy n;
    n.OwnerKey = kKey;
    LocalGrant g;
    g.Enabled = true;
    g.Revision = 1;
    g.Subject = "console-1";
    g.Actions = {"agent.run"};
    g.Resources = {"project-1"};
    g.NotBefore = 1;
    g.Expires = 2;
    n.Grants["grant-1"] = g;
    p.Networks["net-1"] = n;
    return p;
}

// Returns a reference, so changes land in p. operator[] adds an empty entry when the key is
// missing, so after net-1 is erased a call would bring back a network without an owner key.
NetworkPolicy& net(LocalPolicy& p) { return p.Networks["net-1"]; }
LocalGrant& grant(LocalPolicy& p) { return net(p).Grants["grant-1"]; }

// The running number keeps the entries distinct, so only the count is on trial in ListOK.
List<std::string> ids(int n, const char* prefix) {
    List<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST(Policy, ValidateCodes) {
    struct Case {
        const char* name;
        std::function<void(LocalPolicy&)> change;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"valid", [](LocalPolicy&) {}, ""},
        {"version 2", [](LocalPolicy& p) { p.Version = 2; }, "invalid_local_policy"},
        {"bad device", [](LocalPolicy& p) { p.Device = "a b"; }, "invalid_local_policy"},
        {"revision 0", [](LocalPolicy& p) { p.Revision = 0; }, "invalid_local_policy"},
        {"revision 2^53", [](LocalPolicy& p) { p.Revision = kMaxSafeInteger + 1; }, "invalid_local_policy"},
        {"revision 2^53-1", [](LocalPolicy& p) { p.Revision = kMaxSafeInteger; }, ""},
        {"no networks", [](LocalPolicy& p) { p.Networks.clear(); }, "invalid_local_policy"},
        {"33 networks",
         [](LocalPolicy& p) {
             // net-1 stays in the map, so 32 added names make 33 networks.
             for (int i = 0; i < 32; ++i) p.Networks["n" + std::to_string(i)] = net(p);
         },
         "invalid_local_policy"},
        {"32 networks",
         [](LocalPolicy& p) {
             // 31 added names plus net-1 reach the limit of 32.
             for (int i = 0; i < 31; ++i) p.Networks["n" + std::to_string(i)] = net(p);
         },
         ""},
        {"short device key", [](LocalPolicy& p) { p.DeviceKey = base64Encode(Bytes(31, 1)); }, "invalid_local_policy"},
        {"128 pins",
         [](LocalPolicy& p) {
             for (int i = 0; i < 128; ++i) net(p).EnrollmentPins["peer" + std::to_string(i)] = kHash;
         },
         ""},
        {"129 pins",
         [](LocalPolicy& p) {
             for (int i = 0; i < 129; ++i) net(p).EnrollmentPins["peer" + std::to_string(i)] = kHash;
         },
         "invalid_enrollment_pins"},
        {"pin not a hash", [](LocalPolicy& p) { net(p).EnrollmentPins["peer"] = "abc"; }, "invalid_enrollment_pins"},
        {"fencing without managed writer",
         [](LocalPolicy& p) {
             // A good provider is supplied as well, so the missing ManagedWriter is the only
             // fault.
             net(p).TaskFencing = true;
             net(p).TaskProviders["prov"] = kHash;
         },
         "invalid_task_policy"},
        {"fencing with 17 providers",
         [](LocalPolicy& p) {
             // Fencing and managed writer are both on, leaving the provider count of 17 as the
             // only fault.
             net(p).TaskFencing = net(p).ManagedWriter = true;
             for (int i = 0; i < 17; ++i) net(p).TaskProviders["p" + std::to_string(i)] = kHash;
         },
         "invalid_task_policy"},
        {"fencing with 16 providers",
         [](LocalPolicy& p) {
             net(p).TaskFencing = net(p).ManagedWriter = true;
             for (int i = 0; i < 16; ++i) net(p).TaskProviders["p" + std::to_string(i)] = kHash;
         },
         ""},
        {"managed writer alone", [](LocalPolicy& p) { net(p).ManagedWriter = true; }, ""},
        {"upper-case provider digest",
         [](LocalPolicy& p) { net(p).TaskProviders["prov"] = std::string(64, 'A'); }, "invalid_task_policy"},
        {"bad network name",
         [](LocalPolicy& p) {
             // The copy comes before the erase because net(p) reads net-1; the copy is valid apart
             // from its name.
             p.Networks["bad name"] = net(p);
             p.Networks.erase("net-1");
         },
         "invalid_local_policy"},
        {"129 grants",
         [](LocalPolicy& p) {
             // 128 copies plus grant-1 make 129, one over the limit.
             for (int i = 0; i < 128; ++i) net(p).Grants["g" + std::to_string(i)] = grant(p);
         },
         "invalid_local_policy"},
        {"no grants", [](LocalPolicy& p) { net(p).Grants.clear(); }, ""},
        {"bad owner key", [](LocalPolicy& p) { net(p).OwnerKey = "AAAA"; }, "invalid_local_policy"},
        {"writer actions empty", [](LocalPolicy& p) { net(p).WriterActions.clear(); }, ""},
        {"writer action capital", [](LocalPolicy& p) { net(p).WriterActions = {"Agent.run"}; }, "invalid_local_policy"},
        {"grant revision 0", [](LocalPolicy& p) { grant(p).Revision = 0; }, "invalid_local_policy"},
        {"not_before equals expires", [](LocalPolicy& p) { grant(p).NotBefore = grant(p).Expires; },
         "invalid_local_policy"},
        {"not_before 0", [](LocalPolicy& p) { grant(p).NotBefore = 0; }, "invalid_local_policy"},
        {"expires 2^53", [](LocalPolicy& p) { grant(p).Expires = static_cast<std::int64_t>(kMaxSafeInteger) + 1; },
         "invalid_local_policy"},
        {"repeated resource", [](LocalPolicy& p) { grant(p).Resources = {"r1", "r1"}; }, "invalid_local_policy"},
        {"bad subject", [](LocalPolicy& p) { grant(p).Subject = ""; }, "invalid_local_policy"},
        {"disabled grant", [](LocalPolicy& p) { grant(p).Enabled = false; }, ""},
        {"bad grant name",
         [](LocalPolicy& p) {
             // The grant is a valid copy; only its key, which holds a space, is refused.
             net(p).Grants["bad name"] = grant(p);
         },
         "invalid_local_policy"},
    };
    for (const auto& c : cases) {
        // Built anew per row, so one row's change never reaches the next.
        LocalPolicy p = validPolicy();
        c.change(p);
        EXPECT_EQ(p.Validate().code(), c.code) << c.name;
    }
}

TEST(Policy, ListOK) {
    // Empty is refused here, which is why an empty writer-action list needs its own exception in
    // validateNetwork.
    EXPECT_FALSE(listOK({}, false));
    EXPECT_TRUE(listOK(ids(128, "r"), false));
    EXPECT_FALSE(listOK(ids(129, "r"), false));
    EXPECT_FALSE(listOK({"a", "a"}, false));
    // A single word is no action name, and six dotted parts are the most that pass: the name with
    // seven below is refused.
    EXPECT_FALSE(listOK({"memory"}, true));
    EXPECT_TRUE(listOK({"a.b.c.d.e.f"}, true));
    EXPECT_FALSE(listOK({"a.b.c.d.e.f.g"}, true));
    EXPECT_FALSE(listOK({"memory.status"}, false));
}

// Canonical bytes of a policy, written by hand: keys in declared order, maps sorted, the four
// omissible network members left out, the writer always in full, absent lists as null.
TEST(Policy, CanonicalJSON) {
    LocalPolicy p = validPolicy();
    // Added after grant-1 yet expected first in the golden text, which shows the sorting.
    net(p).Grants["grant-0"] = grant(p);
    // Tells the two grants apart and shows that a false enabled is still written.
    net(p).Grants["grant-0"].Enabled = false;
    const std::string key = kKey;
    const std::string golden =
        R"({"version":1,"device":"device-1","device_key":")" + key + R"(","revision":1,"networks":{"net-1":{)"
        R"("owner_key":")" + key + R"(","grants":{"grant-0":{"enabled":false,"revision":1,"subject":"console-1",)"
        R"("actions":["agent.run"],"resources":["project-1"],"not_before":1,"expires":2},)"
        R"("grant-1":{"enabled":true,"revision":1,"subject":"console-1","actions":["agent.run"],)"
        R"("resources":["project-1"],"not_before":1,"expires":2}},"writer":{"subject":"","epoch":0,"expires":0},)"
        R"("writer_actions":null}}})";
    EXPECT_EQ(json::canonical(p), golden);

    // Two of the four omissible members now hold a value and appear in declared order;
    // task_fencing and task_providers, declared between them, stay out.
    net(p).ManagedWriter = true;
    net(p).EnrollmentPins["peer"] = kHash;
    std::string withPins = json::canonical(p);
    EXPECT_NE(withPins.find(R"("net-1":{"enrollment_pins":{"peer":")" + kHash + R"("},"managed_writer":true,)"),
              std::string::npos);

    // Reading the canonical text back gives the same bytes.
    LocalPolicy back;
    // An ASSERT, because comparing a half-read policy would say nothing.
    ASSERT_TRUE(json::Strict(withPins, back));
    EXPECT_EQ(json::canonical(back), withPins);
}

}  // namespace
}  // namespace velmora::security
