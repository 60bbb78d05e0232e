/*
 * Tests the journal against real files in scratch folders, comparing the state in memory with what
 * a later open rebuilds from actions.log. A usual test opens a journal, writes identity and policy
 * through policy(), appends attempts and terminals, and then checks the state or the code of a
 * refusal. Damage is made either by rewriting the log between opens or by replacing the write and
 * sync functions in JournalOptions. A journal holds its folder's lock while it is open, so tests
 * close or destroy one before opening the same folder again.
 */
#include "security/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/json/strict.h"
#include "security/journal_test_support.h"

namespace velmora::security {
namespace {

using namespace journaltest;

// A failed open is recorded as a test failure with its code and gives null, so the caller decides
// whether to go on.
std::unique_ptr<Journal> openOK(const std::string& dir, JournalOptions options = {}) {
    auto j = openJournal(dir, kKey, std::move(options));
    EXPECT_TRUE(j.ok()) << j.code();
    return j.ok() ? std::move(*j) : nullptr;
}

// A journal that opens here is destroyed on return, which frees the lock, so calls can follow one
// another on the same folder.
std::string openCode(const std::string& dir, ByteView key = kKey) {
    auto j = openJournal(dir, key);
    return j.ok() ? "ok" : j.code();
}

// A journal with identity, policy, an open attempt and a closed one.
void populate(Journal& j) {
    // On a fresh journal this call writes two rows, identity and policy. The rows are then
    // numbered identity 1, policy 2, cmd-1 attempt 3, cmd-2 attempt 4, cmd-2 terminal 5 and second
    // policy 6, and later tests rely on these numbers.
    ASSERT_TRUE(j.policy(policyOf(1), Hash("policy-1")));
    ASSERT_TRUE(j.append(attempt("net-1:console-1:cmd-1")));
    ASSERT_TRUE(j.append(attempt("net-1:console-1:cmd-2")));
    ASSERT_TRUE(j.append(terminal("net-1:console-1:cmd-2")));
    ASSERT_TRUE(j.policy(policyOf(2), Hash("policy-2")));
}

// A journal that no-op syncs, for tests that append many rows.
JournalOptions fastIO() {
    // Just the two sync steps are replaced, and both report success. Rows still go to the file, so
    // such a journal can be reopened and replayed.
    JournalOptions o;
    o.io.sync = [](int) { return true; };
    o.io.syncDir = [](const std::string&) { return true; };
    return o;
}

TEST(Journal, FreshFolderOpensEmptyAndChainsItsFirstRows) {
    ScratchDir dir;
    const std::string folder = dir / "profile/ledger";
    auto j = openOK(folder);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state().seq, 0u);
    ASSERT_TRUE(j->policy(policyOf(1), Hash("policy-1")));
    // One policy call gives two rows, because a journal without a device needs its identity row
    // first.
    EXPECT_EQ(j->state().seq, 2u);
    EXPECT_EQ(j->state().device, "device-1");
    EXPECT_EQ(j->state().revision, 1u);

    // The chain is checked on the stored text: row 2 carries the hash of row 1's line, and the
    // state keeps the hash of row 2's line for the next append.
    auto rows = lines(readFile(folder + "/actions.log"));
    ASSERT_EQ(rows.size(), 2u);
    auto first = json::strictRead<DiskRow>(rows[0]);
    auto second = json::strictRead<DiskRow>(rows[1]);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->Sequence, 1u);
    EXPECT_EQ(first->Previous, "");
    EXPECT_EQ(second->Sequence, 2u);
    EXPECT_EQ(second->Previous, Hash(rows[0]));
    EXPECT_EQ(j->state().previous, Hash(rows[1]));
    // rfind from position 0 returns 0 only when the line starts with this text. The key order
    // matters because the hashes cover the line's bytes, not its parsed values.
    EXPECT_EQ(rows[0].rfind("{\"sequence\":1,\"previous\":\"\",\"nonce\":\"", 0), 0u);

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. Both folder levels created by the open, profile and
    // ledger, must be closed to group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "profile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"/state.lock", "/actions.log"}) {
        ASSERT_EQ(::stat((folder + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(readFile(folder + "/state.lock"), "");
}

TEST(Journal, ReopenReplaysToTheSameState) {
    ScratchDir dir;
    JournalState before;
    {
        auto j = openOK(dir.path());
        populate(*j);
        // A copy is needed, since the journal and its state are gone once this block ends.
        before = j->state();
        ASSERT_TRUE(j->Close());
    }
    auto j = openOK(dir.path());
    const JournalState& after = j->state();
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.keyID, before.keyID);
    EXPECT_EQ(after.revision, 2u);
    EXPECT_EQ(after.policyHash, Hash("policy-2"));
    EXPECT_EQ(after.seq, 6u);
    EXPECT_EQ(after.previous, before.previous);
    // The values are row numbers. The entry for cmd-2 stays after its terminal row, which is
    // recorded separately as lastTerminal 5.
    EXPECT_EQ(after.attempts, (std::map<std::string, std::uint64_t>{{"net-1:console-1:cmd-1", 3}, {"net-1:console-1:cmd-2", 4}}));
    EXPECT_EQ(after.lastTerminal, 5u);
    ASSERT_EQ(after.states.size(), 2u);
    EXPECT_FALSE(after.states.at("net-1:console-1:cmd-1").Receipt);
    ASSERT_TRUE(after.states.at("net-1:console-1:cmd-2").Receipt);
    EXPECT_EQ(after.states.at("net-1:console-1:cmd-2").Receipt->Body, someReceipt("receipt for net-1:console-1:cmd-2").Body);
    // cmd-1 has an attempt without a receipt, and that alone keeps the network unresolved until
    // its terminal row is appended below.
    EXPECT_TRUE(j->unresolved("net-1"));

    // Appends continue the chain after a reopen.
    ASSERT_TRUE(j->append(terminal("net-1:console-1:cmd-1")));
    EXPECT_FALSE(j->unresolved("net-1"));
    ASSERT_TRUE(j->Close());
    EXPECT_EQ(openCode(dir.path()), "ok");
}

TEST(Journal, TornLastLineNeedsRecovery) {
    ScratchDir dir;
    {
        auto j = openOK(dir.path());
        populate(*j);
    }
    const std::string log = dir / "actions.log";
    const std::string whole = readFile(log);
    const auto rows = lines(whole);
    // The cuts run from the final byte alone to nearly the whole last line. They stop short of
    // removing that line entirely, because what remained would then be an intact chain of fewer
    // rows.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, rows.back().size() / 2, rows.back().size() - 1}) {
        writeFile(log, whole.substr(0, whole.size() - cut));
        EXPECT_EQ(openCode(dir.path()), "journal_recovery_required") << "cut " << cut;
    }
    // Damage by addition counts too: first an unfinished seventh row, then an empty line after the
    // last good one.
    writeFile(log, whole + "{\"sequence\":7");
    EXPECT_EQ(openCode(dir.path()), "journal_recovery_required");
    writeFile(log, whole + "\n");
    EXPECT_EQ(openCode(dir.path()), "journal_recovery_required");
    // With the original bytes back the log opens, so the refusals came from the edits and not from
    // something a failed open left behind.
    writeFile(log, whole);
    EXPECT_EQ(openCode(dir.path()), "ok");
}

// Every single changed byte stops the open; inside a sealed nonce or data text it is an
// authentication failure.
TEST(Journal, EveryChangedByteIsRefused) {
    ScratchDir dir;
    {
        auto j = openOK(dir.path());
        ASSERT_TRUE(j->policy(policyOf(1), Hash("policy-1")));
        EXPECT_FALSE(j->append(terminal("x:y:z")));  // refused, nothing written
        ASSERT_TRUE(j->append(attempt("net-1:console-1:cmd-1")));
    }
    const std::string log = dir / "actions.log";
    const std::string whole = readFile(log);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // Offsets of the base64 characters of every "nonce" and "data" value whose change keeps the
    // text canonical: all but the last character before any padding.
    std::vector<bool> sealed(whole.size(), false);
    for (const char* key : {"\"nonce\":\"", "\"data\":\""}) {
        for (std::size_t at = whole.find(key); at != std::string::npos; at = whole.find(key, at + 1)) {
            std::size_t start = at + std::strlen(key);
            std::size_t end = whole.find('"', start);
            while (end > start && whole[end - 1] == '=') --end;
            // The bound leaves out the last character, whose low bits may be unused by the
            // encoding. A 12-byte nonce gives 16 characters without padding, so 15 of them are
            // marked.
            for (std::size_t i = start; i + 1 < end; ++i) sealed[i] = true;
        }
    }
    int authFailures = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        std::string changed = whole;
        if (sealed[i]) {
            // Stepping to the next letter, with '/' wrapping round to 'A', always gives a
            // different character that is still valid base64. The row therefore parses and the
            // change is met by authentication.
            changed[i] = alphabet[(alphabet.find(whole[i]) + 1) % alphabet.size()];
        } else {
            // Using y where the byte is already x makes sure that the byte really changes at each
            // offset.
            changed[i] = whole[i] == 'x' ? 'y' : 'x';
        }
        writeFile(log, changed);
        const std::string code = openCode(dir.path());
        if (sealed[i]) {
            ASSERT_EQ(code, "journal_auth_failed") << "offset " << i;
            ++authFailures;
        } else {
            // Outside the marked characters either code may come, depending on whether the change
            // breaks the row's form first or gets as far as authentication.
            ASSERT_TRUE(code == "journal_recovery_required" || code == "journal_auth_failed") << "offset " << i << ": " << code;
        }
    }
    // A floor on the count keeps the test from passing if the search above marked few offsets or
    // none.
    EXPECT_GT(authFailures, 300);
    writeFile(log, whole);
    EXPECT_EQ(openCode(dir.path()), "ok");
    // The log is intact here, so the failure comes from the key alone: it has a valid length of 32
    // bytes but a different value.
    EXPECT_EQ(openCode(dir.path(), Bytes(32, 0x5b)), "journal_auth_failed");
}

TEST(Journal, BadlyFormedRowsNeedRecovery) {
    const std::string identity = json::canonical(identityRow("device-1", "k"));
    struct Case {
        const char* name;
        std::string line;
    };
    // Builds a row without sealing it, for defects in the nonce or data text. Cases made with
    // sealLine are sealed under the right key instead, so they get past authentication and reach
    // the checks on order and content.
    auto rowWith = [](const std::string& nonce, const std::string& data) {
        return json::canonical(DiskRow{1, "", nonce, data}) + "\n";
    };
    const std::string goodData = base64Encode(Bytes(40, 2));
    // In "AAB=" three characters carry 18 bits for 2 bytes, and B, which is 000001, leaves its two
    // spare bits as 01 instead of 00. The refused record is an attempt in row 1, where no device
    // is set yet.
    const std::vector<Case> cases = {
        {"nonce of 11 bytes", rowWith(base64Encode(Bytes(11, 1)), goodData)},
        {"nonce of 13 bytes", rowWith(base64Encode(Bytes(13, 1)), goodData)},
        {"non-canonical padding", rowWith(base64Encode(Bytes(12, 1)), "AAB=")},
        {"data not base64", rowWith(base64Encode(Bytes(12, 1)), "@@@@")},
        {"sequence 2 first", sealLine(kKey, 2, "", identity)},
        {"previous on the first row", sealLine(kKey, 1, Hash("x"), identity)},
        {"unknown row key", "{\"sequence\":1,\"previous\":\"\",\"nonce\":\"\",\"data\":\"\",\"x\":1}\n"},
        {"not JSON", "hello\n"},
        {"plaintext not a record", sealLine(kKey, 1, "", "{\"kind\":\"identity\",\"colour\":\"red\"}")},
        {"refused record", sealLine(kKey, 1, "", json::canonical(attempt("a:b:c")))},
        {"unknown kind", sealLine(kKey, 1, "", "{\"kind\":\"other\"}")},
        {"writer row without its rule", sealLine(kKey, 1, "", "{\"kind\":\"writer\"}")},
        {"line over the buffer", std::string(kJournalLineBuffer, ' ') + "\n"},
    };
    // A new folder for each case keeps one bad log from affecting the next.
    for (const auto& c : cases) {
        ScratchDir dir;
        writeFile(dir / "actions.log", c.line);
        ::chmod((dir / "actions.log").c_str(), 0600);
        EXPECT_EQ(openCode(dir.path()), "journal_recovery_required") << c.name;
    }
    // The control: the same identity text, sealed as row 1 with no previous hash, opens. The
    // sealed cases above thus fail for their own defect and not for the way sealLine builds a row.
    ScratchDir dir;
    writeFile(dir / "actions.log", sealLine(kKey, 1, "", identity));
    EXPECT_EQ(openCode(dir.path()), "ok");
}

TEST(Journal, SecondOpenInTheSameProcessIsRefusedUntilClosed) {
    ScratchDir dir;
    auto first = openOK(dir.path());
    // Both opens are in one process, so the lock must also conflict there. POSIX record locks
    // belong to the process and would let the second open through.
    EXPECT_EQ(openCode(dir.path()), "journal_in_use");
    ASSERT_TRUE(first->Close());
    EXPECT_TRUE(first->Close());  // a second close is no error
    // The object outlives its Close, but appends to it are answered with the held code rather than
    // written.
    EXPECT_EQ(first->append(attempt("a:b:c")).code(), "journal_held");
    EXPECT_EQ(openCode(dir.path()), "ok");
}

TEST(Journal, UnsafePathsAreRefused) {
    {
        ScratchDir dir;
        // The lock path is a symbolic link, and the open must refuse it instead of following it to
        // a place outside the folder.
        ASSERT_EQ(::symlink("/tmp/elsewhere", (dir / "state.lock").c_str()), 0);
        EXPECT_EQ(openCode(dir.path()), "unsafe_journal_path");
    }
    {
        ScratchDir dir;
        ASSERT_EQ(::mkdir((dir / "state.lock").c_str(), 0700), 0);
        EXPECT_EQ(openCode(dir.path()), "unsafe_journal_path");
    }
    {
        ScratchDir dir;
        // The link leads to an ordinary empty file in the same folder, so it is the link itself
        // that is refused, not what it points to.
        writeFile(dir / "target", "");
        ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "actions.log").c_str()), 0);
        EXPECT_EQ(openCode(dir.path()), "unsafe_journal_path");
    }
    {
        ScratchDir dir;
        ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
        ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
        EXPECT_EQ(openCode(dir / "link"), "unsafe_journal_directory");
        // A link is refused as a parent folder as well as in the last place, so no new folder is
        // created through it.
        EXPECT_EQ(openCode(dir / "link/inner"), "unsafe_journal_directory");
        writeFile(dir / "file", "");
        EXPECT_EQ(openCode(dir / "file"), "unsafe_journal_directory");
        // The folder behind the link opens when named directly, which shows that the link was the
        // reason for the refusals.
        EXPECT_EQ(openCode(dir / "real"), "ok");
    }
    {
        ScratchDir dir;
        // The key is one byte short of 32. Its length must be checked before any folder is made,
        // as the missing ledger folder shows.
        EXPECT_EQ(openCode(dir / "ledger", Bytes(31, 1)), "invalid_journal_key");
        EXPECT_FALSE(stdfs::exists(dir / "ledger"));
    }
}

TEST(Journal, RowRulesRefuseBeforeWritingAndKeepTheJournalAppendable) {
    ScratchDir dir;
    auto j = openOK(dir.path());
    EXPECT_EQ(j->append(attempt("net-1:s:c")).code(), "invalid_journal");  // no device yet
    populate(*j);
    const std::string before = readFile(dir / "actions.log");
    JournalRecord noReceipt = terminal("net-1:console-1:cmd-1");
    noReceipt.Receipt.reset();
    JournalRecord badDevice = identityRow("bad device");
    JournalRecord taskEffect = attempt("net-1:console-1:cmd-9");
    // This journal has no taskEffect rule, so stageTaskEffect refuses a record that carries an
    // effect, as nothing could check it.
    taskEffect.TaskEffect = TaskEffectKey{"net-1", "task-1", "cmd-9", "console-1", Hash("net-1:console-1:cmd-9"), Hash("f")};
    struct Case {
        const char* name;
        JournalRecord record;
        const char* code;
    };
    // The journal stands at revision 2 here. Policy revision 2 is therefore refused as not higher,
    // while 3 would pass on its number and fails on its hash. cmd-1 is still open and cmd-2
    // already has a receipt, which the terminal cases use.
    const std::vector<Case> cases = {
        {"second identity", identityRow("device-2"), "journal_identity_changed"},
        {"identity with a bad device", badDevice, "journal_identity_changed"},
        {"same revision", policyRow(2, Hash("p")), "policy_rollback"},
        {"bad policy hash", policyRow(3, "ABC"), "policy_rollback"},
        {"attempt without id", attempt(""), "invalid_journal"},
        {"attempt with a bad digest", attempt("net-1:s:c", std::string(64, 'A')), "invalid_journal"},
        {"duplicate attempt", attempt("net-1:console-1:cmd-1"), "duplicate_journal_attempt"},
        {"attempt with a task effect", taskEffect, "invalid_task_effect_record"},
        {"terminal without attempt", terminal("net-1:console-1:cmd-7"), "invalid_journal_terminal"},
        {"terminal after a receipt", terminal("net-1:console-1:cmd-2"), "invalid_journal_terminal"},
        {"terminal without receipt", noReceipt, "invalid_journal_terminal"},
        {"terminal with another digest", terminal("net-1:console-1:cmd-1", Hash("other")), "invalid_journal_terminal"},
        {"unknown kind", row("audit"), "invalid_journal_record"},
        {"writer view without its rule", row("writer_view"), "invalid_journal_record"},
    };
    const JournalState state = j->state();
    for (const auto& c : cases) {
        // A refusal by a rule is an ordinary answer. It must not put the journal on hold the way a
        // failed write does, or one bad record would block later good ones.
        EXPECT_EQ(j->append(c.record).code(), c.code) << c.name;
        EXPECT_FALSE(j->held()) << c.name;
    }
    // The file must be the same byte for byte, which proves that the rules run before anything is
    // written.
    EXPECT_EQ(readFile(dir / "actions.log"), before);
    EXPECT_EQ(j->state().seq, state.seq);
    EXPECT_EQ(j->state().states.size(), state.states.size());
    ASSERT_TRUE(j->append(terminal("net-1:console-1:cmd-1")));
    j.reset();
    EXPECT_EQ(openCode(dir.path()), "ok");
}

TEST(Journal, PolicyStepPinsIdentityAndRevision) {
    ScratchDir dir;
    auto j = openOK(dir.path());
    ASSERT_TRUE(j->policy(policyOf(5), Hash("five")));
    const std::uint64_t seq = j->state().seq;
    // stage refuses a revision that is not higher, so policy() has to recognise an unchanged
    // policy before it appends a row. Both revision and hash must match, as the next refusal
    // shows.
    EXPECT_TRUE(j->policy(policyOf(5), Hash("five")));  // the same policy writes nothing
    EXPECT_EQ(j->state().seq, seq);
    EXPECT_EQ(j->policy(policyOf(5), Hash("other")).code(), "policy_rollback");
    EXPECT_EQ(j->policy(policyOf(4), Hash("four")).code(), "policy_rollback");
    // Revision 6 would be accepted by itself, so the refusals below come from the changed device
    // and the changed key.
    LocalPolicy moved = policyOf(6);
    moved.Device = "device-2";
    EXPECT_EQ(j->policy(moved, Hash("six")).code(), "journal_identity_changed");
    moved = policyOf(6);
    moved.DeviceKey = base64Encode(Bytes(32, 1));
    EXPECT_EQ(j->policy(moved, Hash("six")).code(), "journal_identity_changed");
    EXPECT_EQ(j->state().seq, seq);
    ASSERT_TRUE(j->policy(policyOf(7), Hash("seven")));
    // One row is added this time, not two, since the identity is already in the journal. Going
    // from 5 to 7 shows that revisions may skip.
    EXPECT_EQ(j->state().seq, seq + 1);
    EXPECT_EQ(j->state().revision, 7u);
}

// Starts each test with a journal for device-1 at policy revision 3 and a receipt, good_, that
// fits it. Tests change one part of the receipt or of its row, so a refusal can be traced to that
// part.
class Cancellation : public ::testing::Test {
protected:
    void SetUp() override {
        j_ = openOK(dir_.path());
        ASSERT_TRUE(j_->policy(policyOf(3), Hash("p3")));
        good_.Version = 1;
        good_.Kind = "receipt";
        good_.Network = "net-1";
        good_.Device = "device-1";
        good_.Subject = "console-1";
        good_.ID = "cmd-1";
        good_.RequestHash = Hash("request");
        good_.PolicyRevision = 3;
        good_.Outcome = Outcome{"failed", "cancelled_before_dispatch", std::nullopt};
    }
    // The row's id and digest are fixed and not taken from the receipt, so a receipt with another
    // id or request hash no longer agrees with its row. The default key is the one the journal
    // accepts; another can be passed to test a foreign signer.
    JournalRecord row(const Receipt& r, const Ed25519Key& key = deviceKey()) {
        JournalRecord out;
        out.Kind = "cancelled";
        out.ID = "net-1:console-1:cmd-1";
        out.Digest = Hash("request");
        out.Receipt = *SignWith(r, keySigner(key));
        return out;
    }
    ScratchDir dir_;
    std::unique_ptr<Journal> j_;
    Receipt good_;
};

TEST_F(Cancellation, ClosesAnActionWithoutAttemptAndReplays) {
    ASSERT_TRUE(j_->append(row(good_)));
    EXPECT_TRUE(j_->state().states.at("net-1:console-1:cmd-1").Receipt);
    // The action is closed in states alone. No attempt is recorded, and lastTerminal stays 0
    // because no terminal row was written.
    EXPECT_TRUE(j_->state().attempts.empty());
    EXPECT_EQ(j_->state().lastTerminal, 0u);
    // The id is now in states, so even an identical cancellation is a conflict.
    EXPECT_EQ(j_->append(row(good_)).code(), "cancellation_conflict");
    j_.reset();
    // Replay runs the same checks, signature included, using the device key restored from the
    // identity row.
    auto again = openOK(dir_.path());
    EXPECT_TRUE(again->state().states.at("net-1:console-1:cmd-1").Receipt);
}

TEST_F(Cancellation, RefusesRowsAndReceiptsThatDoNotFit) {
    // The change is made to a copy before row() signs it. The signature is therefore valid and the
    // refusal comes from the check on the content.
    auto with = [&](auto change) {
        Receipt r = good_;
        change(r);
        return row(r);
    };
    JournalRecord withWriter = row(good_);
    withWriter.Writer = WriterTransition{};
    JournalRecord noReceipt = row(good_);
    noReceipt.Receipt.reset();
    JournalRecord badDigest = row(good_);
    badDigest.Digest = "abc";
    struct Case {
        const char* name;
        JournalRecord record;
        const char* code;
    };
    // The three codes follow the order of the checks: the shape of the record, then the signature,
    // then the content of the receipt.
    const std::vector<Case> cases = {
        {"no receipt", noReceipt, "invalid_cancellation_record"},
        {"writer member", withWriter, "invalid_cancellation_record"},
        {"bad digest", badDigest, "invalid_cancellation_record"},
        {"foreign signer", row(good_, *Ed25519Key::fromSeed(Bytes(32, 0x44))), "bad_signature"},
        {"payload", with([](Receipt& r) { r.Outcome.Payload = toBytes("x"); }), "invalid_cancellation_receipt"},
        {"other code", with([](Receipt& r) { r.Outcome.Code = "refused"; }), "invalid_cancellation_receipt"},
        {"completed", with([](Receipt& r) { r.Outcome.State = "completed"; }), "invalid_cancellation_receipt"},
        {"other revision", with([](Receipt& r) { r.PolicyRevision = 2; }), "invalid_cancellation_receipt"},
        {"other device", with([](Receipt& r) { r.Device = "device-2"; }), "invalid_cancellation_receipt"},
        {"other id", with([](Receipt& r) { r.ID = "cmd-2"; }), "invalid_cancellation_receipt"},
        {"other request", with([](Receipt& r) { r.RequestHash = Hash("other"); }), "invalid_cancellation_receipt"},
        {"version 2", with([](Receipt& r) { r.Version = 2; }), "invalid_cancellation_receipt"},
    };
    // All cases share one journal and one action id. This works because a refused row leaves no
    // entry in states; otherwise the later cases, and the good row below, would meet
    // cancellation_conflict.
    for (const auto& c : cases) EXPECT_EQ(j_->append(c.record).code(), c.code) << c.name;
    // An empty payload written as "" counts as none.
    EXPECT_TRUE(j_->append(with([](Receipt& r) { r.Outcome.Payload = Bytes{}; })));
}

TEST(Journal, AFailedFlushHoldsTheJournalUntilReopened) {
    ScratchDir dir;
    int syncs = 0;
    int failAt = 0;
    JournalOptions options;
    // Counts the calls and fails the one whose number equals failAt, skipping the real fsync for
    // it. The count is raised before the comparison, so a failAt of 0 matches no call.
    options.io.sync = [&](int fd) { return ++syncs != failAt && fs::fsyncFd(fd); };
    auto j = openOK(dir.path(), options);
    populate(*j);
    const JournalState before = j->state();
    // Arms the failure for the very next flush. If populate made 6 calls, failAt becomes 7.
    failAt = syncs + 1;
    EXPECT_EQ(j->append(attempt("net-1:console-1:cmd-3")).code(), "journal_commit_failed");
    EXPECT_TRUE(j->held());
    // The staged change is applied after a successful flush, so neither the sequence, the chain
    // hash nor the states move here, although the line is already in the file.
    EXPECT_EQ(j->state().seq, before.seq);
    EXPECT_EQ(j->state().previous, before.previous);
    EXPECT_EQ(j->state().states.count("net-1:console-1:cmd-3"), 0u);
    EXPECT_EQ(j->append(attempt("net-1:console-1:cmd-4")).code(), "journal_held");
    EXPECT_EQ(j->append(terminal("net-1:console-1:cmd-1")).code(), "journal_held");
    EXPECT_EQ(j->policy(policyOf(9), Hash("nine")).code(), "journal_held");
    EXPECT_EQ(syncs, failAt);  // nothing further was written
    EXPECT_TRUE(j->unresolved("net-1"));  // reads still answer
    ASSERT_TRUE(j->Close());

    // The line reached the file before its flush failed, so the reopened journal has it.
    auto again = openOK(dir.path());
    // The file was one row ahead of the held journal's memory. Reopening takes that row in, and
    // the next append then continues from the right sequence and hash.
    EXPECT_EQ(again->state().seq, before.seq + 1);
    EXPECT_EQ(again->state().states.count("net-1:console-1:cmd-3"), 1u);
    EXPECT_TRUE(again->append(attempt("net-1:console-1:cmd-4")));
}

TEST(Journal, AShortWriteHoldsTheJournalAndLeavesATornLine) {
    ScratchDir dir;
    bool shortWrite = false;
    JournalOptions options;
    options.io.write = [&](int fd, ByteView line) -> long {
        return ::write(fd, line.data(), shortWrite ? line.size() / 2 : line.size());
    };
    auto j = openOK(dir.path(), options);
    populate(*j);
    shortWrite = true;
    EXPECT_EQ(j->append(attempt("net-1:console-1:cmd-3")).code(), "journal_commit_failed");
    // Writing works again from here, yet the journal must stay held: another row would be added
    // straight after the half line.
    shortWrite = false;
    EXPECT_EQ(j->append(attempt("net-1:console-1:cmd-3")).code(), "journal_held");
    j.reset();
    EXPECT_EQ(openCode(dir.path()), "journal_recovery_required");
}

TEST(Journal, FirstAppendOfANewLogMakesTheFoldersDurable) {
    ScratchDir dir;
    std::vector<std::string> synced;
    bool failDir = false;
    JournalOptions options;
    options.io.syncDir = [&](const std::string& d) {
        // The path is recorded before the result is given, so a failed sync appears in the list
        // too.
        synced.push_back(d);
        return !failDir;
    };
    {
        auto j = openOK(dir / "a/ledger", options);
        // This call appends two rows, yet each folder is listed once: only the first append to a
        // new log syncs the folders.
        ASSERT_TRUE(j->policy(policyOf(1), Hash("p")));
        // The new log's folder and the folders that gained a new entry, once.
        EXPECT_EQ(synced, (std::vector<std::string>{dir / "a/ledger", dir / "a", dir.path()}));
    }
    synced.clear();
    {
        auto j = openOK(dir / "a/ledger", options);
        ASSERT_TRUE(j->append(attempt("net-1:s:c")));
        // The log already existed when it was opened, so its folder entries need no further sync.
        EXPECT_TRUE(synced.empty());
    }
    // A failed folder sync has to count like a failed row flush, since the name of a new log might
    // not survive a crash without it.
    failDir = true;
    auto j = openOK(dir / "b", options);
    EXPECT_EQ(j->policy(policyOf(1), Hash("p")).code(), "journal_commit_failed");
    EXPECT_TRUE(j->held());
}

TEST(Journal, HoldsAtMostTheRowLimit) {
    ScratchDir dir;
    {
        auto j = openOK(dir.path(), fastIO());
        ASSERT_TRUE(j->policy(policyOf(1), Hash("p")));
        // Starts at the current sequence, 2 after the identity and policy rows, so the last pass
        // brings the log exactly to the limit. Those two rows add no action, which is why the
        // reopened state has two entries fewer than the limit.
        for (std::uint64_t i = j->state().seq; i < kMaxJournalRows; ++i)
            ASSERT_TRUE(j->append(attempt("net-1:s:c" + std::to_string(i)))) << i;
        EXPECT_EQ(j->state().seq, kMaxJournalRows);
        const auto size = stdfs::file_size(dir / "actions.log");
        EXPECT_EQ(j->append(attempt("net-1:s:last")).code(), "journal_held");
        // The append at the limit must be refused before it writes, as a row too many would make
        // the log unreadable on the next open.
        EXPECT_EQ(stdfs::file_size(dir / "actions.log"), size);
    }
    std::string previous;
    {
        auto j = openOK(dir.path());
        EXPECT_EQ(j->state().seq, kMaxJournalRows);
        EXPECT_EQ(j->state().states.size(), kMaxJournalRows - 2);
        EXPECT_EQ(j->append(attempt("net-1:s:last")).code(), "journal_held");
        // The hash lets the extra row below be sealed with the right number and chain link, so the
        // row limit is what is left to refuse it.
        previous = j->state().previous;
    }
    // A row beyond the limit, written by anyone else, is refused on replay.
    std::ofstream(dir / "actions.log", std::ios::binary | std::ios::app)
        << sealLine(kKey, kMaxJournalRows + 1, previous, json::canonical(attempt("net-1:s:last")));
    EXPECT_EQ(openCode(dir.path()), "journal_recovery_required");
}

TEST(Journal, PluggedRulesRunOnAppendAndReplayAndCommitOnlyAfterTheFlush) {
    ScratchDir dir;
    int calls = 0;
    bool failSync = false;
    JournalOptions options;
    // Stands in for a real view rule and counts its calls, so the test can tell that replay goes
    // through the same rule as append.
    options.rules.writerView = [&](const JournalState& s, const JournalRecord& r) -> Result<JournalChange> {
        ++calls;
        if (s.device.empty()) return reject("invalid_writer_view");
        return JournalChange([id = r.ID, digest = r.Digest, receipt = *r.Receipt](JournalState& st) {
            st.states[id] = ActionState{digest, receipt};
        });
    };
    options.io.sync = [&](int) { return !failSync; };
    const JournalRecord view = receiptRow("writer_view", "net-1:s:read-1", "v");
    {
        auto j = openOK(dir.path(), options);
        // The rule sees the state before the row. No identity has been written yet, so it refuses,
        // and its code reaches the caller unchanged.
        EXPECT_EQ(j->append(view).code(), "invalid_writer_view");
        ASSERT_TRUE(j->policy(policyOf(1), Hash("p")));
        ASSERT_TRUE(j->append(view));
        EXPECT_EQ(j->state().states.count("net-1:s:read-1"), 1u);
        failSync = true;
        JournalRecord second = view;
        second.ID = "net-1:s:read-2";
        EXPECT_EQ(j->append(second).code(), "journal_commit_failed");
        // The rule accepted this row and staged its change, but the flush failed, so the change
        // was dropped.
        EXPECT_EQ(j->state().states.count("net-1:s:read-2"), 0u);
    }
    failSync = false;
    calls = 0;
    auto j = openOK(dir.path(), options);
    // Two view rows are in the file: read-1 and read-2, whose line was written before its flush
    // failed. The first refused try was not written, so replay does not call the rule for it.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(j->state().states.count("net-1:s:read-2"), 1u);
    j.reset();
    EXPECT_EQ(openCode(dir.path()), "journal_recovery_required");  // the kind needs its rule
}

TEST(Journal, AttemptsOnAFencedNetworkNeedATaskEffect) {
    ScratchDir dir;
    JournalOptions options;
    // A writer rule that stores the transition as given.
    options.rules.writer = [](const JournalState&, const JournalRecord& r) -> Result<JournalChange> {
        return JournalChange([r](JournalState& st) {
            st.writers[r.Writer->Network] = *r.Writer;
            st.states[r.ID] = ActionState{r.Digest, r.Receipt};
        });
    };
    auto j = openOK(dir.path(), options);
    ASSERT_TRUE(j->policy(policyOf(1), Hash("p")));
    JournalRecord writer = receiptRow("writer", "net-1:s:w", "w");
    writer.Writer.emplace();
    writer.Writer->Network = "net-1";
    // An engaged Task marks the network as fenced, which is what stageTaskEffect looks for when no
    // taskEffect rule is installed.
    writer.Writer->Task.emplace();
    writer.Writer->Task->Task = "task-1";
    ASSERT_TRUE(j->append(writer));
    EXPECT_EQ(j->append(attempt("net-1:s:c")).code(), "task_effect_binding_required");
    // The fence is matched on "net-1:" with its colon. The id net-10:s:c has a 0 in that place, so
    // it belongs to another network and passes.
    EXPECT_TRUE(j->append(attempt("net-10:s:c")));
}

TEST(Journal, UnresolvedLooksOnlyAtItsNetwork) {
    JournalState s;
    // The state is built by hand, as unresolved needs no open journal. The open action on net-1
    // must not count for net, though one name begins with the other.
    s.states["net:s:a"] = ActionState{Hash("a"), someReceipt("a")};
    s.states["net-1:s:b"] = ActionState{Hash("b"), std::nullopt};
    EXPECT_FALSE(unresolved(s, "net"));
    EXPECT_TRUE(unresolved(s, "net-1"));
    // A network without any actions has nothing unresolved.
    EXPECT_FALSE(unresolved(s, "net-2"));
    s.states["net:s:c"] = ActionState{Hash("c"), std::nullopt};
    EXPECT_TRUE(unresolved(s, "net"));
}

TEST(Journal, FileOperations) {
    ScratchDir dir;
    // A missing path passes, because the file may still have to be created; one that exists must
    // be a regular file and not a link.
    EXPECT_TRUE(privateRegular(dir / "missing"));
    writeFile(dir / "file", "");
    EXPECT_TRUE(privateRegular(dir / "file"));
    EXPECT_EQ(privateRegular(dir.path()).code(), "unsafe_journal_path");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(privateRegular(dir / "link").code(), "unsafe_journal_path");
    // A named pipe is neither a folder nor a link, so this case shows that other special files are
    // refused too.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(privateRegular(dir / "fifo").code(), "unsafe_journal_path");

    auto lock = lockFile(dir / "x.lock");
    ASSERT_TRUE(lock.ok()) << lock.code();
    // The second try returns an error at once instead of waiting, even though the same process
    // holds the lock.
    EXPECT_EQ(lockFile(dir / "x.lock").code(), "file_locked");
    unlockFile(*lock);
    EXPECT_TRUE(lockFile(dir / "x.lock").ok());
    // lockFile does not create missing parent folders; it reports the system's not-found error.
    EXPECT_EQ(lockFile(dir / "no/such/x.lock").code(), "os_not_found");
}

TEST(Journal, ActionKeyJoinsNetworkSubjectAndId) {
    Command c;
    c.Network = "net-1";
    c.Subject = "console-1";
    c.ID = "cmd-1";
    // applyCancellation compares a key of this form with the row's id, and unresolved and the
    // fence check depend on the network coming first.
    EXPECT_EQ(actionKey(c), "net-1:console-1:cmd-1");
}

}  // namespace
}  // namespace velmora::security
