/*
 * Checks that Verify accepts a good request and answers each bad one with the exact code expected.
 * The large table starts every row from a fresh Fixture, changes it, lets it sign a Request, may
 * then alter the signed Request, and compares the resulting code. Changes made before signing
 * reach the checks on content, while those made afterwards mostly reach the checks on encoding and
 * signature. The smaller tests cover the result hashes, bodies that are not canonical, signing
 * limits and faulty signers, opening an envelope, the reserved actions and known Ed25519 vectors.
 */
#include "security/envelope.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

using testsupport::Fixture;

// One row of the table. change is called without a null check, so a row that needs none still
// passes an empty lambda; tamper may be left out and runs on the Request after signing.
struct Case {
    const char* name;
    std::function<void(Fixture&)> change;  // before signing
    std::string code;                       // "" = verified
    std::function<void(Fixture&, Request&)> tamper = nullptr;
};

// Edits the decoded text and encodes it again, so the base64 stays well formed and a refusal comes
// from the changed bytes, not from the encoding.
std::string reencoded(const std::string& body, const std::function<void(std::string&)>& edit) {
    std::string text = toText(*Decode(body, -1));
    edit(text);
    return base64Encode(text);
}

// A command body written by hand and signed with the subject key.
std::function<void(Fixture&, Request&)> commandText(std::string text) {
    // text is captured by value because the returned function runs long after this call has ended.
    // The signature is genuine, so a refusal is about the text of the body.
    return [text](Fixture& f, Request& r) { r.Command = *signBytes(text, keySigner(f.subjectKey)); };
}

// The largest accepted integer, 2^53 - 1, as a signed value, so that kMax + 1 is an ordinary int64
// just past the limit.
const std::int64_t kMax = static_cast<std::int64_t>(kMaxSafeInteger);

TEST(Verify, EveryStage) {
    const std::vector<Case> cases = {
        {"valid", [](Fixture&) {}, ""},

        // 1. policy
        {"policy version", [](Fixture& f) { f.p.Version = 2; }, "invalid_local_policy"},
        {"policy pin", [](Fixture& f) { f.net().EnrollmentPins["peer"] = "x"; }, "invalid_enrollment_pins"},
        {"policy task fencing", [](Fixture& f) { f.net().TaskFencing = true; }, "invalid_task_policy"},

        // 2. context
        {"payload 65536",
         [](Fixture& f) {
             // Exactly at the size limit, which is still accepted. The hash must follow the new
             // payload, or the row would end in "command_denied".
             f.payload.assign(65536, 'x');
             f.c.PayloadHash = Hash(f.payload);
         },
         ""},
        {"payload 65537",
         [](Fixture& f) {
             // One byte over the limit. The hash matches the payload, so only the size can cause
             // the refusal.
             f.payload.assign(65537, 'x');
             f.c.PayloadHash = Hash(f.payload);
         },
         "invalid_context"},
        {"now 0", [](Fixture& f) { f.now = 0; }, "invalid_context"},
        {"now negative", [](Fixture& f) { f.now = -5000; }, "invalid_context"},
        {"now 2^53", [](Fixture& f) { f.now = kMax + 1; }, "invalid_context"},

        // 3. network, read before any signature
        {"network not in policy", [](Fixture& f) { f.c.Network = "net-9"; }, "network_denied"},
        {"network denied before signatures",
         [](Fixture& f) { f.c.Network = "net-9"; }, "network_denied",
         [](Fixture&, Request& r) {
             // Both signatures have the right length but are wrong. Getting "network_denied"
             // instead of "bad_signature" shows that the network is checked first.
             r.Grant.Signature = base64Encode(Bytes(64, 1));
             r.Command.Signature = base64Encode(Bytes(64, 2));
         }},
        {"command body without padding", [](Fixture&) {}, "invalid_encoding",
         [](Fixture&, Request& r) {
             while (!r.Command.Body.empty() && r.Command.Body.back() == '=') r.Command.Body.pop_back();
             // A body whose byte count is a multiple of 3 has no padding to strip. Dropping one
             // character then leaves a length such as 4n - 1, which is not valid base64 either.
             if (r.Command.Body.size() % 4 == 0) r.Command.Body.pop_back();
         }},
        {"command body with a line break", [](Fixture&) {}, "invalid_encoding",
         [](Fixture&, Request& r) { r.Command.Body.insert(8, "\n"); }},
        {"command body not canonical before a bad grant", [](Fixture&) {}, "invalid_encoding",
         [](Fixture&, Request& r) {
             r.Command.Body += "\r\n";
             r.Grant.Signature = "!";
         }},
        {"command body 262145 characters", [](Fixture&) {}, "oversize",
         [](Fixture&, Request& r) { r.Command.Body = std::string(262145, 'A'); }},
        {"command body not json", [](Fixture&) {}, "invalid_json", commandText("{\"version\":1")},
        {"command body repeats a key", [](Fixture&) {}, "duplicate_or_invalid_key",
         commandText(R"({"network":"net-1","network":"net-1"})")},
        {"command body trailing", [](Fixture&) {}, "trailing_json", commandText(R"({"network":"net-1"} x)")},
        {"command body unknown member", [](Fixture&) {}, "invalid_schema",
         commandText(R"({"network":"net-1","extra":1})")},
        {"command body capitalised key", [](Fixture&) {}, "invalid_schema", commandText(R"({"Network":"net-1"})")},

        // 4. grant signature
        {"grant signed by another key", [](Fixture& f) { f.ownerSigner = keySigner(f.subjectKey); },
         "bad_signature"},
        {"policy names another owner", [](Fixture& f) { f.net().OwnerKey = f.subjectPublic(); }, "bad_signature"},
        {"grant body tampered", [](Fixture&) {}, "bad_signature",
         [](Fixture&, Request& r) {
             // The new id has the same length, so the JSON stays well formed and only the
             // signature is wrong. If "grant-1" were not found, replace would throw, so the row
             // cannot pass without having changed anything.
             r.Grant.Body = reencoded(r.Grant.Body, [](std::string& t) { t.replace(t.find("grant-1"), 7, "grant-2"); });
         }},
        {"grant signature flipped", [](Fixture&) {}, "bad_signature",
         [](Fixture&, Request& r) {
             Bytes sig = *Decode(r.Grant.Signature, 64);
             // One flipped bit keeps the signature at 64 bytes, so it decodes and fails in the
             // verification, unlike the 63-byte row below.
             sig[10] ^= 0x01;
             r.Grant.Signature = base64Encode(sig);
         }},
        {"grant signature 63 bytes", [](Fixture&) {}, "invalid_encoding",
         [](Fixture&, Request& r) { r.Grant.Signature = base64Encode(Bytes(63, 0)); }},
        {"grant signature non-zero unused bits", [](Fixture&) {}, "invalid_encoding",
         [](Fixture&, Request& r) {
             // 64 bytes end in "==" after a character that carries four unused bits.
             const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             // 64 bytes encode to 86 characters plus "==", 88 in all, so size() - 3 is the last
             // character that carries data. 86 characters hold 516 bits, 4 more than needed.
             char& last = r.Grant.Signature[r.Grant.Signature.size() - 3];
             // Sets the lowest unused bit, for example Q (16) becomes R (17). A lenient decoder
             // would return the same 64 bytes; accepting that would give one signature several
             // spellings and so one envelope several request hashes.
             last = alphabet[alphabet.find(last) | 1];
         }},
        {"grant body empty", [](Fixture&) {}, "invalid_json",
         [](Fixture& f, Request& r) { r.Grant = *signBytes("", f.ownerSigner); }},
        {"grant body not a grant", [](Fixture&) {}, "invalid_schema",
         [](Fixture& f, Request& r) { r.Grant = *signBytes(R"({"version":1,"owner":true})", f.ownerSigner); }},

        // 5. grant
        {"grant version 2", [](Fixture& f) { f.g.Version = 2; }, "grant_denied"},
        {"grant kind", [](Fixture& f) { f.g.Kind = "command"; }, "grant_denied"},
        {"grant id not an identifier", [](Fixture& f) { f.g.ID = "grant 1"; }, "grant_denied"},
        {"grant subject not an identifier", [](Fixture& f) { f.g.Subject = ""; }, "grant_denied"},
        {"grant for another network", [](Fixture& f) { f.g.Network = "net-2"; }, "grant_denied"},
        {"grant for another device", [](Fixture& f) { f.g.Target = "device-2"; }, "grant_denied"},
        {"grant revision 0",
         [](Fixture& f) {
             // Both revisions become 0 so that they still agree; the refusal is about the range,
             // not about a mismatch.
             f.g.Revision = 0;
             f.c.GrantRevision = 0;
         },
         "grant_denied"},
        {"grant revision 2^53",
         [](Fixture& f) {
             // Both revisions are again equal, so only the value 2^53, one past the limit, is
             // wrong.
             f.g.Revision = kMaxSafeInteger + 1;
             f.c.GrantRevision = kMaxSafeInteger + 1;
         },
         "grant_denied"},
        {"grant repeats an action", [](Fixture& f) { f.g.Actions = {"agent.run", "agent.run"}; }, "grant_denied"},
        {"grant without actions", [](Fixture& f) { f.g.Actions = {}; }, "grant_denied"},
        {"grant resource not an identifier", [](Fixture& f) { f.g.Resources = {"project 1"}; }, "grant_denied"},
        {"grant not_before 0", [](Fixture& f) { f.g.NotBefore = 0; }, "grant_denied"},
        {"grant window empty", [](Fixture& f) { f.g.Expires = f.g.NotBefore; }, "grant_denied"},
        {"grant expires 2^53", [](Fixture& f) { f.g.Expires = kMax + 1; }, "grant_denied"},
        {"grant not yet valid", [](Fixture& f) { f.g.NotBefore = f.now + 1; }, "grant_denied"},
        {"grant valid from now",
         [](Fixture& f) {
             // The start of the window is inclusive. The row passes only because the fixture's
             // command is not issued before now either; the row "issued before the grant" shows
             // the other outcome.
             f.g.NotBefore = f.now;
         },
         ""},
        {"grant expired at now", [](Fixture& f) { f.g.Expires = f.now; }, "grant_denied"},

        // 6. command signature
        {"command signed by the owner", [](Fixture& f) { f.subjectSigner = f.ownerSigner; }, "bad_signature"},
        {"subject key not base64", [](Fixture& f) { f.g.SubjectKey = "not base64"; }, "invalid_encoding"},
        {"subject key 31 bytes", [](Fixture& f) { f.g.SubjectKey = base64Encode(Bytes(31, 7)); }, "invalid_encoding"},
        {"command body tampered", [](Fixture&) {}, "bad_signature",
         [](Fixture&, Request& r) {
             // The network in the body is still readable and allowed, so the request gets past
             // stage 3 and is refused for its signature.
             r.Command.Body =
                 reencoded(r.Command.Body, [](std::string& t) { t.replace(t.find("cmd-1"), 5, "cmd-2"); });
         }},
        {"command signature 65 bytes", [](Fixture&) {}, "invalid_encoding",
         [](Fixture&, Request& r) { r.Command.Signature = base64Encode(Bytes(65, 0)); }},

        // 7. command
        {"command version", [](Fixture& f) { f.c.Version = 0; }, "command_denied"},
        {"command kind", [](Fixture& f) { f.c.Kind = "grant"; }, "command_denied"},
        {"command id", [](Fixture& f) { f.c.ID = std::string(101, 'a'); }, "command_denied"},
        {"command subject", [](Fixture& f) { f.c.Subject = "console-2"; }, "command_denied"},
        {"command target", [](Fixture& f) { f.c.Target = "device-2"; }, "command_denied"},
        {"command grant id", [](Fixture& f) { f.c.GrantID = "grant-2"; }, "command_denied"},
        {"command grant revision", [](Fixture& f) { f.c.GrantRevision = 2; }, "command_denied"},
        {"command action", [](Fixture& f) { f.c.Action = "agent"; }, "command_denied"},
        {"command resource", [](Fixture& f) { f.c.Resource = "a/b"; }, "command_denied"},
        {"command epoch 2^53", [](Fixture& f) { f.c.Epoch = kMaxSafeInteger + 1; }, "command_denied"},
        {"command epoch 2^53-1 unfenced", [](Fixture& f) { f.c.Epoch = kMaxSafeInteger; }, ""},
        {"payload hash upper-case", [](Fixture& f) {
             // The upper-case text stands for the same digest, but only the exact lower-case text
             // is accepted.
             for (auto& ch : f.c.PayloadHash) ch = static_cast<char>(std::toupper(ch));
         },
         "command_denied"},
        {"payload changed", [](Fixture& f) { f.payload.push_back('!'); }, "command_denied"},
        {"issued 0", [](Fixture& f) { f.c.Issued = 0; }, "command_denied"},
        {"issued equals expires", [](Fixture& f) { f.c.Expires = f.c.Issued; }, "command_denied"},
        {"window 60", [](Fixture& f) { f.c.Expires = f.c.Issued + 60; }, ""},
        {"window 61", [](Fixture& f) { f.c.Expires = f.c.Issued + 61; }, "command_denied"},
        {"now equals issued", [](Fixture& f) { f.now = f.c.Issued; }, ""},
        {"now one before issued", [](Fixture& f) { f.now = f.c.Issued - 1; }, "command_denied"},
        {"now last second", [](Fixture& f) { f.now = f.c.Expires - 1; }, ""},
        {"now equals expires", [](Fixture& f) { f.now = f.c.Expires; }, "command_denied"},
        {"issued before the grant",
         [](Fixture& f) {
             // The command is issued one second before the grant starts. Its expiry is moved as
             // well, so its window is 31 seconds and stays under the limit of 60.
             f.g.NotBefore = f.now;
             f.c.Issued = f.now - 1;
             f.c.Expires = f.now + 30;
         },
         "command_denied"},
        {"expires after the grant",
         [](Fixture& f) {
             // The grant is still valid at now, but the command would outlive it by one second,
             // and a command must lie wholly inside its grant.
             f.g.Expires = f.now + 10;
             f.c.Expires = f.now + 11;
         },
         "command_denied"},

        // 8. local grant
        {"no local grant", [](Fixture& f) { f.net().Grants.clear(); }, "local_grant_denied"},
        {"local grant disabled", [](Fixture& f) { f.local().Enabled = false; }, "local_grant_denied"},
        {"local grant revision", [](Fixture& f) { f.local().Revision = 2; }, "local_grant_denied"},
        {"local grant subject", [](Fixture& f) { f.local().Subject = "console-2"; }, "local_grant_denied"},
        {"local grant not yet valid", [](Fixture& f) { f.local().NotBefore = f.now + 1; }, "local_grant_denied"},
        {"local grant expired at now", [](Fixture& f) { f.local().Expires = f.now; }, "local_grant_denied"},
        {"issued before the local grant",
         [](Fixture& f) {
             // Same times as in the stage 7 row, but here the signed grant covers the command and
             // only the local grant starts too late, so the code changes to "local_grant_denied".
             f.local().NotBefore = f.now;
             f.c.Issued = f.now - 1;
             f.c.Expires = f.now + 30;
         },
         "local_grant_denied"},
        {"expires after the local grant", [](Fixture& f) { f.local().Expires = f.c.Expires - 1; },
         "local_grant_denied"},
        {"local grant lacks the action", [](Fixture& f) { f.local().Actions = {"agent.stop"}; },
         "local_grant_denied"},
        {"local grant lacks the resource", [](Fixture& f) { f.local().Resources = {"project-2"}; },
         "local_grant_denied"},
        {"grant lacks the action",
         [](Fixture& f) {
             // The signed grant is well formed, so it passes stage 5. The action has to be in both
             // the signed and the local grant, and a gap in either gives the same code.
             f.g.Actions = {"agent.stop"};
         },
         "local_grant_denied"},
        {"grant lacks the resource", [](Fixture& f) { f.g.Resources = {"project-2"}; }, "local_grant_denied"},
        {"membership is exact", [](Fixture& f) { f.local().Actions = {"agent.runx", "agent.ru"}; },
         "local_grant_denied"},

        // 9. writer fence
        {"unlisted action with any epoch", [](Fixture& f) { f.c.Epoch = 77; }, ""},
        {"listed action without a lease", [](Fixture& f) { f.net().WriterActions = {"agent.run"}; },
         "writer_denied"},
        {"listed action with the lease", [](Fixture& f) { f.fenceWith(7, f.c.Expires); }, ""},
        {"lease of another epoch",
         [](Fixture& f) {
             f.fenceWith(7, f.c.Expires);
             // Set after fenceWith so that nothing fenceWith writes can replace it; the command
             // now names epoch 8 while the lease is for 7.
             f.c.Epoch = 8;
         },
         "writer_denied"},
        {"lease epoch 0",
         [](Fixture& f) {
             // Epoch 0 is not accepted as a lease, even with an expiry that covers the command.
             f.fenceWith(0, f.c.Expires);
         },
         "writer_denied"},
        {"lease of another subject",
         [](Fixture& f) {
             f.fenceWith(7, f.c.Expires);
             // Epoch and expiry still fit, so only the holder of the lease is wrong.
             f.net().Writer.Subject = "console-2";
         },
         "writer_denied"},
        {"lease expires at now",
         [](Fixture& f) {
             f.fenceWith(7, f.c.Expires);
             // The command expires after now, so this lease also ends before the command does; a
             // lease has to last at least as long as the command.
             f.net().Writer.Expires = f.now;
         },
         "writer_denied"},
        {"lease ends before the command", [](Fixture& f) { f.fenceWith(7, f.c.Expires - 1); }, "writer_denied"},
        {"managed writer fences every other action", [](Fixture& f) { f.net().ManagedWriter = true; },
         "writer_denied"},
        {"managed writer with the lease",
         [](Fixture& f) {
             f.fenceWith(7, f.c.Expires);
             // With the list empty, the action is fenced by ManagedWriter alone, and the lease
             // must still let it through.
             f.net().WriterActions = {};
             f.net().ManagedWriter = true;
         },
         ""},
        {"managed writer lets the acquire through",
         [](Fixture& f) {
             // No lease is set up, so the action gets through only because it is reserved. It has
             // to be in both grants as well, or stage 8 would refuse it first.
             f.net().ManagedWriter = true;
             f.c.Action = "security.writer.acquire";
         },
         ""},
    };
    for (const auto& c : cases) {
        // A new Fixture for each row keeps one row's changes out of the next.
        Fixture f;
        // The order matters: request() signs what change has left in the fixture, and tamper then
        // edits the result so that no signature covers the edit.
        c.change(f);
        Request r = f.request();
        if (c.tamper) c.tamper(f, r);
        auto v = Verify(r, f.p, asBytes(f.payload), f.now);
        // code() is empty on success, so one comparison serves both outcomes. EXPECT lets the
        // remaining rows run after a failure.
        EXPECT_EQ(v.code(), c.code) << c.name;
        // v may be read only when it holds a value. A row that verifies against expectation has
        // already been reported above.
        if (v.ok() && c.code.empty()) {
            // Canonical JSON covers every field of the Command record, so a field that was lost or
            // altered on the way shows up here.
            EXPECT_EQ(json::canonical(v->Command), json::canonical(f.c)) << c.name;
        }
    }
}

TEST(Verify, ResultHashes) {
    Fixture f;
    Request r = f.request();
    auto v = Verify(r, f.p, asBytes(f.payload), f.now);
    ASSERT_TRUE(v.ok()) << v.code();
    // The canonical form written by hand: grant before command, body before signature, no spaces.
    // Base64 text needs no JSON escaping. Reordering the fields of either record would change
    // every request hash and fail here.
    const std::string frame = R"({"grant":{"body":")" + r.Grant.Body + R"(","signature":")" + r.Grant.Signature +
                              R"("},"command":{"body":")" + r.Command.Body + R"(","signature":")" +
                              r.Command.Signature + R"("}})";
    EXPECT_EQ(v->RequestHash, Hash(frame));
    EXPECT_EQ(requestHash(r), Hash(frame));
    EXPECT_EQ(v->PolicyHash, Hash(json::canonical(f.p)));
    EXPECT_EQ(policyHash(f.p), v->PolicyHash);
    EXPECT_EQ(v->Command.ID, "cmd-1");

    // Another signature over the same command body: same command, another request.
    Request other = r;
    Bytes sig = *Decode(r.Command.Signature, 64);
    // requestHash only hashes and does not verify, so the altered signature need not be valid for
    // this comparison.
    sig[0] ^= 1;
    other.Command.Signature = base64Encode(sig);
    EXPECT_NE(requestHash(other), requestHash(r));
}

// A body signed as it arrived, with spaces and members in another order, verifies and reads.
TEST(Verify, BodiesAreVerifiedAsTheyArrive) {
    Fixture f;
    Request r = f.request();
    json::Json tree = json::Json::parse(toText(*Decode(r.Command.Body, -1)));
    json::Json reversed = json::Json::object();
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) reversed[it.key()] = it.value();
    // dump(2) adds line breaks and indentation. signBytes keeps that text, whereas SignWith would
    // write the record in canonical form and undo it.
    r.Command = *signBytes(reversed.dump(2), keySigner(f.subjectKey));
    auto v = Verify(r, f.p, asBytes(f.payload), f.now);
    ASSERT_TRUE(v.ok()) << v.code();
    // The layout affects the signed bytes only; the values read from them equal those of the
    // original command.
    EXPECT_EQ(json::canonical(v->Command), json::canonical(f.c));
}

// A minimal record whose JSON size is easy to control, used to reach the size limit exactly.
struct Text {
    std::string t;
};
VM_JSON_RECORD(Text, VM_FIELD("t", t))

TEST(Sign, LimitsAndSigners) {
    Ed25519Key key = *Ed25519Key::fromSeed(Bytes(32, 3));
    // Builds the 64-byte form that Sign expects, the 32-byte seed followed by the 32-byte public
    // key.
    Bytes full(key.seed().begin(), key.seed().end());
    full.insert(full.end(), key.publicKey().begin(), key.publicKey().end());

    // {"t":"..."} is eight bytes around the text.
    auto s = Sign(Text{std::string(131072 - 8, 'a')}, full);
    // The body is exactly 131,072 bytes, so the limit itself is allowed.
    ASSERT_TRUE(s.ok()) << s.code();
    // 64 bytes make 22 groups of up to three bytes, and each group becomes four characters: 88.
    EXPECT_EQ(s->Signature.size(), 88u);
    // The text is one character longer, which makes the body 131,073 bytes.
    EXPECT_EQ(Sign(Text{std::string(131073 - 8, 'a')}, full).code(), "invalid_body");

    Text back;
    // The largest body that can be signed must also open again: its base64 is 174,764 characters,
    // below the size refused as "oversize".
    ASSERT_TRUE(openSigned(*s, base64Encode(key.publicKey()), back));
    EXPECT_EQ(back.t.size(), 131064u);

    EXPECT_EQ(Sign(Text{"x"}, ByteView(full).first(63)).code(), "invalid_signer");
    // A bare 32-byte seed is refused as well; the public half is not derived for the caller.
    EXPECT_EQ(Sign(Text{"x"}, ByteView(full).first(32)).code(), "invalid_signer");
    Bytes mismatched = full;
    // Byte 40 lies in the public half, which starts at byte 32. The seed still signs, but the
    // result does not verify under the changed key.
    mismatched[40] ^= 1;
    EXPECT_EQ(Sign(Text{"x"}, mismatched).code(), "signer_failed");

    // An empty Signer must be refused before its function is used, since calling an empty
    // std::function throws.
    EXPECT_EQ(SignWith(Text{"x"}, Signer{}).code(), "invalid_signer");
    Signer shortKey = keySigner(key);
    shortKey.PublicKey.pop_back();
    EXPECT_EQ(SignWith(Text{"x"}, shortKey).code(), "invalid_signer");
    Signer refusing{Bytes(key.publicKey().begin(), key.publicKey().end()),
                    [](ByteView) -> std::optional<Bytes> { return std::nullopt; }};
    EXPECT_EQ(SignWith(Text{"x"}, refusing).code(), "signer_failed");
    // The signature has the right length but is all zeros, so only verifying it after signing can
    // catch this signer.
    Signer lying{Bytes(key.publicKey().begin(), key.publicKey().end()),
                 [](ByteView) -> std::optional<Bytes> { return Bytes(64, 0); }};
    EXPECT_EQ(SignWith(Text{"x"}, lying).code(), "signer_failed");

    // Wipes a copy, after the signer was made from it, so key itself stays usable.
    Ed25519Key wiped = key;
    Signer fromWiped = keySigner(wiped);
    wiped.wipe();
    EXPECT_TRUE(SignWith(Text{"x"}, fromWiped).ok());  // the signer holds its own copy
}

TEST(OpenSigned, OutIsWrittenOnlyOnSuccess) {
    Ed25519Key key = *Ed25519Key::fromSeed(Bytes(32, 4));
    const std::string pub = base64Encode(key.publicKey());
    Text out{"before"};
    // The signature is genuine but t is a number, so the failure comes from the strict read, after
    // verification. That is the point at which a partly filled result could reach out.
    auto wrongType = signBytes(R"({"t":5})", keySigner(key));
    EXPECT_EQ(openSigned(*wrongType, pub, out).code(), "invalid_schema");
    EXPECT_EQ(out.t, "before");
    auto good = signBytes(R"( {"t" : "after"} )", keySigner(key));
    // The key has the right length but is not the signer's, so it decodes and the signature check
    // fails.
    EXPECT_EQ(openSigned(*good, base64Encode(Bytes(32, 1)), out).code(), "bad_signature");
    // "AAAA" is valid base64 but gives 3 bytes instead of 32.
    EXPECT_EQ(openSigned(*good, "AAAA", out).code(), "invalid_encoding");
    EXPECT_EQ(out.t, "before");
    ASSERT_TRUE(openSigned(*good, pub, out));
    EXPECT_EQ(out.t, "after");
    // The body comes back exactly as signed, spaces included, not in canonical form.
    EXPECT_EQ(*openSignedBytes(*good, pub), R"( {"t" : "after"} )");
}

TEST(ReservedActions, TheEight) {
    for (const char* a : kReservedActions) EXPECT_TRUE(isReservedAction(a)) << a;
    // Fixes the count, so adding or removing a reserved action also means changing this test.
    EXPECT_EQ(std::size(kReservedActions), 8u);
    // A shared prefix is not enough; the whole name has to match.
    EXPECT_FALSE(isReservedAction("security.writer"));
    EXPECT_FALSE(isReservedAction("agent.run"));
}

// RFC 8032, section 7.1, tests 1 to 3: the signer derives the public key and signs exactly,
// and the envelope opens under it.
TEST(Ed25519, Rfc8032Vectors) {
    // All fields are hex text. The secret is the 32-byte seed, and the first message is empty.
    struct Vector {
        const char* secret;
        const char* pub;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
         "28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        Bytes secret, pub, message, signature;
        // The empty message must decode successfully to zero bytes, or the first vector would stop
        // the test.
        ASSERT_TRUE(hexDecode(v.secret, secret) && hexDecode(v.pub, pub) && hexDecode(v.message, message) &&
                    hexDecode(v.signature, signature));
        Bytes full = secret;
        full.insert(full.end(), pub.begin(), pub.end());
        auto signer = signerFromKey(full);
        ASSERT_TRUE(signer.ok());
        // signerFromKey takes the public half as given, so deriving the key from the seed is
        // checked separately here.
        EXPECT_EQ(hexLower(keySigner(*Ed25519Key::fromSeed(secret)).PublicKey), v.pub);

        // These messages are not JSON, so they go through signBytes, which signs bytes as they
        // are.
        auto s = signBytes(toText(message), *signer);
        ASSERT_TRUE(s.ok()) << s.code();
        // Ed25519 signing is deterministic, so the signature can be compared byte for byte with
        // the expected one.
        EXPECT_EQ(*Decode(s->Signature, 64), signature) << v.pub;
        EXPECT_EQ(s->Body, base64Encode(message));

        // Built from the vector's own signature, so opening is tested without relying on the
        // signer above.
        Signed given{base64Encode(message), base64Encode(signature)};
        auto opened = openSignedBytes(given, base64Encode(pub));
        ASSERT_TRUE(opened.ok()) << opened.code();
        EXPECT_EQ(*opened, toText(message));
        // Byte 63 is the top byte of S, stored little-endian. Setting bit 0x40 adds 2^254, which
        // puts S above the group order of about 2^252, so it must be refused. given was encoded
        // earlier and is not affected.
        signature[63] ^= 0x40;
        EXPECT_EQ(openSignedBytes(Signed{given.Body, base64Encode(signature)}, base64Encode(pub)).code(),
                  "bad_signature");
    }
}

}  // namespace
}  // namespace velmora::security
