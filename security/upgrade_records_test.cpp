/*
 * Runs the record reader on a journal in a scratch folder. SetUp leaves one attempt at sequence 3
 * without a terminal, lets a later action end at sequence 5, and prepares a record body that
 * states just this. The tests then change a body, a signer, a file, the policy or the archived
 * check and compare the resulting code. Record files lie in the journal's own folder, and
 * openArchived takes the place of the archived-request check.
 */
#include "security/upgrade_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "security/journal_test_support.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

using namespace journaltest;
using testsupport::Fixture;

// Stands in for the archived-request check: opens the original's grant and command with the
// policy's keys and requires the command to answer the current one.
Result<Verified> openArchived(const Request& r, const LocalPolicy& p, const Command& current) {
    // The network in current comes from the original command itself, so the policy entry it names
    // supplies the owner key.
    auto n = p.Networks.find(current.Network);
    if (n == p.Networks.end()) return reject("recovery_network_denied");
    Grant g;
    // The keys form a chain: the policy's owner key opens the grant, and the subject key inside
    // that grant opens the command.
    VM_TRY(openSigned(r.Grant, n->second.OwnerKey, g));
    Command c;
    VM_TRY(openSigned(r.Command, g.SubjectKey, c));
    if (c.Subject != current.Subject || c.Resource != current.Resource || c.Target != current.Target)
        return reject("recovery_original_denied");
    // The code under test compares this hash with the digest that SetUp put into the journal.
    return Verified{c, requestHash(r), ""};
}

class UpgradeRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // The action changes in command, grant and policy alike, and before request(), which signs
        // the values it finds.
        fx_.c.Action = "agent.turn.start";
        fx_.g.Actions = {"agent.turn.start"};
        fx_.local().Actions = {"agent.turn.start"};
        request_ = fx_.request();
        auto j = openJournal(dir_.path(), kKey, fastIO());
        ASSERT_TRUE(j.ok()) << j.code();
        journal_ = std::move(*j);
        ASSERT_TRUE(journal_->policy(fx_.p, policyHash(fx_.p)));
        key_ = actionKey(fx_.c);
        ASSERT_TRUE(journal_->append(attempt(key_, requestHash(request_))));  // sequence 3
        // This other action moves the last terminal to 5, past the open attempt at 3; without it
        // the attempt would not lie before a terminal and no record could be valid.
        ASSERT_TRUE(journal_->append(attempt("net-1:console-1:later")));
        ASSERT_TRUE(journal_->append(terminal("net-1:console-1:later")));  // sequence 5
        body_.Kind = "upgrade-unknown-v1";
        body_.Outcome = "unknown";
        body_.Device = "device-1";
        // Both numbers follow from the appends above, so an append added or removed there shifts
        // them.
        body_.AttemptSequence = 3;
        body_.LaterTerminalSequence = 5;
        body_.RecordedAt = 1700000000;
        body_.Original = request_;
    }

    static JournalOptions fastIO() {
        JournalOptions o;
        // Reports success without flushing, which spares the last test a disk sync for each of its
        // more than 1,000 appends.
        o.io.sync = [](int) { return true; };
        return o;
    }
    std::string fileName(const std::string& digest) const { return std::string(kUpgradeUnknownPrefix) + digest + ".json"; }
    std::string recordPath() const { return dir_ / fileName(requestHash(request_)); }
    std::string signedRecord(const UpgradeUnknown& body, const Ed25519Key& key) const {
        return json::canonical(*SignWith(body, keySigner(key)));
    }
    // The file name comes from request_, not from the body, so a body with another request still
    // lands under the original digest. A second call writes to the same path.
    std::string write(const UpgradeUnknown& body) const {
        writeFile(recordPath(), signedRecord(body, fx_.deviceKey));
        return recordPath();
    }
    Result<std::string> read(const std::string& path) const {
        return readUpgradeUnknown(path, journal_->state(), fx_.p, openArchived);
    }

    // Declared before the journal so that it is destroyed after it, as members go in reverse
    // order.
    ScratchDir dir_;
    Fixture fx_;
    Request request_;
    std::unique_ptr<Journal> journal_;
    std::string key_;
    UpgradeUnknown body_;
};

TEST_F(UpgradeRecords, AValidRecordNamesItsAttempt) {
    // The journal is already open in this folder, and its own files must not count as records.
    EXPECT_EQ(readUpgradeUnknowns(dir_.path(), journal_->state(), fx_.p, openArchived)->size(), 0u);
    write(body_);
    // The content would fail as a record, but a name without the prefix is skipped before the file
    // is opened.
    writeFile(dir_ / "unrelated.json", "not a record");
    Command seen;
    auto spy = [&](const Request& r, const LocalPolicy& p, const Command& current) {
        seen = current;
        return openArchived(r, p, current);
    };
    auto keys = readUpgradeUnknowns(dir_.path(), journal_->state(), fx_.p, spy);
    ASSERT_TRUE(keys.ok()) << keys.code();
    EXPECT_EQ(*keys, std::set<std::string>{key_});
    // The current command carries only network, subject, resource and this device.
    EXPECT_EQ(json::canonical(seen), json::canonical([&] {
                  Command c;
                  c.Network = "net-1";
                  c.Subject = "console-1";
                  c.Resource = "project-1";
                  c.Target = "device-1";
                  return c;
              }()));
}

TEST_F(UpgradeRecords, RecordsThatDoNotFitTheJournalAreRefused) {
    struct Case {
        const char* name;
        std::function<void(UpgradeUnknown&)> change;
        const char* code;
    };
    // Each body is signed with the proper device key, so the refusal comes from the changed field.
    // The journal has attempt 3 and last terminal 5: terminal 6 lies beyond it, attempt 5 is not
    // below terminal 5, and attempt 4 passes the range test but differs from the journal's 3,
    // hence the evidence code.
    const std::vector<Case> cases = {
        {"later terminal beyond the journal", [](UpgradeUnknown& b) { b.LaterTerminalSequence = 6; }, "upgrade_unknown_signature"},
        {"attempt not before the terminal", [](UpgradeUnknown& b) { b.AttemptSequence = 5; }, "upgrade_unknown_signature"},
        {"other attempt sequence", [](UpgradeUnknown& b) { b.AttemptSequence = 4; }, "upgrade_unknown_evidence"},
        {"outcome failed", [](UpgradeUnknown& b) { b.Outcome = "failed"; }, "upgrade_unknown_signature"},
        {"other kind", [](UpgradeUnknown& b) { b.Kind = "upgrade-unknown-v2"; }, "upgrade_unknown_signature"},
        {"other device", [](UpgradeUnknown& b) { b.Device = "device-2"; }, "upgrade_unknown_signature"},
        {"recorded at 0", [](UpgradeUnknown& b) { b.RecordedAt = 0; }, "upgrade_unknown_signature"},
        {"request without attempt", [&](UpgradeUnknown& b) {
             Fixture other = fx_;
             // No attempt for cmd-9 was appended, so its action key finds nothing in the journal.
             other.c.ID = "cmd-9";
             b.Original = other.request();
         }, "upgrade_unknown_evidence"},
        // The attempt check's own code stays inside; see OnlyPlainNetworksOfThisDeviceQualify.
        {"model command", [&](UpgradeUnknown& b) {
             Fixture other = fx_;
             other.c.Action = "agent.model.set";
             b.Original = other.request();
         }, "upgrade_unknown_evidence"},
    };
    for (const auto& c : cases) {
        UpgradeUnknown body = body_;
        c.change(body);
        EXPECT_EQ(read(write(body)).code(), c.code) << c.name;
    }

    // The body is valid, but the policy's device key does not open what the owner signed.
    writeFile(recordPath(), signedRecord(body_, fx_.ownerKey));
    EXPECT_EQ(read(recordPath()).code(), "upgrade_unknown_signature");
    writeFile(recordPath(), "{\"body\":\"\",\"signature\":\"\",\"extra\":1}");
    EXPECT_EQ(read(recordPath()).code(), "upgrade_unknown_signature");

    // Named after a digest other than the attempt's.
    const std::string other = dir_ / fileName(Hash("other"));
    writeFile(other, signedRecord(body_, fx_.deviceKey));
    EXPECT_EQ(read(other).code(), "upgrade_unknown_evidence");
}

TEST_F(UpgradeRecords, OnlyPlainNetworksOfThisDeviceQualify) {
    Fixture model = fx_;
    model.c.Action = "agent.model.set";
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), fx_.p, model.request(), openArchived).code(), "upgrade_unknown_scope");
    Request garbled = request_;
    garbled.Command.Body = "not base64";
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), fx_.p, garbled, openArchived).code(), "upgrade_unknown_scope");
    // Each flag is set alone and cleared again, so every refusal has a single cause and the last
    // check of this test finds the policy as it began.
    fx_.net().ManagedWriter = true;
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), fx_.p, request_, openArchived).code(), "upgrade_unknown_scope");
    fx_.net().ManagedWriter = false;
    fx_.net().TaskFencing = true;
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), fx_.p, request_, openArchived).code(), "upgrade_unknown_scope");
    fx_.net().TaskFencing = false;
    LocalPolicy noNetwork = fx_.p;
    noNetwork.Networks.erase("net-1");
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), noNetwork, request_, openArchived).code(), "upgrade_unknown_scope");
    LocalPolicy otherDevice = fx_.p;
    // The command still targets device-1, which no longer equals the policy's device.
    otherDevice.Device = "device-2";
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), otherDevice, request_, openArchived).code(), "upgrade_unknown_scope");

    // The archived check's refusal passes through here and becomes evidence in the file reader.
    auto refuse = [](const Request&, const LocalPolicy&, const Command&) -> Result<Verified> {
        return reject("recovery_original_denied");
    };
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), fx_.p, request_, refuse).code(), "recovery_original_denied");
    EXPECT_EQ(readUpgradeUnknown(write(body_), journal_->state(), fx_.p, refuse).code(), "upgrade_unknown_evidence");
    EXPECT_EQ(upgradeUnknownAttempt(journal_->state(), fx_.p, request_, openArchived).value(), key_);
}

TEST_F(UpgradeRecords, FilesMustBeSmallRegularFiles) {
    EXPECT_EQ(read(recordPath()).code(), "upgrade_unknown_file");  // missing
    writeFile(dir_ / "real.json", signedRecord(body_, fx_.deviceKey));
    // The link leads to a valid record, so the refusal is due to the link alone: lstat describes
    // the link, not its target.
    ASSERT_EQ(::symlink((dir_ / "real.json").c_str(), recordPath().c_str()), 0);
    EXPECT_EQ(read(recordPath()).code(), "upgrade_unknown_file");
    // The listing meets the same link by its prefixed name, and that one file fails the whole
    // folder.
    EXPECT_EQ(readUpgradeUnknowns(dir_.path(), journal_->state(), fx_.p, openArchived).code(), "upgrade_unknown_file");
    ::unlink(recordPath().c_str());
    // One byte above the limit, refused by its size before it is opened.
    writeFile(recordPath(), std::string(kMaxUpgradeUnknownBytes + 1, ' '));
    EXPECT_EQ(read(recordPath()).code(), "upgrade_unknown_file");
    // The padding is 262,144 - 2,000 = 260,144 spaces, so the signed record must stay within 2,000
    // bytes for the file to fit. Trailing spaces do not spoil the parse.
    writeFile(recordPath(), signedRecord(body_, fx_.deviceKey) + std::string(kMaxUpgradeUnknownBytes - 2000, ' '));
    EXPECT_EQ(read(recordPath()).value(), key_);
}

TEST_F(UpgradeRecords, OneBadRecordFailsTheWholeReadingAndThe1025thIsTooMany) {
    // 1,024 more attempts, each with its record, then a terminal after all of them.
    std::vector<UpgradeUnknown> bodies;
    for (int i = 0; i < 1024; ++i) {
        Fixture f = fx_;
        // A new id gives each request its own action key, digest and file name.
        f.c.ID = "turn-" + std::to_string(i);
        UpgradeUnknown b = body_;
        b.Original = f.request();
        // Read before the append that takes this number: turn-0 gets 6 and turn-1023 gets 1029.
        b.AttemptSequence = journal_->state().seq + 1;
        ASSERT_TRUE(journal_->append(attempt(actionKey(f.c), requestHash(b.Original))));
        bodies.push_back(b);
    }
    ASSERT_TRUE(journal_->append(attempt("net-1:console-1:final")));
    ASSERT_TRUE(journal_->append(terminal("net-1:console-1:final")));
    for (auto& b : bodies) {
        // Known only after the final terminal: its attempt takes 1030 and the terminal 1031, above
        // every attempt in bodies.
        b.LaterTerminalSequence = journal_->state().lastTerminal;
        writeFile(dir_ / fileName(requestHash(b.Original)), signedRecord(b, fx_.deviceKey));
    }
    auto keys = readUpgradeUnknowns(dir_.path(), journal_->state(), fx_.p, openArchived);
    ASSERT_TRUE(keys.ok()) << keys.code();
    EXPECT_EQ(keys->size(), 1024u);

    // This record is valid too, since attempt 3 and terminal 5 still fit the longer journal, so
    // only the count can refuse the folder.
    write(body_);  // the 1,025th
    EXPECT_EQ(readUpgradeUnknowns(dir_.path(), journal_->state(), fx_.p, openArchived).code(), "upgrade_unknown_limit");

    ::unlink(recordPath().c_str());
    UpgradeUnknown broken = bodies[7];
    // The journal holds 13 for turn-7. The value 1 passes the range test against terminal 1031 and
    // fails the comparison with the journal, and the 1,023 good records do not yield a partial
    // set.
    broken.AttemptSequence = 1;
    writeFile(dir_ / fileName(requestHash(broken.Original)), signedRecord(broken, fx_.deviceKey));
    EXPECT_EQ(readUpgradeUnknowns(dir_.path(), journal_->state(), fx_.p, openArchived).code(), "upgrade_unknown_evidence");
    // A folder that cannot be opened gives the system's error code, not an empty set.
    EXPECT_EQ(readUpgradeUnknowns(dir_ / "missing", journal_->state(), fx_.p, openArchived).code(), "os_not_found");
}

}  // namespace
}  // namespace velmora::security
