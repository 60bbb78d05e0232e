/*
 * Builds both halves of one trust relation from freshly generated keys: the constructor writes a
 * policy in which the owner grants the console a fixed set of actions, and sign() later produces a
 * signed grant and command to match. Both places spell out the grant's id, revision, subject,
 * actions, resource and time window, so a change to one belongs in the other too. A dispatch runs
 * from intent() through payload() and sign() to dispatchLine(). The last two need the same payload
 * string, because the command carries its hash.
 */
#include "testing/fake_app.h"

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/json/canonical.h"
#include "security/halvesk/journal_ledger.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"

namespace velmora::testing {
namespace {

constexpr const char* kResource = "ai-workspace";
// What the console may ask of this device: every broker action of the intent table.
const char* const kActions[] = {"account.session.browser", "account.session.cancel", "account.session.confirm",
                                "account.session.switch",  "agent.approval.answer",  "agent.model.set",
                                "agent.project.select",    "agent.turn.start",       "agent.turn.stop"};
// The intent actions the app sends, with the broker action it signs for each.
std::string brokerActionOf(const std::string& action) {
    if (action == "run") return "agent.turn.start";
    if (action == "stop") return "agent.turn.stop";
    if (action == "approval" || action == "question_answer") return "agent.approval.answer";
    // Any other action maps to an empty string, and sign() still signs a command with that empty
    // action instead of failing.
    return "";
}

// The secret form is the 32-byte seed followed by the 32-byte public key, so 64 bytes become 88
// base64 characters. Only the raw copy is wiped; the returned text still holds the secret.
std::string secretText(const Ed25519Key& key) {
    Bytes b(key.seed().begin(), key.seed().end());
    b.insert(b.end(), key.publicKey().begin(), key.publicKey().end());
    std::string text = base64Encode(b);
    wipe(b);
    return text;
}

// Same seed-then-public layout as secretText(), but raw. The caller owns the copy and has to wipe
// it, as sign() does.
Bytes secretBytes(const Ed25519Key& key) {
    Bytes b(key.seed().begin(), key.seed().end());
    b.insert(b.end(), key.publicKey().begin(), key.publicKey().end());
    return b;
}

std::string publicText(const Ed25519Key& key) { return base64Encode(ByteView(key.publicKey())); }

}  // namespace

// With now = 1000 the grant is valid from 940 to 87400, in seconds. The window is fixed here once,
// so the policy and each later signed grant share it.
FakeApp::FakeApp(std::int64_t now, std::string network)
    : owner_(Ed25519Key::generate()),
      console_key_(Ed25519Key::generate()),
      device_key_(Ed25519Key::generate()),
      journal_(randomBytes(32)),
      network_(std::move(network)),
      notBefore_(now - 60),
      expires_(now + 86400) {
    policy_.Version = 1;
    policy_.Device = device_;
    policy_.DeviceKey = publicText(device_key_);
    policy_.Revision = 1;
    security::NetworkPolicy n;
    n.OwnerKey = publicText(owner_);
    security::LocalGrant g;
    g.Enabled = true;
    g.Revision = 1;
    g.Subject = console_;
    for (const char* a : kActions) g.Actions.push_back(a);
    g.Resources = {kResource};
    g.NotBefore = notBefore_;
    g.Expires = expires_;
    n.Grants["grant-console"] = g;
    policy_.Networks[network_] = n;
    // The credentials carry the owner, device and journal keys. The console's private key is not
    // among them; it is used only inside sign().
    credentials_ = halvesk::Credentials(secretText(owner_), secretText(device_key_), base64Encode(journal_));
}

// The steps build on each other: the policy is validated before it is written, and the profile
// directory has to be there before the policy file and the credentials go into it.
Status FakeApp::makeProfile(const std::string& directory) const {
    VM_TRY(policy_.Validate());
    VM_TRY(halvesk::makePrivateProfile(directory));
    VM_TRY(halvesk::privateJSON(halvesk::profilePath(directory, halvesk::kPolicyFile), policy_));
    return halvesk::BindProtectedCredentials(directory, credentials_);
}

std::string FakeApp::credentialsLine() const { return json::canonical(credentials_); }

// The order of these assignments is part of the result: payload() keeps it, so moving a line
// changes the bytes that sign() hashes.
json::Json FakeApp::intent(const std::string& id, const std::string& text) const {
    json::Json in = json::Json::object();
    in["type"] = "command";
    in["id"] = id;
    in["network"] = network_;
    in["sender"] = console_;
    in["target"] = device_;
    in["project_id"] = "project-fake-app";
    in["text"] = text;
    in["action"] = "run";
    in["full_access"] = false;
    in["attachments"] = json::Json::array();
    in["model"] = "";
    in["effort"] = "";
    in["account_identity"] = "";
    in["conversation_id"] = "";
    in["native_thread_id"] = "";
    in["job_id"] = "job-" + id;
    in["request_id"] = "";
    in["decision"] = "";
    return in;
}

std::string FakeApp::payload(const json::Json& intent) {
    return json::canonicalValue(intent, json::KeyOrder::Kept);
}

// The grant is built from the app's own members, but the command takes its network, id, subject
// and target from the intent. A test that alters the intent therefore gets a validly signed
// command that no longer agrees with its grant.
security::Request FakeApp::sign(const json::Json& intent, const std::string& payload, std::int64_t issued) const {
    security::Grant g;
    g.Version = 1;
    g.Kind = "grant";
    g.Network = network_;
    g.ID = "grant-console";
    g.Revision = 1;
    g.Subject = console_;
    g.SubjectKey = publicText(console_key_);
    g.Target = device_;
    for (const char* a : kActions) g.Actions.push_back(a);
    g.Resources = {kResource};
    g.NotBefore = notBefore_;
    g.Expires = expires_;

    security::Command c;
    c.Version = 1;
    c.Kind = "command";
    // A key absent from the intent becomes an empty string in the command, with no error here.
    c.Network = intent.value("network", "");
    c.ID = intent.value("id", "");
    c.Subject = intent.value("sender", "");
    c.Target = intent.value("target", "");
    c.GrantID = g.ID;
    c.GrantRevision = 1;
    c.Action = brokerActionOf(intent.value("action", ""));
    c.Resource = kResource;
    c.Issued = issued;
    // A command lives for one minute: issued at 1000, it expires at 1060, whatever is left of the
    // grant's day.
    c.Expires = issued + 60;
    // The hash covers the payload argument as given. It is not recomputed from the intent, so a
    // differing pair is signed as it stands.
    c.PayloadHash = Hash(payload);

    // These are temporary copies, wiped once both signatures exist; the key members stay intact
    // for the next call.
    Bytes ownerKey = secretBytes(owner_), consoleKey = secretBytes(console_key_);
    security::Request r;
    r.Grant = *security::Sign(g, ownerKey);
    r.Command = *security::Sign(c, consoleKey);
    wipe(ownerKey);
    wipe(consoleKey);
    return r;
}

std::string FakeApp::dispatchLine(const json::Json& intent, const std::string& payload,
                                  const security::Request& request) {
    json::Json line = json::Json::object();
    line["op"] = "dispatch";
    line["intent"] = intent;
    // The payload travels as base64 of its exact bytes beside the readable intent, so the hashed
    // bytes can be recovered without serialising the intent again.
    line["envelope"] = {{"request",
                         {{"grant", {{"body", request.Grant.Body}, {"signature", request.Grant.Signature}}},
                          {"command", {{"body", request.Command.Body}, {"signature", request.Command.Signature}}}}},
                        {"payload", base64Encode(payload)}};
    return json::canonicalValue(line, json::KeyOrder::Kept);
}

std::string FakeApp::ownerLine(const json::Json& ownerRequest) {
    json::Json line = {{"op", "dispatch.owner"}, {"owner", ownerRequest}};
    return json::canonicalValue(line, json::KeyOrder::Kept);
}

std::string FakeApp::finishLine(const std::string& state) {
    json::Json line = {{"op", "finish"}, {"state", state}};
    return json::canonicalValue(line, json::KeyOrder::Kept);
}

std::string FakeApp::deviceKey() const { return publicText(device_key_); }
// The same 32 bytes that the credentials carry as base64, here as 64 hex digits.
std::string FakeApp::journalKeyHex() const { return hexLower(journal_); }

}  // namespace velmora::testing
