/*
 * Checks the embedded capability block, the rule for reading such a block, and the status object
 * built from it. Status replies are turned to text and parsed again, so the assertions see what a
 * reader of the reply would see. The policy comes from the signed-request fixture, with its
 * revision or networks altered where a case needs it. Entry counts are asserted as well as values,
 * so an added or lost name fails the test.
 */
#include "security/broker/status.h"

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "security/broker/signed_request_fixture.h"

namespace velmora::broker {
namespace {

TEST(CapabilityBlock, RegionHoldsTheShippedProtocolsBetweenItsMarkers) {
    const std::string_view region = capabilityRegion();
    // An assertion that ends the test, since the later checks mean little if the size is wrong.
    ASSERT_EQ(region.size(), 423u);
    EXPECT_TRUE(region.starts_with("QLV_OWNER_CAPS_V1_BEGIN|{"));
    EXPECT_TRUE(region.ends_with("}|QLV_OWNER_CAPS_V1_END"));
    const Protocols p = UpdateProtocols();
    EXPECT_EQ(p.size(), 12u);
    EXPECT_EQ(p.at("conversation_protocol"), 2);
    EXPECT_EQ(p.at("provider_invocation_protocol"), 2);
    EXPECT_EQ(p.at("task_journal_admission_protocol"), 2);
    EXPECT_EQ(p.at("shared_memory_protocol"), 1);
}

TEST(CapabilityBlock, ReadingRule) {
    struct Case {
        std::string region;
        Protocols want;
    };
    // The first four inputs show that either marker may be absent. The rest must give an empty
    // map: cut-off JSON, a string, a fraction, an array, an integer above the signed 64-bit range,
    // and no text.
    const Case cases[] = {
        {R"({"a":1, "b" : 7})", {{"a", 1}, {"b", 7}}},
        {R"(QLV_OWNER_CAPS_V1_BEGIN|{"a":1}|QLV_OWNER_CAPS_V1_END)", {{"a", 1}}},
        {R"(QLV_OWNER_CAPS_V1_BEGIN|{"a":1})", {{"a", 1}}},
        {R"({"a":1}|QLV_OWNER_CAPS_V1_END)", {{"a", 1}}},
        {R"(QLV_OWNER_CAPS_V1_BEGIN|{"a":1)", {}},
        {R"({"a":"1"})", {}},
        {R"({"a":1.5})", {}},
        {R"([1])", {}},
        {R"({"a":18446744073709551615})", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(readProtocols(c.region), c.want) << c.region;
}

TEST(OwnerStatus, FixedEntriesPolicyAndCapabilities) {
    testing::SignedRequests requests;
    security::LocalPolicy policy = requests.policy();
    // This is 2^53 + 1, which a double would round to 9007199254740992, so a conversion through
    // floating point would be caught.
    policy.Revision = 9007199254740993ull;  // beyond 2^53: kept as the unsigned value
    const json::Json status = json::Json::parse(ownerStatus(policy).text());
    // 6 identity entries, 5 set with the networks and 34 fixed protocols make 45; the block's 12
    // names add 10 more, as two are already fixed.
    EXPECT_EQ(status.size(), 55u);
    EXPECT_EQ(status["version"], "linux-ingress-2");
    EXPECT_EQ(status["device"], "device-1");
    EXPECT_EQ(status["device_key"], policy.DeviceKey);
    EXPECT_EQ(status["policy_revision"].get<std::uint64_t>(), 9007199254740993ull);
    EXPECT_EQ(status["authority"], "local-user-pilot");
    EXPECT_EQ(status["admission"], "signature-required");
    EXPECT_EQ(status["networks"], json::Json::array({"net-1"}));
    EXPECT_EQ(status["memory_runtime_protocol"], 0);
    EXPECT_EQ(status["native_task_admission_enabled"], false);
    EXPECT_EQ(status["desktop_signing"], true);
    EXPECT_EQ(status["wake_protocol"], 2);
    EXPECT_EQ(status["conversation_protocol"], 2);
    EXPECT_EQ(status["resource_protocol"], 1);
    EXPECT_FALSE(status.contains("allowed"));
    std::string previous;
    for (const auto& [key, value] : status.items()) {
        // A strict comparison, so equal neighbouring keys would fail too; the empty starting
        // string sorts before the first key.
        EXPECT_LT(previous, key);
        previous = key;
    }
}

TEST(OwnerStatus, CapabilitiesReplaceFixedEntriesAndABrokenBlockLeavesThemAlone) {
    security::LocalPolicy policy = testing::SignedRequests().policy();
    policy.Networks.clear();
    const json::Json replaced =
        json::Json::parse(ownerStatus(policy, {{"wake_protocol", 5}, {"session_protocol", 0}}).text());
    // Still 45, because both names given already exist and are replaced, not added. The value 0
    // shows that a version may also be lowered.
    EXPECT_EQ(replaced.size(), 45u);
    EXPECT_EQ(replaced["wake_protocol"], 5);
    EXPECT_EQ(replaced["session_protocol"], 0);
    EXPECT_EQ(replaced["networks"], json::Json::array());

    // The unreadable text becomes an empty map, so the status keeps its 45 own entries.
    const json::Json bare = json::Json::parse(ownerStatus(policy, readProtocols("{broken")).text());
    EXPECT_EQ(bare.size(), 45u);
    // An empty protocol map keeps the embedded block out, leaving the switches as the thing under
    // test.
    const json::Json switched =
        json::Json::parse(ownerStatus(policy, {}, StatusSwitches{true, true}).text());
    EXPECT_EQ(switched["memory_runtime_protocol"], 1);
    EXPECT_EQ(switched["native_task_admission_enabled"], true);
}

}  // namespace
}  // namespace velmora::broker
