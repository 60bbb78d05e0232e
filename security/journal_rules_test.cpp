#include <gtest/gtest.h>

#include "security/journal_rules.h"
#include "security/lease_test_support.h"
#include "security/ledger_bootstrap.h"

namespace velmora::security {
namespace {

// A ledger whose engine took a writer lease replays in the binding audit, which must know the
// lease's row kinds to read it.
TEST(JournalRules, TheAuditReadsALedgerWithLeaseRows) {
    leasetest::LeaseWorld w;
    w.open();
    ASSERT_TRUE(w.acquire(w.one, "net-1", "lease-1", 1, 30).ok());
    ASSERT_TRUE(w.e->Close());
    w.e.reset();

    bool ran = false;
    Status audited = WithAuditedLedger(w.ledger(), testsupport::kJournalKey, w.live, [&] {
        ran = true;
        return Status{};
    });
    EXPECT_TRUE(audited.ok()) << audited.code();
    EXPECT_TRUE(ran);

    // Without the lease's rules the same journal does not open.
    auto bare = openJournal(w.ledger(), testsupport::kJournalKey);
    EXPECT_EQ(bare.code(), "journal_recovery_required");
}

TEST(JournalRules, CoverEveryRowKindTheEngineWrites) {
    JournalRules r = standardJournalRules();
    EXPECT_TRUE(r.writer && r.writerView && r.taskPreparationView && r.taskResourceView && r.taskEffect);
}

}  // namespace
}  // namespace velmora::security
