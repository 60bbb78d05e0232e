/*
 * Checks which code historicalEffectCommand gives for a request with one thing wrong, and that
 * sound requests come back unchanged. A table alters the fixture's grant, command or signers
 * before signing, which reaches the field checks behind the signatures. A second test damages the
 * signed envelopes after signing, to see the opening errors come through.
 */
#include "security/historical_effect.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/base64.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

using testsupport::Fixture;
const std::int64_t kMax = static_cast<std::int64_t>(kMaxSafeInteger);

// The expected network and subject are fixed here, so a case that edits those fields in the
// fixture creates a mismatch.
Result<Command> reopen(const Fixture& f, const Request& r) {
    return historicalEffectCommand(r, f.ownerPublic(), "net-1", "console-1", f.subjectPublic());
}

TEST(HistoricalEffectCommand, Codes) {
    struct Case {
        const char* name;
        // Runs before the request is built, so edited fields are signed as they stand and the case
        // fails on its content, not on its signature.
        std::function<void(Fixture&)> change;
        std::string code;
    };
    // An empty code means the request must be accepted. Where a revision limit is tested, grant
    // and command change together, because otherwise the command's GrantRevision would no longer
    // match. Limits come in pairs where both sides matter: a 60 second window passes and 61 fails.
    // The last cases leave the grant well formed and move only its window, actions or resources
    // away from the command, so the command's code is expected.
    const std::vector<Case> cases = {
        {"valid", [](Fixture&) {}, ""},
        {"long expired: no clock", [](Fixture& f) { f.now = kMax; }, ""},
        {"grant signed by another key", [](Fixture& f) { f.ownerSigner = f.subjectSigner; }, "bad_signature"},
        {"grant version", [](Fixture& f) { f.g.Version = 2; }, "effect_grant_context"},
        {"grant kind", [](Fixture& f) { f.g.Kind = "command"; }, "effect_grant_context"},
        {"grant network", [](Fixture& f) { f.g.Network = "net-2"; }, "effect_grant_context"},
        {"grant subject", [](Fixture& f) { f.g.Subject = "console-2"; }, "effect_grant_context"},
        {"grant subject key", [](Fixture& f) { f.g.SubjectKey = f.ownerPublic(); }, "effect_grant_context"},
        {"grant id", [](Fixture& f) { f.g.ID = "a b"; }, "effect_grant_context"},
        {"grant target", [](Fixture& f) { f.g.Target = ""; }, "effect_grant_context"},
        {"grant revision 0", [](Fixture& f) { f.g.Revision = f.c.GrantRevision = 0; }, "effect_grant_context"},
        {"grant revision 2^53-1", [](Fixture& f) { f.g.Revision = f.c.GrantRevision = kMaxSafeInteger; }, ""},
        {"grant actions repeat", [](Fixture& f) { f.g.Actions = {"agent.run", "agent.run"}; }, "effect_grant_context"},
        {"grant resources", [](Fixture& f) { f.g.Resources = {}; }, "effect_grant_context"},
        {"grant not_before 0", [](Fixture& f) { f.g.NotBefore = 0; }, "effect_grant_context"},
        {"grant window empty", [](Fixture& f) { f.g.Expires = f.g.NotBefore; }, "effect_grant_context"},
        {"grant expires 2^53", [](Fixture& f) { f.g.Expires = kMax + 1; }, "effect_grant_context"},
        {"command signed by the owner", [](Fixture& f) { f.subjectSigner = f.ownerSigner; }, "bad_signature"},
        {"command version", [](Fixture& f) { f.c.Version = 2; }, "effect_command_context"},
        {"command kind", [](Fixture& f) { f.c.Kind = "grant"; }, "effect_command_context"},
        {"command network", [](Fixture& f) { f.c.Network = "net-2"; }, "effect_command_context"},
        {"command subject", [](Fixture& f) { f.c.Subject = "console-2"; }, "effect_command_context"},
        {"command target", [](Fixture& f) { f.c.Target = "device-2"; }, "effect_command_context"},
        {"command id", [](Fixture& f) { f.c.ID = ""; }, "effect_command_context"},
        {"command grant id", [](Fixture& f) { f.c.GrantID = "grant-2"; }, "effect_command_context"},
        {"command grant revision", [](Fixture& f) { f.c.GrantRevision = 2; }, "effect_command_context"},
        {"command action", [](Fixture& f) { f.c.Action = "Agent.run"; }, "effect_command_context"},
        {"command resource", [](Fixture& f) { f.c.Resource = "a.b"; }, "effect_command_context"},
        {"payload hash", [](Fixture& f) { f.c.PayloadHash = "abc"; }, "effect_command_context"},
        {"epoch 2^53", [](Fixture& f) { f.c.Epoch = kMaxSafeInteger + 1; }, "effect_command_context"},
        {"issued 0", [](Fixture& f) { f.c.Issued = 0; }, "effect_command_context"},
        {"window 60", [](Fixture& f) { f.c.Expires = f.c.Issued + 60; }, ""},
        {"window 61", [](Fixture& f) { f.c.Expires = f.c.Issued + 61; }, "effect_command_context"},
        {"before the grant", [](Fixture& f) { f.g.NotBefore = f.c.Issued + 1; }, "effect_command_context"},
        {"after the grant", [](Fixture& f) { f.g.Expires = f.c.Expires - 1; }, "effect_command_context"},
        {"action outside the grant", [](Fixture& f) { f.g.Actions = {"agent.stop"}; }, "effect_command_context"},
        {"resource outside the grant", [](Fixture& f) { f.g.Resources = {"project-2"}; }, "effect_command_context"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps one change from leaking into the next.
        Fixture f;
        c.change(f);
        auto got = reopen(f, f.request());
        EXPECT_EQ(got.code(), c.code) << c.name;
        if (got.ok()) {
            // Canonical text compares the whole serialised command at once, so a field lost or
            // altered on the way would show.
            EXPECT_EQ(json::canonical(*got), json::canonical(f.c)) << c.name;
        }
    }
}

TEST(HistoricalEffectCommand, EnvelopeCodesPassThrough) {
    Fixture f;
    Request r = f.request();
    Request badGrant = r;
    // Valid base64, but only three bytes, which is too short for a signature.
    badGrant.Grant.Signature = "AAAA";
    EXPECT_EQ(reopen(f, badGrant).code(), "invalid_encoding");
    Request badCommand = r;
    // The character @ is outside the base64 alphabet, so the body fails to decode.
    badCommand.Command.Body = "@@@@";
    EXPECT_EQ(reopen(f, badCommand).code(), "invalid_encoding");
    // The malformed key is compared with the grant's SubjectKey before it is used to open
    // anything, so the grant's code is returned and not a decoding error.
    EXPECT_EQ(historicalEffectCommand(r, f.ownerPublic(), "net-1", "console-1", "AAAA").code(),
              "effect_grant_context");
    Request notJSON = r;
    // The signature is good and the body is valid JSON, but an array cannot be read as a command,
    // so the failure is one of schema.
    notJSON.Command = *signBytes("[1,2]", f.subjectSigner);
    EXPECT_EQ(reopen(f, notJSON).code(), "invalid_schema");
}

}  // namespace
}  // namespace velmora::security
