/*
 * Pins the rules of a writer lease, a value of subject, epoch and expiry that one subject at a
 * time holds on a network. The first tests call writerOK and nextWriter directly, at the limits of
 * the numbers. The LeaseWorld tests send requests through the engine under a clock and a policy
 * they can move, then compare the reply code, the lease and the count of journal rows. The
 * WriterRows tests hand finished rows to the journal, which judges them again without the engine.
 * An expiry is the current second plus the ttl.
 */
#include "security/writer_lease.h"

#include <gtest/gtest.h>

#include "security/lease_test_support.h"

namespace velmora::security {
namespace {

using leasetest::LeaseWorld;
using leasetest::text;

// 2^53 - 1, the end of the range in which a number read as a double still keeps integers exact.
// The tables take this value as accepted and one more as refused.
constexpr std::uint64_t kMaxEpoch = kMaxSafeInteger;

// A vacant lease has an empty subject and expiry 0 but may keep an epoch from earlier holders, so
// {"", 7, 0} passes. A held one needs an identifier as its subject, which "console 1" with its
// space is not, and an epoch and expiry of at least 1.
TEST(WriterOK, AcceptsVacantAndHeldLeasesOnly) {
    struct Case {
        Writer w;
        bool ok;
    };
    const Case cases[] = {
        {{"", 0, 0}, true},
        {{"", 7, 0}, true},
        {{"", kMaxEpoch, 0}, true},
        {{"", 7, 5}, false},
        {{"console-1", 1, 5}, true},
        {{"console-1", kMaxEpoch, static_cast<std::int64_t>(kMaxSafeInteger)}, true},
        {{"console-1", 0, 5}, false},
        {{"console-1", 1, 0}, false},
        {{"console-1", 1, -5}, false},
        {{"console-1", kMaxEpoch + 1, 5}, false},
        {{"", kMaxEpoch + 1, 0}, false},
        {{"console-1", 1, static_cast<std::int64_t>(kMaxSafeInteger) + 1}, false},
        {{"console 1", 1, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.w));
        EXPECT_EQ(writerOK(c.w), c.ok);
    }
}

// The far end of the epochs, which no journal reaches by its own rows.
TEST(NextWriter, AtTheLastEpoch) {
    // At the fixed time 5000 this lease has 30 seconds left and the next one ended 1000 seconds
    // ago, so the same acquire is a renewal of the first and a takeover of the second.
    const Writer last{"console-1", kMaxEpoch, 5030};
    const Writer lapsed{"console-1", kMaxEpoch, 4000};
    struct Case {
        const char* name;
        Writer lease;
        const char* action;
        std::uint64_t epoch;
        std::int64_t ttl;
        const char* code;
        Writer after;
    };
    // A renewal keeps the epoch, while a takeover and a release both lead to the next one. From
    // the last epoch that step has nowhere to go, so both are refused; from kMaxEpoch - 1 both
    // succeed and land on kMaxEpoch. A release names the epoch it holds, a takeover the one it
    // will create.
    const Case cases[] = {
        {"a renewal keeps the last epoch", last, "security.writer.acquire", kMaxEpoch, 60, "",
         {"console-1", kMaxEpoch, 5060}},
        {"a takeover past it", lapsed, "security.writer.acquire", kMaxEpoch, 60, "writer_epoch_exhausted", {}},
        {"a release past it", last, "security.writer.release", kMaxEpoch, 0, "writer_release_denied", {}},
        {"a release just below it", {"console-1", kMaxEpoch - 1, 5030}, "security.writer.release", kMaxEpoch - 1, 0,
         "", {"", kMaxEpoch, 0}},
        {"a takeover just below it", {"console-1", kMaxEpoch - 1, 4000}, "security.writer.acquire", kMaxEpoch, 5, "",
         {"console-1", kMaxEpoch, 5005}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Command cmd;
        cmd.Subject = "console-1";
        cmd.Action = c.action;
        cmd.Epoch = c.epoch;
        // The change repeats c.lease as its expected lease, so a failed comparison cannot be the
        // cause of a refusal. The code is empty on success.
        auto got = nextWriter(c.lease, cmd, WriterChange{1, c.lease, c.ttl, std::nullopt}, 5000);
        EXPECT_EQ(got.code(), c.code);
        if (got.ok()) {
            EXPECT_EQ(text(*got), text(c.after));
        }
    }
    // The expiry may not pass 2^53 - 1.
    Command cmd;
    cmd.Subject = "console-1";
    cmd.Action = "security.writer.acquire";
    cmd.Epoch = 1;
    const std::int64_t end = static_cast<std::int64_t>(kMaxSafeInteger);
    // A ttl of 5 is within bounds by itself. From end - 5 the lease ends exactly at end; from end
    // - 4 it would end at end + 1, which is refused under the ttl's code.
    EXPECT_EQ(nextWriter(Writer{}, cmd, WriterChange{1, {}, 5, std::nullopt}, end - 5).code(), "");
    EXPECT_EQ(nextWriter(Writer{}, cmd, WriterChange{1, {}, 5, std::nullopt}, end - 4).code(), "invalid_writer_ttl");
}

// One managed lease through its whole life; each step is judged against the lease the step
// before left.
TEST(WriterLease, TheLeaseTable) {
    // One world serves the whole table, so a step cannot be moved or dropped without changing what
    // the later ones find. A refused step repeats in its last field the lease it found.
    LeaseWorld w;
    w.open();
    struct Step {
        const char* name;
        int who;  // 1 or 2
        const char* op;  // "acquire" or "release"
        std::int64_t at;
        std::uint64_t epoch;
        std::int64_t ttl;
        const char* code;
        Writer after;
        // Lets a step send a stale lease as its expectation, as the one that names expiry 5006
        // while the current lease ends at 5062.
        std::optional<Writer> expected = std::nullopt;  // otherwise the current lease
    };
    // The expiry second is already outside the lease: the one to 5062 can be taken over at 5062,
    // and the one to 5092 can no longer be released at 5092. A renewal must end later than before,
    // so 5000 + 5 fails against 5005 and 5001 + 5 passes. A release adds one to the epoch and the
    // next acquire another, so a lease released at epoch 3 stands vacant at 4 and is next acquired
    // at 5.
    const Step steps[] = {
        {"first acquire at epoch 0", 1, "acquire", 5000, 0, 10, "writer_epoch_mismatch", {"", 0, 0}},
        {"ttl just below the lower bound", 1, "acquire", 5000, 1, 4, "invalid_writer_ttl", {"", 0, 0}},
        {"ttl just above the upper bound", 1, "acquire", 5000, 1, 61, "invalid_writer_ttl", {"", 0, 0}},
        {"a release of the zero lease", 1, "release", 5000, 0, 0, "writer_release_denied", {"", 0, 0}},
        {"first acquire, ttl at the lower bound", 1, "acquire", 5000, 1, 5, "", {"console-1", 1, 5005}},
        {"another subject while live", 2, "acquire", 5001, 2, 30, "writer_busy", {"console-1", 1, 5005}},
        {"another subject at the holder's epoch", 2, "acquire", 5004, 1, 30, "writer_busy", {"console-1", 1, 5005}},
        {"renewal ttl just below", 1, "acquire", 5001, 1, 4, "invalid_writer_ttl", {"console-1", 1, 5005}},
        {"renewal ttl just above", 1, "acquire", 5001, 1, 61, "invalid_writer_ttl", {"console-1", 1, 5005}},
        {"renewal to the current expiry", 1, "acquire", 5000, 1, 5, "writer_renewal_not_extended",
         {"console-1", 1, 5005}},
        {"renewal one second further", 1, "acquire", 5001, 1, 5, "", {"console-1", 1, 5006}},
        {"renewal at the next epoch", 1, "acquire", 5002, 2, 60, "writer_epoch_mismatch", {"console-1", 1, 5006}},
        {"renewal, ttl at the upper bound", 1, "acquire", 5002, 1, 60, "", {"console-1", 1, 5062}},
        {"expected differs only in expires", 1, "acquire", 5003, 1, 60, "writer_compare_failed",
         {"console-1", 1, 5062}, Writer{"console-1", 1, 5006}},
        {"release with a ttl", 1, "release", 5010, 1, 5, "writer_release_denied", {"console-1", 1, 5062}},
        {"release by another subject", 2, "release", 5010, 1, 0, "writer_release_denied", {"console-1", 1, 5062}},
        {"release at another epoch", 1, "release", 5010, 2, 0, "writer_release_denied", {"console-1", 1, 5062}},
        {"takeover at the expiry second, same epoch", 2, "acquire", 5062, 1, 30, "writer_epoch_mismatch",
         {"console-1", 1, 5062}},
        {"takeover at the expiry second", 2, "acquire", 5062, 2, 30, "", {"console-2", 2, 5092}},
        {"release right after the expiry", 2, "release", 5092, 2, 0, "writer_release_denied",
         {"console-2", 2, 5092}},
        {"the former holder takes the lapsed lease", 1, "acquire", 5092, 3, 10, "", {"console-1", 3, 5102}},
        {"release by the holder", 1, "release", 5095, 3, 0, "", {"", 4, 0}},
        {"acquire of the vacant lease at its epoch", 1, "acquire", 5096, 4, 10, "writer_epoch_mismatch", {"", 4, 0}},
        {"release of the vacant lease", 1, "release", 5096, 4, 0, "writer_release_denied", {"", 4, 0}},
        {"acquire after a release is epoch + 2", 2, "acquire", 5096, 5, 20, "", {"console-2", 5, 5116}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The table may step the clock back, as from 5004 to 5001, because it stays at or after
        // the last committed change. Going behind that change would stop the network and hide the
        // code a step is meant to show.
        w.now = s.at;
        const auto& who = s.who == 1 ? w.one : w.two;
        const bool acquire = std::string(s.op) == "acquire";
        const std::string payload = leasetest::changeJSON(1, s.expected.value_or(w.lease()), s.ttl);
        const std::size_t before = w.rows();
        // A fresh id for each step keeps the engine from answering out of the journal, as it does
        // for a request it has already decided.
        auto got = w.run(who, "net-1", "lease-" + std::to_string(++n),
                         acquire ? "security.writer.acquire" : "security.writer.release", s.epoch, payload);
        EXPECT_EQ(got.code(), s.code);
        EXPECT_EQ(text(w.lease()), text(s.after));
        EXPECT_EQ(w.rows(), before + (got.ok() ? 1 : 0));
        if (got.ok()) {
            // The signed receipt must agree with the journal: its payload is the new lease, and
            // its subject is the sender, also on a release, where the lease itself no longer names
            // a subject.
            Receipt r = w.body(*got);
            EXPECT_EQ(r.Outcome.State, "completed");
            EXPECT_EQ(r.Outcome.Code, "writer_committed");
            EXPECT_EQ(toText(*r.Outcome.Payload), text(s.after));
            EXPECT_EQ(r.Subject, who.id);
        }
    }

    // The lease fences the network's ordinary commands to its holder and epoch.
    w.now = 5100;
    // The lease is now {console-2, 5, 5116}. The command is set to end in that same second, the
    // latest allowed, so that holder and epoch decide the next three runs.
    w.tweak = [](Grant&, Command& c) { c.Expires = 5116; };
    EXPECT_TRUE(w.run(w.two, "net-1", "run-1", "agent.run", 5, "x").ok());
    EXPECT_EQ(w.run(w.one, "net-1", "run-2", "agent.run", 5, "x").code(), "writer_denied");
    EXPECT_EQ(w.run(w.two, "net-1", "run-3", "agent.run", 4, "x").code(), "writer_denied");
    // The command may not outlive the lease.
    w.tweak = [](Grant&, Command& c) { c.Expires = 5117; };
    EXPECT_EQ(w.run(w.two, "net-1", "run-4", "agent.run", 5, "x").code(), "writer_denied");
    w.tweak = nullptr;

    // The journal alone rebuilds it.
    const std::string state = leasetest::leaseState(w.e->journal().state());
    w.open();
    EXPECT_EQ(leasetest::leaseState(w.e->journal().state()), state);
    EXPECT_EQ(text(w.lease()), text(Writer{"console-2", 5, 5116}));
}

TEST(WriterLease, TheLeaseEndsNoLaterThanEitherGrant) {
    struct Case {
        const char* name;
        std::int64_t owner;
        std::int64_t local;
        const char* code;
    };
    // At 5000 with ttl 60 the lease would end at 5060.
    const Case cases[] = {
        {"both at the end", 5060, 5060, ""},
        {"owner grant one second short", 5059, 100000, "writer_lease_outside_grant"},
        {"local grant one second short", 100000, 5059, "writer_lease_outside_grant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, since the lease acquired in the first would otherwise turn
        // the next acquire into a renewal.
        LeaseWorld w;
        // The local grant is the policy's own entry, while the owner grant is the one tweak
        // changes for the command. The bound is inclusive for both: a grant to 5060 covers a lease
        // to 5060, and a grant to 5059 does not.
        w.live.Networks["net-1"].Grants["grant-1"].Expires = c.local;
        w.open();
        w.tweak = [&c](Grant& g, Command&) { g.Expires = c.owner; };
        EXPECT_EQ(w.acquire(w.one, "net-1", "lease-1", 1, 60).code(), c.code);
    }
}

TEST(WriterLease, PayloadsAndNetworksTheReservedActionsRefuse) {
    LeaseWorld w;
    w.open();
    const Writer zero;
    struct Case {
        const char* name;
        const char* network;
        const char* action;
        std::string payload;
        const char* code;
    };
    // The payloads for net-2 are well formed, so their refusal comes from the network having no
    // managed lease. Those for net-1 fail in version, in an extra key or in shape, and a bad
    // change and a bad read get different codes.
    const Case cases[] = {
        {"acquire on a static network", "net-2", "security.writer.acquire", leasetest::changeJSON(1, zero, 10),
         "managed_writer_disabled"},
        {"release on a static network", "net-2", "security.writer.release", leasetest::changeJSON(1, zero, 0),
         "managed_writer_disabled"},
        {"read on a static network", "net-2", "security.writer.read", R"({"version":1})", "managed_writer_disabled"},
        {"change version 3", "net-1", "security.writer.acquire", leasetest::changeJSON(3, zero, 10),
         "invalid_writer_change"},
        {"change with an unknown key", "net-1", "security.writer.acquire",
         R"({"version":1,"expected":{"subject":"","epoch":0,"expires":0},"ttl":10,"more":1})",
         "invalid_writer_change"},
        {"change that is an intent", "net-1", "security.writer.acquire", R"({"prompt":"go"})",
         "invalid_writer_change"},
        {"read version 2", "net-1", "security.writer.read", R"({"version":2})", "invalid_writer_query"},
        {"read with another key", "net-1", "security.writer.read", R"({"version":1,"at":1})", "invalid_writer_query"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(w.run(w.one, c.network, "cmd-" + std::to_string(++n), c.action, 1, c.payload).code(), c.code);
    }
    EXPECT_EQ(w.rows(), 2u);  // identity and policy only
}

TEST(WriterLease, AReadSignsTheLeaseAndIsAnsweredAgainFromTheJournal) {
    LeaseWorld w;
    w.open();
    const std::string query = R"({"version":1})";
    Request r = w.request(w.one, "net-1", "read-1", "security.writer.read", 0, query);
    auto first = w.e->Execute(r, asBytes(query));
    ASSERT_TRUE(first.ok()) << first.code();
    Receipt body = w.body(*first);
    EXPECT_EQ(body.Outcome.Code, "writer_observed");
    // Compared as exact text, so the order of the keys counts too. An untouched network shows the
    // zero lease.
    EXPECT_EQ(toText(*body.Outcome.Payload),
              R"({"version":1,"writer":{"subject":"","epoch":0,"expires":0},"observed_at":5000,)"
              R"("reconciliation_required":false,"execution_authorized":false})");
    EXPECT_EQ(w.rows(), 3u);

    w.now = 5001;
    // Moves the lease between the two sends. A fresh read would now show epoch 1 and expiry 5011,
    // but the repeated request must return the first answer, and the fourth row is the acquire's
    // own.
    ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 10).ok());
    auto again = w.e->Execute(r, asBytes(query));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(json::canonical(*again), json::canonical(*first));
    EXPECT_EQ(w.rows(), 4u);
}

TEST(WriterLease, TheSameAcquireTwiceGetsTheSameReceiptAndOneRow) {
    LeaseWorld w;
    w.open();
    const std::string payload = leasetest::changeJSON(1, Writer{}, 10);
    Request r = w.request(w.one, "net-1", "lease-1", "security.writer.acquire", 1, payload);
    auto first = w.e->Execute(r, asBytes(payload));
    ASSERT_TRUE(first.ok()) << first.code();
    // A change judged afresh at 5002 would fail, because it expects the vacant lease and the
    // current one ends at 5010. Success with the same receipt and no fourth row shows that the
    // stored answer was returned.
    w.now = 5002;
    auto second = w.e->Execute(r, asBytes(payload));
    ASSERT_TRUE(second.ok()) << second.code();
    EXPECT_EQ(json::canonical(*second), json::canonical(*first));
    EXPECT_EQ(w.rows(), 3u);
    EXPECT_EQ(text(w.lease()), text(Writer{"console-1", 1, 5010}));
}

TEST(WriterLease, AnOpenAttemptBlocksChangesButNotReads) {
    LeaseWorld w;
    w.open();
    ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 30).ok());
    // The handler reports an outcome it cannot confirm. The run still returns a receipt, hence ok,
    // but its attempt stays open in the journal.
    w.behaviour = [](const Command&, ByteView) { return Outcome{"unknown", "lost_contact", std::nullopt}; };
    ASSERT_TRUE(w.run(w.one, "net-1", "run-1", "agent.run", 1, "x").ok());
    w.now = 5001;
    // Both changes would pass without the open attempt: the renewal would move the expiry from
    // 5030 to 5031, and the release comes from the live holder at its epoch.
    EXPECT_EQ(w.acquire(w.one, "net-1", "lease-2", 1, 30).code(), "writer_reconciliation_required");
    EXPECT_EQ(w.release(w.one, "net-1", "lease-3", 1).code(), "writer_reconciliation_required");
    auto read = w.run(w.one, "net-1", "read-1", "security.writer.read", 0, R"({"version":1})");
    ASSERT_TRUE(read.ok()) << read.code();
    auto seen = json::strictRead<WriterObservation>(toText(*w.body(*read).Outcome.Payload));
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(seen->ReconciliationRequired);
    EXPECT_EQ(text(seen->Writer), text(Writer{"console-1", 1, 5030}));
    // Another network is not held up.
    EXPECT_TRUE(w.run(w.one, "net-task", "read-2", "security.writer.read", 0, R"({"version":1})").ok());

    // The view row replays with the open attempt it saw.
    const std::string state = leasetest::leaseState(w.e->journal().state());
    w.open();
    EXPECT_EQ(leasetest::leaseState(w.e->journal().state()), state);
}

TEST(WriterLease, AClockBehindTheLastChangeStopsTheNetwork) {
    LeaseWorld w;
    w.open();
    ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 30).ok());
    // One second before the change at 5000. Judged by such a clock a lease would last longer than
    // granted, so the run, the read and the renewal are refused alike. The renewal asks for 40
    // seconds, to 5039, so that a missing extension cannot be the reason.
    w.now = 4999;
    EXPECT_EQ(w.run(w.one, "net-1", "run-1", "agent.run", 1, "x").code(), "writer_clock_or_request_changed");
    EXPECT_EQ(w.run(w.one, "net-1", "read-1", "security.writer.read", 0, R"({"version":1})").code(),
              "writer_clock_or_request_changed");
    EXPECT_EQ(w.acquire(w.one, "net-1", "lease-2", 1, 40).code(), "writer_clock_or_request_changed");
    // Another network is unaffected.
    EXPECT_TRUE(w.run(w.one, "net-2", "run-2", "agent.run", 0, "x").ok());
}

TEST(WriterLease, EveryDecisionMustStillHoldAtTheSecondReading) {
    struct Case {
        const char* name;
        std::function<void(LeaseWorld&)> arrange;
        const char* code;
    };
    // A renewal at 5009 of the lease {console-1, 1, 5010}: the clock readings inside the change
    // are the 2nd (fence), 3rd (decision) and 4th (final) of the command.
    auto atFinal = [](std::int64_t to) {
        return [to](LeaseWorld& w) {
            // Counting starts when the case is arranged, after the first acquire has used its own
            // readings, so base + 4 is the fourth reading of the renewal.
            const int base = w.clockReads;
            w.onClock = [&w, base, to](int read) {
                if (read == base + 4) w.now = to;
            };
        };
    };
    // The renewal starts at 5009, the last live second, so a step to 5010 ends the old lease. The
    // step back to 5008 is still later than the last change at 5000, which shows that readings
    // within one command are compared with each other as well.
    const Case cases[] = {
        {"nothing moves", [](LeaseWorld&) {}, ""},
        {"the lease ends between the readings", atFinal(5010), "writer_clock_or_request_changed"},
        {"the clock runs back", atFinal(5008), "writer_clock_or_request_changed"},
        {"the command expires", atFinal(5039), "writer_clock_or_request_changed"},
        {"the policy changes",
         [](LeaseWorld& w) {
             const int base = w.policyReads;
             w.onPolicy = [&w, base](int read) {
                 if (read == base + 2) w.live.Revision = 4;
             };
         },
         "writer_policy_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeaseWorld w;
        w.open();
        ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 10).ok());
        w.now = 5009;
        c.arrange(w);
        EXPECT_EQ(w.acquire(w.one, "net-1", "lease-2", 1, 30).code(), c.code);
        w.onClock = nullptr;
        w.onPolicy = nullptr;
        // A code that is not empty means the renewal was refused and the lease still ends at 5010;
        // otherwise it ends at 5009 + 30 = 5039.
        EXPECT_EQ(text(w.lease()), text(c.code[0] ? Writer{"console-1", 1, 5010} : Writer{"console-1", 1, 5039}));
    }
}

TEST(WriterLease, APolicyThatDropsTheManagedLeaseOrItsOwnerKeyStopsTheNetwork) {
    struct Case {
        const char* name;
        std::function<void(NetworkPolicy&)> change;
    };
    const Case cases[] = {
        {"managed writer off", [](NetworkPolicy& n) { n.ManagedWriter = false; }},
        {"another owner key", [](NetworkPolicy& n) { n.OwnerKey = base64Encode(Bytes(32, 7)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeaseWorld w;
        w.open();
        ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 30).ok());
        w.live.Revision = 4;
        // The policy changes while the lease is live in the journal, and the same engine must
        // notice at its next command without being opened again. Even the holder's ordinary
        // command at the right epoch is then refused.
        c.change(w.live.Networks["net-1"]);
        EXPECT_EQ(w.run(w.one, "net-1", "run-1", "agent.run", 1, "x").code(), "managed_writer_policy_changed");
    }
}

// ---- the journal's rules for the rows ----

using WriterRows = leasetest::JournalRows;

TEST_F(WriterRows, AWriterRowMustContinueTheLeaseItFollows) {
    const Writer held{"console-1", 1, 5030};
    ASSERT_TRUE(j->append(writerRow("console-1", "lease-1", Writer{}, held, 5000)).ok());

    using Edit = std::function<void(JournalRecord&)>;
    struct Case {
        const char* name;
        JournalRecord row;
        const char* code;
    };
    auto edited = [](JournalRecord r, const Edit& e) {
        e(r);
        return r;
    };
    // A valid row that the edited cases spoil in a single place, so that the expected code points
    // to that place.
    const JournalRecord renewal = writerRow("console-1", "lease-2", held, {"console-1", 1, 5040}, 5010);
    // The journal derives the kind of change from the leases before and after: the same subject on
    // a live lease means renewal, another subject takeover, an empty one release. The length is
    // the new expiry minus the row's time, so 5034 - 5030 = 4 is too short and 5090 - 5030 = 60 is
    // the longest. Edits passed to writerRow must fail as invalid_writer_receipt and not as
    // bad_signature, so there the signature has to hold over the edited body.
    const Case cases[] = {
        {"renewal", renewal, ""},
        {"renewal that keeps the expiry", writerRow("console-1", "lease-2", held, held, 5010),
         "invalid_writer_renewal"},
        {"renewal that moves the epoch", writerRow("console-1", "lease-2", held, {"console-1", 2, 5040}, 5010),
         "invalid_writer_renewal"},
        {"takeover of a live lease", writerRow("console-2", "lease-2", held, {"console-2", 2, 5040}, 5010),
         "invalid_writer_takeover"},
        {"takeover skipping an epoch", writerRow("console-2", "lease-2", held, {"console-2", 3, 5060}, 5030),
         "invalid_writer_takeover"},
        {"takeover at the expiry", writerRow("console-2", "lease-2", held, {"console-2", 2, 5060}, 5030), ""},
        {"lease of 4 s", writerRow("console-2", "lease-2", held, {"console-2", 2, 5034}, 5030),
         "invalid_writer_lease"},
        {"lease of 5 s", writerRow("console-2", "lease-2", held, {"console-2", 2, 5035}, 5030), ""},
        {"lease of 60 s", writerRow("console-2", "lease-2", held, {"console-2", 2, 5090}, 5030), ""},
        {"lease of 61 s", writerRow("console-2", "lease-2", held, {"console-2", 2, 5091}, 5030),
         "invalid_writer_lease"},
        {"lease for another subject than the receipt's",
         writerRow("console-1", "lease-2", held, {"console-2", 2, 5060}, 5030), "invalid_writer_lease"},
        {"release by the holder", writerRow("console-1", "lease-2", held, {"", 2, 0}, 5020), ""},
        {"release by another subject", writerRow("console-2", "lease-2", held, {"", 2, 0}, 5020),
         "invalid_writer_release"},
        {"release of a lapsed lease", writerRow("console-1", "lease-2", held, {"", 2, 0}, 5030),
         "invalid_writer_release"},
        {"release without the epoch step", writerRow("console-1", "lease-2", held, {"", 1, 0}, 5020),
         "invalid_writer_release"},
        {"before is not the current lease",
         writerRow("console-1", "lease-2", {"console-1", 1, 5031}, {"console-1", 1, 5040}, 5010),
         "writer_state_conflict"},
        {"earlier than the last change",
         writerRow("console-1", "lease-2", held, {"console-1", 1, 5035}, 4999), "writer_state_conflict"},
        {"another owner key", edited(renewal, [](JournalRecord& r) { r.Writer->OwnerKey = base64Encode(Bytes(32, 7)); }),
         "writer_state_conflict"},
        {"owner key of 31 bytes",
         edited(renewal, [](JournalRecord& r) { r.Writer->OwnerKey = base64Encode(Bytes(31, 7)); }),
         "invalid_encoding"},
        {"no receipt", edited(renewal, [](JournalRecord& r) { r.Receipt.reset(); }), "invalid_writer_record"},
        {"digest not a hash", edited(renewal, [](JournalRecord& r) { r.Digest = "ABC"; }), "invalid_writer_record"},
        {"at 0", edited(renewal, [](JournalRecord& r) { r.Writer->At = 0; }), "invalid_writer_record"},
        {"after epoch 2^53", edited(renewal, [](JournalRecord& r) { r.Writer->After.Epoch = kMaxEpoch + 1; }),
         "invalid_writer_record"},
        {"network not an identifier", edited(renewal, [](JournalRecord& r) { r.Writer->Network = "net 1"; }),
         "invalid_writer_record"},
        {"id that already has a state", writerRow("console-1", "lease-1", held, {"console-1", 1, 5040}, 5010),
         "action_id_conflict"},
        {"receipt signed by another key",
         edited(renewal,
                [this](JournalRecord& r) {
                    // Opens the receipt with the device key and signs the same body with the owner
                    // key, so the content is right and the signer is what is wrong.
                    r.Receipt = *SignWith(*json::strictRead<Receipt>(*openSignedBytes(*r.Receipt, f.p.DeviceKey)),
                                          keySigner(f.ownerKey));
                }),
         "bad_signature"},
        {"receipt of a read",
         writerRow("console-1", "lease-2", held, {"console-1", 1, 5040}, 5010,
                   [](Receipt& b) { b.Outcome.Code = "writer_observed"; }),
         "invalid_writer_receipt"},
        {"receipt of another revision",
         writerRow("console-1", "lease-2", held, {"console-1", 1, 5040}, 5010, [](Receipt& b) { b.PolicyRevision = 4; }),
         "invalid_writer_receipt"},
        {"receipt for another request",
         writerRow("console-1", "lease-2", held, {"console-1", 1, 5040}, 5010,
                   [](Receipt& b) { b.RequestHash = Hash(std::string("other")); }),
         "invalid_writer_receipt"},
        {"receipt showing another lease",
         writerRow("console-1", "lease-2", held, {"console-1", 1, 5040}, 5010,
                   [](Receipt& b) { b.Outcome.Payload = toBytes(json::canonical(Writer{"console-1", 1, 5041})); }),
         "invalid_writer_receipt"},
        {"a fence on a release",
         writerRow("console-1", "lease-2", held, {"", 2, 0}, 5020, {}, leasetest::fence()), "invalid_task_binding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // stage judges a row without taking it in. Rows accepted earlier in the table therefore
        // leave the lease at held, and the id lease-2 can be used again.
        EXPECT_EQ(j->stage(c.row).code(), c.code);
    }
}

TEST_F(WriterRows, AViewRowMustShowTheJournalAsItStands) {
    const Writer held{"console-1", 1, 5030};
    ASSERT_TRUE(j->append(writerRow("console-1", "lease-1", Writer{}, held, 5000)).ok());
    // The observation that fits the journal: the current lease, seen one second after the change
    // at 5000, with no open attempt and no right to execute.
    const WriterObservation good{1, held, 5001, false, false};
    auto with = [&good](const std::function<void(WriterObservation&)>& e) {
        WriterObservation o = good;
        e(o);
        return o;
    };
    JournalRecord withTransition = viewRow("read-1", good);
    // A view records no change, so even a transition from held to held, which alters nothing, may
    // not sit in its row.
    withTransition.Writer = WriterTransition{"net-1", f.ownerPublic(), held, held, 5001, std::nullopt};
    struct Case {
        const char* name;
        JournalRecord row;
        const char* code;
    };
    // An observation may share the second of the last change, 5000, but not come before it. The
    // last case reuses lease-1, an id that has had its state since the first append.
    const Case cases[] = {
        {"good", viewRow("read-1", good), ""},
        {"observed at the last change", viewRow("read-1", with([](auto& o) { o.ObservedAt = 5000; })), ""},
        {"observed before the last change", viewRow("read-1", with([](auto& o) { o.ObservedAt = 4999; })),
         "invalid_writer_view"},
        {"another lease", viewRow("read-1", with([](auto& o) { o.Writer.Expires = 5031; })), "invalid_writer_view"},
        {"reconciliation claimed", viewRow("read-1", with([](auto& o) { o.ReconciliationRequired = true; })),
         "invalid_writer_view"},
        {"execution authorized", viewRow("read-1", with([](auto& o) { o.ExecutionAuthorized = true; })),
         "invalid_writer_view"},
        {"version 2", viewRow("read-1", with([](auto& o) { o.Version = 2; })), "invalid_writer_view"},
        {"committed code", viewRow("read-1", good, [](Receipt& b) { b.Outcome.Code = "writer_committed"; }),
         "invalid_writer_view"},
        {"a transition in the row", withTransition, "invalid_writer_view"},
        {"id that already has a state", viewRow("lease-1", good), "action_id_conflict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(j->stage(c.row).code(), c.code);
    }
}

TEST_F(WriterRows, ABadRowOnDiskStopsTheOpening) {
    // Written by a journal whose writer rule lets anything through.
    ASSERT_TRUE(j->Close().ok());
    j.reset();
    JournalOptions lax;
    // Accepts a writer row unseen and returns a change that does nothing, so the lease in this
    // journal's state stays as it was even after the append.
    lax.rules.writer = [](const JournalState&, const JournalRecord&) -> velmora::Result<JournalChange> {
        return JournalChange([](JournalState&) {});
    };
    auto opened = openJournal(dir / "ledger", testsupport::kJournalKey, std::move(lax));
    ASSERT_TRUE(opened.ok()) << opened.code();
    JournalRecord tooLong = writerRow("console-1", "lease-1", Writer{}, {"console-1", 1, 5061}, 5000);
    EXPECT_EQ((*opened)->stage(tooLong).code(), "");
    // The real rule, asked about the same state, refuses the row for its 5061 - 5000 = 61 seconds,
    // so it is the lax rule that let it through.
    EXPECT_EQ(applyWriter((*opened)->state(), tooLong).code(), "invalid_writer_lease");
    ASSERT_TRUE((*opened)->append(tooLong).ok());
    ASSERT_TRUE((*opened)->Close().ok());

    JournalOptions strict;
    // With the usual rules the replay judges stored rows anew. A row that breaks them stops the
    // opening; it is neither skipped nor taken into the state.
    strict.rules = leaseJournalRules();
    EXPECT_EQ(openJournal(dir / "ledger", testsupport::kJournalKey, std::move(strict)).code(),
              "journal_recovery_required");
}

}  // namespace
}  // namespace velmora::security
