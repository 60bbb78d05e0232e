// Receipts the engine signs, checked by an Ed25519 implementation we did not write: Python's
// cryptography package (security/testdata/receipt_check.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "base/json/value.h"
#include "security/engine.h"
#include "security/journal_test_support.h"
#include "security/testsupport/engine_fixture.h"

namespace velmora::security {
namespace {

using journaltest::ScratchDir;
using testsupport::Fixture;

const std::string kCheck = std::string(VELMORA_SOURCE_DIR) + "/security/testdata/receipt_check.py";

class ReceiptInterop : public ::testing::Test {
protected:
    ScratchDir dir;
    Fixture f;
    // What the handler returns. The handler reads it when it runs, so a case sets it before
    // calling Execute.
    Outcome next;

    // The checker's verdict on a receipt for the fixture's current command.
    std::string check(const Signed& receipt, const Request& r, const std::string& key) {
        // Gathers what the checker needs into one JSON file. Network, device, subject and id come
        // from f.c, so a receipt must be checked before the fixture moves on to another command.
        json::Json spec;
        spec["receipt"] = {{"body", receipt.Body}, {"signature", receipt.Signature}};
        spec["device_key"] = key;
        spec["network"] = f.c.Network;
        spec["device"] = f.c.Target;
        spec["subject"] = f.c.Subject;
        spec["id"] = f.c.ID;
        spec["request_hash"] = requestHash(r);
        journaltest::writeFile(dir / "spec.json", spec.dump());
        // Error output is merged into the verdict, so a missing package or a Python traceback
        // shows up in the failed comparison instead of an empty string.
        FILE* p = popen(("python3 " + kCheck + " < " + dir / "spec.json" + " 2>&1").c_str(), "r");
        if (!p) return "popen failed";
        std::string out;
        char buf[4096];
        // Reads until the end of the output before pclose, so a long traceback is kept whole and
        // the child is not cut off while writing.
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(ReceiptInterop, ReceiptsOfEveryOutcomeVerifyWithPythonCryptography) {
    auto e = newEngine(dir / "ledger", testsupport::kJournalKey, testsupport::deviceKey64(f),
                       [this] { return velmora::Result(f.p); }, [] { return std::int64_t{5000}; },
                       {{"agent.run", [this](const Command&, ByteView) { return next; }}});
    ASSERT_TRUE(e.ok()) << e.code();
    struct Case {
        Outcome outcome;
        const char* verdict;
    };
    // The last word of a verdict is the payload in base64, so "result bytes" appears as
    // cmVzdWx0IGJ5dGVz, and an absent payload as null. The unknown case stays last because the
    // repeat after the loop relies on it.
    const Case cases[] = {
        {{"completed", "done", toBytes("result bytes")}, "valid completed done cmVzdWx0IGJ5dGVz"},
        {{"failed", "folder_missing", std::nullopt}, "valid failed folder_missing null"},
        {{"unknown", "lost_contact", std::nullopt}, "valid unknown lost_contact null"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        next = c.outcome;
        // A new id for each case, since a known id would be answered from the journal and never
        // reach the handler.
        Request r = testsupport::requestFor(f, "cmd-" + std::to_string(++n), f.payload);
        auto receipt = (*e)->Execute(r, asBytes(f.payload));
        ASSERT_TRUE(receipt.ok()) << receipt.code();
        EXPECT_EQ(check(*receipt, r, f.p.DeviceKey), c.verdict);
        Receipt body;
        EXPECT_TRUE(VerifyReceipt(*receipt, f.p.DeviceKey, f.c, requestHash(r), body).ok());

        Signed forged = *receipt;
        // Swaps one base64 letter for another, so the text still decodes to the same length and
        // the refusal comes from the signature check, not from decoding.
        forged.Signature[5] = forged.Signature[5] == 'A' ? 'B' : 'A';
        EXPECT_EQ(check(forged, r, f.p.DeviceKey), "invalid signature");
        EXPECT_EQ(VerifyReceipt(forged, f.p.DeviceKey, f.c, requestHash(r), body).code(), "bad_signature");
        // The untouched receipt must fail under another key, which proves that the checker really
        // uses the key it is given.
        EXPECT_EQ(check(*receipt, r, f.ownerPublic()), "invalid signature");
    }
    // The repeat of an unconfirmed command is signed afresh and verifies too.
    Request r = f.request();
    // The fixture still holds the last command of the loop, whose outcome was unknown. Its attempt
    // is open, so the engine answers with the unconfirmed code instead of lost_contact.
    auto repeat = (*e)->Execute(r, asBytes(f.payload));
    ASSERT_TRUE(repeat.ok());
    EXPECT_EQ(check(*repeat, r, f.p.DeviceKey), "valid unknown unconfirmed_previous_dispatch null");
}

}  // namespace
}  // namespace velmora::security
