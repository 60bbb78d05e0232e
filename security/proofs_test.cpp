/*
 * Drives the signing functions, the category table and the intent window with values on and just
 * past their limits. Table rows for signing and for the window carry a lambda that bends a valid
 * starting value, and an empty code means success. The signing tests also open what was signed, so
 * an accepted row proves that the device key made it. session() and remembered() build the valid
 * proofs; intent(), descriptor() and local() build the desktop side.
 */
#include "security/proofs.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/base64.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

using testsupport::Fixture;

const std::string kAudience = "https://relay.example.com/api/session/";
// 32 bytes become 43 characters without padding. The last one, 's', carries four bits of data and
// two spare zero bits, which the unused-bits row below plays on.
const std::string kNonce = base64UrlEncode(Bytes(32, 0xab));
const std::string kHash(64, 'c');
constexpr std::int64_t kNow = 1760000000;

// A bind proof that passes as it stands, with its window at the full 60 s, so one second more is
// refused.
SessionContext session() {
    SessionContext c;
    c.Version = 1;
    c.Kind = "session";
    c.Purpose = "bind";
    c.Audience = kAudience;
    c.Network = "net-1";
    c.Device = "device-1";
    c.LoginDevice = "device-1";
    c.RequestID = "request-0123456789";
    c.Nonce = kNonce;
    c.Generation = 1;
    c.ResultKeyHash = kHash;
    c.Issued = kNow;
    c.Expires = kNow + 60;
    return c;
}

// Takes the fixture because PublicKey must equal the policy's DeviceKey. The key is copied here,
// so a row that changes the policy's key afterwards has to change the context too if they are to
// stay equal.
RememberedContext remembered(const Fixture& f) {
    RememberedContext c;
    c.Version = 1;
    c.Kind = "remembered-session";
    c.Purpose = "login";
    c.Audience = kAudience;
    c.Network = "net-1";
    c.Device = "device-1";
    c.RequestID = "request-0123456789";
    c.PublicKey = f.p.DeviceKey;
    c.Nonce = kNonce;
    // Accepted for a remembered session, whereas SignSession asks for at least 1.
    c.Generation = 0;
    c.ResultKeyHash = kHash;
    c.Issued = kNow;
    c.Expires = kNow + 60;
    return c;
}

// An https audience of exactly n bytes ending in "/".
std::string audienceOf(std::size_t n) {
    // 26 characters, so n must be at least 27; a smaller n would wrap the unsigned subtraction
    // below.
    std::string head = "https://relay.example.com/";
    // For n = 2048 this is 26 + 2021 + 1 characters.
    return head + std::string(n - head.size() - 1, 'a') + "/";
}

// change gets the inputs by reference, so a row can alter the context alone or make context and
// audience agree on a bad URL.
struct SessionCase {
    const char* name;
    std::function<void(SessionContext&, std::string& audience, Fixture&, std::int64_t& now)> change;
    std::string code;
};

TEST(SignSession, Codes) {
    using C = SessionContext;
    using A = std::string;
    using N = std::int64_t;
    // Rows for a bad audience set the context and the argument to the same text, so the URL rule
    // answers and not a mismatch between them. In the unused-bits row the nonce ends in 'r',
    // binary 101011: the last two bits are spare yet set, so it could decode to 32 bytes but would
    // encode back with 'o'. The standard-alphabet row uses 0xfb bytes because their text starts
    // with '+', which the URL alphabet does not have.
    const std::vector<SessionCase> cases = {
        {"valid", [](C&, A&, Fixture&, N&) {}, ""},
        {"invalid policy", [](C&, A&, Fixture& f, N&) { f.p.Version = 0; }, "invalid_local_policy"},
        {"other signer", [](C&, A&, Fixture& f, N&) { f.p.DeviceKey = f.ownerPublic(); }, "device_signer_mismatch"},
        {"audience 2048", [](C& c, A& a, Fixture&, N&) { c.Audience = a = audienceOf(2048); }, ""},
        {"audience 2049", [](C& c, A& a, Fixture&, N&) { c.Audience = a = audienceOf(2049); },
         "invalid_session_audience"},
        {"audience without slash", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://relay.example.com/api"; },
         "invalid_session_audience"},
        {"audience http", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "http://relay.example.com/"; },
         "invalid_session_audience"},
        {"audience query", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://relay.example.com/?a=/"; },
         "invalid_session_audience"},
        {"audience empty query", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://relay.example.com/?/"; },
         "invalid_session_audience"},
        {"audience fragment", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://relay.example.com/#/"; },
         "invalid_session_audience"},
        {"audience user", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://me@relay.example.com/"; },
         "invalid_session_audience"},
        {"audience no host", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://:443/"; },
         "invalid_session_audience"},
        {"audience upper-case scheme", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "HTTPS://relay.example.com/"; },
         ""},
        {"context audience differs", [](C& c, A&, Fixture&, N&) { c.Audience = "https://other.example.com/"; },
         "session_context_denied"},
        {"version", [](C& c, A&, Fixture&, N&) { c.Version = 2; }, "session_context_denied"},
        {"kind", [](C& c, A&, Fixture&, N&) { c.Kind = "remembered-session"; }, "session_context_denied"},
        {"purpose", [](C& c, A&, Fixture&, N&) { c.Purpose = "login"; }, "session_context_denied"},
        {"device", [](C& c, A&, Fixture&, N&) { c.Device = c.LoginDevice = "device-2"; }, "session_context_denied"},
        {"network", [](C& c, A&, Fixture&, N&) { c.Network = "net-9"; }, "session_context_denied"},
        {"login device", [](C& c, A&, Fixture&, N&) { c.LoginDevice = "a b"; }, "session_context_denied"},
        {"request id 15", [](C& c, A&, Fixture&, N&) { c.RequestID = std::string(15, 'r'); }, "session_context_denied"},
        {"request id 80", [](C& c, A&, Fixture&, N&) { c.RequestID = std::string(80, 'r'); }, ""},
        {"request id 81", [](C& c, A&, Fixture&, N&) { c.RequestID = std::string(81, 'r'); }, "session_context_denied"},
        {"nonce 31 bytes", [](C& c, A&, Fixture&, N&) { c.Nonce = base64UrlEncode(Bytes(31, 1)); },
         "session_context_denied"},
        {"nonce padded", [](C& c, A&, Fixture&, N&) { c.Nonce += "="; }, "session_context_denied"},
        {"nonce standard alphabet", [](C& c, A&, Fixture&, N&) { c.Nonce = base64Encode(Bytes(32, 0xfb)); },
         "session_context_denied"},
        {"nonce unused bits", [](C& c, A&, Fixture&, N&) { c.Nonce.back() = 'r'; }, "session_context_denied"},
        {"generation 0", [](C& c, A&, Fixture&, N&) { c.Generation = 0; }, "session_context_denied"},
        {"generation 2^53", [](C& c, A&, Fixture&, N&) { c.Generation = kMaxSafeInteger + 1; },
         "session_context_denied"},
        {"result key hash", [](C& c, A&, Fixture&, N&) { c.ResultKeyHash = "C" + kHash.substr(1); },
         "session_context_denied"},
        {"window 61", [](C& c, A&, Fixture&, N&) { c.Expires = c.Issued + 61; }, "session_context_denied"},
        {"issued in the future", [](C&, A&, Fixture&, N& now) { now = kNow - 1; }, "session_context_denied"},
        {"expired at now", [](C&, A&, Fixture&, N& now) { now = kNow + 60; }, "session_context_denied"},
        {"last second", [](C&, A&, Fixture&, N& now) { now = kNow + 59; }, ""},
        {"bind for another login device", [](C& c, A&, Fixture&, N&) { c.LoginDevice = "device-2"; },
         "session_binding_identity_mismatch"},
        {"restore for another login device",
         [](C& c, A&, Fixture&, N&) {
             // Only a bind compares LoginDevice with Device, so a second device passes here.
             c.Purpose = "restore";
             c.LoginDevice = "device-2";
         },
         ""},
    };
    for (const auto& tc : cases) {
        Fixture f;
        SessionContext c = session();
        std::string audience = kAudience;
        std::int64_t now = kNow;
        tc.change(c, audience, f, now);
        // Made from the fixture's own device key, so a row that edits f.p.DeviceKey leaves the
        // signer as it was and provokes the mismatch.
        Signer device = keySigner(f.deviceKey);
        auto s = SignSession(c, f.p, audience, &device, now);
        EXPECT_EQ(s.code(), tc.code) << tc.name;
        // Only accepted rows have a packet to open.
        if (s.ok()) {
            SessionContext back;
            ASSERT_TRUE(openSigned(*s, f.p.DeviceKey, back)) << tc.name;
            // Comparing canonical text covers all the fields at once; a successful open alone
            // would not show their values.
            EXPECT_EQ(json::canonical(back), json::canonical(c)) << tc.name;
        }
    }
    Fixture f;
    // Outside the table because its rows always pass a signer. The policy is valid here, so the
    // null check is the first to fail.
    EXPECT_EQ(SignSession(session(), f.p, kAudience, nullptr, kNow).code(), "invalid_signer");
}

struct RememberedCase {
    const char* name;
    std::function<void(RememberedContext&, std::string& audience, Fixture&, std::int64_t& now)> change;
    std::string code;
};

TEST(SignRemembered, Codes) {
    using C = RememberedContext;
    using A = std::string;
    using N = std::int64_t;
    // Shows where the rules part from SignSession: a 2049-byte audience and the purpose bridge
    // pass, restore does not. The late rows follow from the 120 s allowance: at kNow + 179 the
    // bound now - 120 is kNow + 59, still below Expires at kNow + 60; one second later the two are
    // equal and the proof is refused.
    const std::vector<RememberedCase> cases = {
        {"valid", [](C&, A&, Fixture&, N&) {}, ""},
        {"invalid policy", [](C&, A&, Fixture& f, N&) { f.net().OwnerKey = ""; }, "invalid_local_policy"},
        {"other signer",
         [](C& c, A&, Fixture& f, N&) { c.PublicKey = f.p.DeviceKey = f.ownerPublic(); },
         "device_signer_mismatch"},
        {"audience 2049 passes", [](C& c, A& a, Fixture&, N&) { c.Audience = a = audienceOf(2049); }, ""},
        {"audience without slash", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://relay.example.com"; },
         "invalid_audience"},
        {"audience http", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "http://relay.example.com/"; },
         "invalid_audience"},
        {"audience query", [](C& c, A& a, Fixture&, N&) { c.Audience = a = "https://relay.example.com/?x/"; },
         "invalid_audience"},
        {"kind", [](C& c, A&, Fixture&, N&) { c.Kind = "session"; }, "remembered_context_denied"},
        {"purpose bridge", [](C& c, A&, Fixture&, N&) { c.Purpose = "bridge"; }, ""},
        {"purpose restore", [](C& c, A&, Fixture&, N&) { c.Purpose = "restore"; }, "remembered_context_denied"},
        {"public key", [](C& c, A&, Fixture& f, N&) { c.PublicKey = f.ownerPublic(); }, "remembered_context_denied"},
        {"generation 2^53", [](C& c, A&, Fixture&, N&) { c.Generation = kMaxSafeInteger + 1; },
         "remembered_context_denied"},
        {"nonce 33 bytes", [](C& c, A&, Fixture&, N&) { c.Nonce = base64UrlEncode(Bytes(33, 1)); },
         "remembered_context_denied"},
        {"window 61", [](C& c, A&, Fixture&, N&) { c.Expires = c.Issued + 61; }, "remembered_context_denied"},
        {"issued 120 s ahead", [](C&, A&, Fixture&, N& now) { now = kNow - 120; }, ""},
        {"issued 121 s ahead", [](C&, A&, Fixture&, N& now) { now = kNow - 121; }, "remembered_context_denied"},
        {"expired 119 s ago", [](C&, A&, Fixture&, N& now) { now = kNow + 60 + 119; }, ""},
        {"expired 120 s ago", [](C&, A&, Fixture&, N& now) { now = kNow + 60 + 120; }, "remembered_context_denied"},
        {"now 0",
         [](C& c, A&, Fixture&, N& now) {
             // Issued 1 and Expires 2 lie within 120 s of 0, so only the rule that now is at least
             // 1 can refuse this row.
             now = 0;
             c.Issued = 1;
             c.Expires = 2;
         },
         "remembered_context_denied"},
    };
    for (const auto& tc : cases) {
        Fixture f;
        RememberedContext c = remembered(f);
        std::string audience = kAudience;
        std::int64_t now = kNow;
        tc.change(c, audience, f, now);
        Signer device = keySigner(f.deviceKey);
        auto s = SignRemembered(c, f.p, audience, &device, now);
        EXPECT_EQ(s.code(), tc.code) << tc.name;
        if (s.ok()) {
            RememberedContext back;
            EXPECT_TRUE(openSigned(*s, f.p.DeviceKey, back)) << tc.name;
        }
    }
    Fixture f;
    EXPECT_EQ(SignRemembered(remembered(f), f.p, kAudience, nullptr, kNow).code(), "invalid_signer");
}

// A phone-to-device intent that passes Validate at kNow when its action and value have a category.
// Sender and Target differ, so a services.local action has no category until local() makes them
// equal.
DesktopIntent intent(std::string action, std::string value) {
    DesktopIntent i;
    i.Version = 1;
    i.Kind = "desktop-command";
    i.Network = "net-1";
    i.Sender = "phone-1";
    i.Target = "device-1";
    i.ID = "intent-1";
    i.Action = std::move(action);
    i.Value = std::move(value);
    i.Issued = kNow;
    i.Expires = kNow + 30;
    return i;
}

// The initialiser follows the declared field order, so a field added or moved in
// ServiceToolDescriptor would shift these values. kHash fills ArgsSHA256 and the row of d's fills
// TaskBinding.
std::string descriptor(const std::string& operation, const std::string& account) {
    ServiceToolDescriptor d{1, operation, account, "call-0001", kHash, std::string(64, 'd')};
    return json::canonical(d);
}

// Uses operation for both the action and the descriptor, which must agree; a test that needs them
// apart changes one afterwards.
DesktopIntent local(const std::string& operation, const std::string& account) {
    DesktopIntent i = intent("services.local." + operation, descriptor(operation, account));
    i.Sender = i.Target;
    return i;
}

TEST(DesktopCategory, Table) {
    struct Case {
        DesktopIntent i;
        std::string category;
    };
    // One byte over the 8192 limit; the next string sits exactly on it.
    const std::string big(8193, 'v');
    const std::string limit(8192, 'v');
    // The prefix of the long browser URLs has 20 characters, so their lengths come to exactly 2048
    // and 2049. The row with a zero byte passes 21 as the length, since a string made from the
    // literal alone would end before that byte. Actions are matched whole and by case, so
    // FILE.READ and file.read.all have no category.
    const std::vector<Case> cases = {
        {intent("file.read", "{}"), "files_read"},
        {intent("file.resources", limit), "files_read"},
        {intent("file.search", big), ""},
        {intent("file.write", "x"), "files_write"},
        {intent("file.restore", big), ""},
        {intent("audio.key", "volume_up"), "audio"},
        {intent("audio.key", "stop"), ""},
        {intent("app.launch", "calculator"), "apps"},
        {intent("app.launch", "cmd"), ""},
        {intent("voice.play", limit), "voice_messages"},
        {intent("voice.play", big), ""},
        {intent("power.shutdown", ""), "wake"},
        {intent("power.configure", big), ""},
        {intent("screen.lock", ""), "lock"},
        {intent("screen.lock", "now"), ""},
        {intent("browser.open", "https://example.com/a?b=c#d"), "browser"},
        {intent("browser.open", "https://example.com/a\nb"), ""},
        {intent("browser.open", "https://example.com/" + std::string(2048 - 20, 'a')), "browser"},
        {intent("browser.open", "https://example.com/" + std::string(2049 - 20, 'a')), ""},
        {intent("browser.open", "http://example.com/"), ""},
        {intent("browser.open", "https://user@example.com/"), ""},
        {intent("browser.open", "https:///path"), ""},
        {intent("browser.open", "javascript:alert(1)"), ""},
        {intent("browser.open", std::string("https://example.com/\0", 21)), ""},
        {local("read", kHash), "service_connections"},
        {local("status", ""), "service_connections"},
        {intent("FILE.READ", ""), ""},
        {intent("file.read.all", ""), ""},
        {intent("shell.run", ""), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopCategory(c.i), c.category) << c.i.Action << " " << c.i.Value.substr(0, 40);
}

TEST(IsLocalServiceToolIntent, Rules) {
    EXPECT_TRUE(IsLocalServiceToolIntent(local("read", kHash)));
    EXPECT_TRUE(IsLocalServiceToolIntent(local("draft", kHash)));
    EXPECT_TRUE(IsLocalServiceToolIntent(local("result", kHash)));
    EXPECT_TRUE(IsLocalServiceToolIntent(local("status", "")));

    EXPECT_FALSE(IsLocalServiceToolIntent(local("status", kHash)));  // status carries no account
    EXPECT_FALSE(IsLocalServiceToolIntent(local("read", "")));
    // Action and descriptor agree on send, so it is the unknown operation that fails.
    EXPECT_FALSE(IsLocalServiceToolIntent(local("send", kHash)));
    DesktopIntent other = local("read", kHash);
    other.Sender = "phone-1";
    EXPECT_FALSE(IsLocalServiceToolIntent(other));
    DesktopIntent mismatch = local("read", kHash);
    // The descriptor still says read, so the outer action no longer fits it.
    mismatch.Action = "services.local.draft";
    EXPECT_FALSE(IsLocalServiceToolIntent(mismatch));

    // Keeps the action and the sender valid and swaps the value alone, so each result depends on
    // the descriptor text.
    auto withValue = [](std::string value) {
        DesktopIntent i = local("read", kHash);
        i.Value = std::move(value);
        return IsLocalServiceToolIntent(i);
    };
    std::string good = descriptor("read", kHash);
    EXPECT_TRUE(withValue(good));
    // Drops the closing brace and adds an undeclared member before closing again.
    EXPECT_FALSE(withValue(good.substr(0, good.size() - 1) + R"(,"extra":1})"));
    EXPECT_FALSE(withValue(good + " x"));
    // Keeps the text from the first comma on, so only the version differs: 2 instead of 1.
    EXPECT_FALSE(withValue(R"({"version":2)" + good.substr(good.find(',')) ));
    // Five characters are too few for RequestID, while the nine of call-0001 pass.
    ServiceToolDescriptor d{1, "read", kHash, "short", kHash, kHash};
    EXPECT_FALSE(withValue(json::canonical(d)));
    // 80 is the longest accepted RequestID; 81 is refused below.
    d.RequestID = std::string(80, 'r');
    EXPECT_TRUE(withValue(json::canonical(d)));
    d.RequestID = std::string(81, 'r');
    EXPECT_FALSE(withValue(json::canonical(d)));
    // Put back to a good value, so the empty TaskBinding is the only fault.
    d.RequestID = "call-0001";
    d.TaskBinding = "";
    EXPECT_FALSE(withValue(json::canonical(d)));
    // A value padded past 8,192 bytes with whitespace is refused before it is read.
    EXPECT_FALSE(withValue(good + std::string(8193 - good.size(), ' ')));
}

TEST(DesktopIntent, Window) {
    struct Case {
        const char* name;
        std::function<void(DesktopIntent&)> change;
        std::int64_t now;
        bool ok;
    };
    // Unless a row changes it, the window runs from kNow to kNow + 30. It opens 5 s early, so kNow
    // - 5 passes and kNow - 6 does not, and it still holds at kNow + 30 itself.
    const std::vector<Case> cases = {
        {"valid", [](DesktopIntent&) {}, kNow, true},
        {"window 45", [](DesktopIntent& i) { i.Expires = i.Issued + 45; }, kNow, true},
        {"window 46", [](DesktopIntent& i) { i.Expires = i.Issued + 46; }, kNow, false},
        {"issued 5 s ahead", [](DesktopIntent&) {}, kNow - 5, true},
        {"issued 6 s ahead", [](DesktopIntent&) {}, kNow - 6, false},
        {"expires this second", [](DesktopIntent&) {}, kNow + 30, true},
        {"expired", [](DesktopIntent&) {}, kNow + 31, false},
        {"issued equals expires", [](DesktopIntent& i) { i.Expires = i.Issued; }, kNow, false},
        {"issued 0",
         [](DesktopIntent& i) {
             // The window from 0 to 30 is short enough and holds a now of 20, so only the rule
             // that Issued is above 0 refuses it.
             i.Issued = 0;
             i.Expires = 30;
         },
         20, false},
        {"version", [](DesktopIntent& i) { i.Version = 2; }, kNow, false},
        {"kind", [](DesktopIntent& i) { i.Kind = "desktop"; }, kNow, false},
        {"network", [](DesktopIntent& i) { i.Network = ""; }, kNow, false},
        {"sender", [](DesktopIntent& i) { i.Sender = "a:b"; }, kNow, false},
        {"target", [](DesktopIntent& i) { i.Target = std::string(101, 't'); }, kNow, false},
        {"id", [](DesktopIntent& i) { i.ID = "x y"; }, kNow, false},
        {"unknown action", [](DesktopIntent& i) { i.Action = "shell.run"; }, kNow, false},
    };
    for (const auto& c : cases) {
        // file.read with a short value has a category, so the outcome rests on what the row
        // changes.
        DesktopIntent i = intent("file.read", "{}");
        c.change(i);
        EXPECT_EQ(i.Validate(c.now).code(), c.ok ? "" : "desktop_request_denied") << c.name;
    }
}

TEST(OpenDesktop, VerifiesThenValidates) {
    Fixture f;
    const std::string sender = f.subjectPublic();
    auto s = SignWith(intent("screen.lock", ""), keySigner(f.subjectKey));
    ASSERT_TRUE(s.ok());
    auto opened = OpenDesktop(*s, sender, kNow);
    ASSERT_TRUE(opened.ok()) << opened.code();
    EXPECT_EQ(opened->Action, "screen.lock");
    EXPECT_EQ(OpenDesktop(*s, f.ownerPublic(), kNow).code(), "bad_signature");
    // Expires is kNow + 30 and still counts, so kNow + 31 is the first refused second.
    EXPECT_EQ(OpenDesktop(*s, sender, kNow + 31).code(), "desktop_request_denied");
    // The wall clock is far past the intent's window.
    EXPECT_EQ(OpenDesktop(*s, sender).code(), "desktop_request_denied");

    // Signed with the right key, so the signature passes and the body's shape is refused before
    // Validate runs.
    auto undeclared = signBytes(R"({"version":1,"kind":"desktop-command","extra":true})", keySigner(f.subjectKey));
    EXPECT_EQ(OpenDesktop(*undeclared, sender, kNow).code(), "invalid_schema");
}

}  // namespace
}  // namespace velmora::security
