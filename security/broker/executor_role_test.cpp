/*
 * Runs executorRoleScope over a table of small edits to two documents that pass as built, one
 * request and one consent. Each row picks a base document, changes it and names the code expected
 * back, so a row fails when a limit moves or when the checks change order. Both builders and the
 * call under test share one set of keys and one fixed time, which makes the untouched documents
 * match the installation passed in.
 */
#include "security/broker/executor_role.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "security/broker/provider_test_support.h"

namespace velmora::broker {
namespace {

using json::Json;
using testing::kDevice;
using testing::kNetwork;
using testing::kNow;

// device stands for this installation and executor for the other device in a consent; a request
// that carries the executor key must be turned away.
struct Keys {
    Ed25519Key device = Ed25519Key::generate();
    Ed25519Key executor = Ed25519Key::generate();
};
// The keys are generated once, at the first call, and then reused. New keys on each call would
// make the document's device_key differ from the deviceKey argument, and passing rows would end in
// executor_role_installation.
const Keys& keys() {
    static const Keys k;
    return k;
}

// Several values sit on a limit on purpose of the table: generation 1 and expected_revision 0 are
// the lowest allowed, and expires is the full 300 seconds after issued, so one second more is
// rejected. A new document is returned each time, so a row can edit it freely.
Json requestDocument() {
    return Json{{"kind", "executor-role-request-v1"},
                {"network", kNetwork},
                {"device", kDevice},
                {"device_key", testing::publicOf(keys().device)},
                {"generation", 1},
                {"role", "ai"},
                {"permissions", {"answer"}},
                {"operation", "register"},
                {"expected_revision", 0},
                {"request_id", "req-0123456789abc"},
                {"consent_version", 1},
                {"consent_until", kNow + 3600},
                {"issued", kNow},
                {"expires", kNow + 300}};
}

// The owner's consent to another device's request.
Json consentDocument() {
    Json d = requestDocument();
    d["kind"] = "executor-role-consent-v1";
    // Differs from kDevice, which a consent allows because only its approver is compared with this
    // installation.
    d["device"] = "executor-9";
    d["device_key"] = testing::publicOf(keys().executor);
    // The inherited 300 seconds would exceed the 60 a consent may live and fail as
    // executor_role_scope.
    d["expires"] = kNow + 60;
    // Any 64 lower-case hex digits will do, as the check looks at the form of the hash and not at
    // a request it belongs to.
    d["request_hash"] = std::string(64, 'a');
    d["approver"] = kDevice;
    return d;
}

// owner chooses both the base document and the variant passed to the check, so the two cannot
// disagree within a row; a wrong kind has to be set by change.
struct Case {
    const char* name;
    bool owner;
    std::function<void(Json&)> change;
    const char* code;  // "" passes
};

// 2^53 - 1, the highest generation accepted. expected_revision ends one lower, so its rows use
// kMax - 1 and kMax.
constexpr std::int64_t kMax = 9007199254740991;

// Requests come first, consents after the blank line. Limits are tested from both sides where
// possible, such as a request_id of 15, 16, 80 and 81 characters. An edit should break only the
// rule its row is about, because an earlier failing step would decide the code: the request_id
// with a dot has 18 characters, so its length is not the cause. The row with three faults is the
// exception and pins the order, with fields first. INT64_MIN as issued covers the lifetime test,
// where expires - issued would overflow.
const Case kCases[] = {
    {"request as built", false, [](Json&) {}, ""},
    {"request lives 300 s", false, [](Json& d) { d["expires"] = kNow + 300; }, ""},
    {"request lives 301 s", false, [](Json& d) { d["expires"] = kNow + 301; }, "executor_role_scope"},
    {"request issued later and still in window", false, [](Json& d) { d["issued"] = kNow - 299; d["expires"] = kNow + 1; }, ""},
    {"one member more", false, [](Json& d) { d["extra"] = 1; }, "executor_role_fields"},
    {"one member fewer", false, [](Json& d) { d.erase("consent_version"); }, "executor_role_fields"},
    {"a member renamed", false, [](Json& d) { d.erase("role"); d["roles"] = "ai"; }, "executor_role_fields"},
    {"fields before every other check", false, [](Json& d) { d["extra"] = 1; d["kind"] = "other"; d["operation"] = "revoke"; },
     "executor_role_fields"},
    {"consent members on a request", false, [](Json& d) { d["request_hash"] = ""; d["approver"] = kDevice; },
     "executor_role_fields"},
    {"kind of the other variant", false, [](Json& d) { d["kind"] = "executor-role-consent-v1"; }, "executor_role_scope"},
    {"network of another request", false, [](Json& d) { d["network"] = "network-8"; }, "executor_role_scope"},
    {"device not an id", false, [](Json& d) { d["device"] = "device 1"; }, "executor_role_scope"},
    {"device of 101 characters", false, [](Json& d) { d["device"] = std::string(101, 'd'); }, "executor_role_scope"},
    {"device_key of 31 bytes", false, [](Json& d) { d["device_key"] = base64Encode(Bytes(31, 1)); }, "executor_role_scope"},
    {"device_key not text", false, [](Json& d) { d["device_key"] = 5; }, "executor_role_scope"},
    {"generation 0", false, [](Json& d) { d["generation"] = 0; }, "executor_role_scope"},
    {"generation 2^53-1", false, [](Json& d) { d["generation"] = kMax; }, ""},
    {"generation 2^53", false, [](Json& d) { d["generation"] = kMax + 1; }, "executor_role_scope"},
    {"generation as text", false, [](Json& d) { d["generation"] = "1"; }, "executor_role_scope"},
    {"generation as a fraction", false, [](Json& d) { d["generation"] = 1.0; }, "executor_role_scope"},
    {"expected_revision -1", false, [](Json& d) { d["expected_revision"] = -1; }, "executor_role_scope"},
    {"expected_revision 2^53-2", false, [](Json& d) { d["expected_revision"] = kMax - 1; }, ""},
    {"expected_revision 2^53-1", false, [](Json& d) { d["expected_revision"] = kMax; }, "executor_role_scope"},
    {"consent_version 2", false, [](Json& d) { d["consent_version"] = 2; }, "executor_role_scope"},
    {"issued a second ahead", false, [](Json& d) { d["issued"] = kNow + 1; }, "executor_role_scope"},
    {"expires now", false, [](Json& d) { d["issued"] = kNow - 10; d["expires"] = kNow; }, "executor_role_scope"},
    {"issued far in the past", false, [](Json& d) { d["issued"] = INT64_MIN; }, "executor_role_scope"},
    {"consent_until not an integer", false, [](Json& d) { d["consent_until"] = "soon"; }, "executor_role_scope"},
    {"role unknown", false, [](Json& d) { d["role"] = "admin"; }, "executor_role_scope"},
    {"role device with answer", false, [](Json& d) { d["role"] = "device"; }, "executor_role_scope"},
    {"role device with native_receive", false,
     [](Json& d) { d["role"] = "device"; d["permissions"] = {"native_receive"}; }, ""},
    {"permission twice", false, [](Json& d) { d["permissions"] = {"answer", "answer"}; }, "executor_role_scope"},
    {"no permission", false, [](Json& d) { d["permissions"] = Json::array(); }, "executor_role_scope"},
    {"permissions not a list", false, [](Json& d) { d["permissions"] = "answer"; }, "executor_role_scope"},
    {"permissions not texts", false, [](Json& d) { d["permissions"] = {1}; }, "executor_role_scope"},
    {"request_id of 15", false, [](Json& d) { d["request_id"] = std::string(15, 'r'); }, "executor_role_scope"},
    {"request_id of 16", false, [](Json& d) { d["request_id"] = std::string(16, 'r'); }, ""},
    {"request_id of 80", false, [](Json& d) { d["request_id"] = std::string(80, 'r'); }, ""},
    {"request_id of 81", false, [](Json& d) { d["request_id"] = std::string(81, 'r'); }, "executor_role_scope"},
    {"request_id with a dot", false, [](Json& d) { d["request_id"] = "req.0123456789abcd"; }, "executor_role_scope"},
    {"consent_until now", false, [](Json& d) { d["consent_until"] = kNow; }, "executor_role_expiry"},
    {"consent_until a day ahead", false, [](Json& d) { d["consent_until"] = kNow + 86400; }, ""},
    {"consent_until a day and a second", false, [](Json& d) { d["consent_until"] = kNow + 86401; }, "executor_role_expiry"},
    {"request to revoke", false, [](Json& d) { d["operation"] = "revoke"; }, "executor_role_operation"},
    {"operation unknown", false, [](Json& d) { d["operation"] = "delete"; }, "executor_role_operation"},
    {"request of another device", false, [](Json& d) { d["device"] = "device-2"; }, "executor_role_installation"},
    {"request with another key", false, [](Json& d) { d["device_key"] = testing::publicOf(keys().executor); },
     "executor_role_installation"},

    {"consent as built", true, [](Json&) {}, ""},
    {"consent lives 61 s", true, [](Json& d) { d["expires"] = kNow + 61; }, "executor_role_scope"},
    {"consent without approver", true, [](Json& d) { d.erase("approver"); }, "executor_role_fields"},
    {"request document as consent", true, [](Json& d) { d.erase("approver"); d.erase("request_hash"); },
     "executor_role_fields"},
    {"consent kind of a request", true, [](Json& d) { d["kind"] = "executor-role-request-v1"; }, "executor_role_scope"},
    {"consent to revoke", true, [](Json& d) { d["operation"] = "revoke"; d["request_hash"] = ""; }, ""},
    {"revoke ignores consent_until", true,
     [](Json& d) { d["operation"] = "revoke"; d["request_hash"] = ""; d["consent_until"] = 0; }, ""},
    {"revoke with a request_hash", true, [](Json& d) { d["operation"] = "revoke"; }, "executor_role_owner"},
    {"register without request_hash", true, [](Json& d) { d["request_hash"] = ""; }, "executor_role_owner"},
    {"register with uppercase hash", true, [](Json& d) { d["request_hash"] = std::string(64, 'A'); }, "executor_role_owner"},
    {"request_hash not text", true, [](Json& d) { d["request_hash"] = 7; }, "executor_role_owner"},
    {"approver another device", true, [](Json& d) { d["approver"] = "device-2"; }, "executor_role_owner"},
    {"consent register past", true, [](Json& d) { d["consent_until"] = kNow; }, "executor_role_expiry"},
};

TEST(ExecutorRoleScope, Table) {
    for (const auto& c : kCases) {
        // Built anew for each row, so an edit never carries over to the next.
        Json d = c.owner ? consentDocument() : requestDocument();
        c.change(d);
        // The installation, network and time are the same for all rows; only the document and the
        // variant differ.
        Status s = executorRoleScope(d, kNetwork, kDevice, testing::publicOf(keys().device), c.owner, kNow);
        // A mismatch is reported with the row's name and the loop goes on, so one run shows all
        // failing rows. Success is expected to have an empty code.
        EXPECT_EQ(s.code(), c.code) << c.name;
    }
}

// An array is refused by the type test before its size or members matter, so the key argument is
// not reached.
TEST(ExecutorRoleScope, NotAnObjectIsFields) {
    EXPECT_EQ(executorRoleScope(Json::array(), kNetwork, kDevice, "", false, kNow).code(), "executor_role_fields");
}

}  // namespace
}  // namespace velmora::broker
