// PowerOn through the plain TCP dialer to real private addresses, inside a network namespace
// that the test makes; skipped where none can be made.
#include <gtest/gtest.h>

#include <iostream>

#include "security/wake/amt.h"
#include "security/wake/testsupport/fake_amt.h"
#include "security/wake/testsupport/netns.h"

namespace velmora::wake {
namespace {

namespace wt = testing;

TEST(NetnsPowerOn, DefaultDialerReachesPrivateAddresses) {
    wt::TempDir dir;
    const auto cert = wt::makeCertificate(dir.path(), "target");
    const auto outcome = wt::runInNetns([&cert] {
        bool ok = true;
        for (const auto& [address, endpoint] :
             {std::pair<std::string, std::string>{wt::kNetnsV4, "https://10.77.0.1:16993/wsman"},
              {wt::kNetnsV6, "https://[fd77::1]:16993/wsman"}}) {
            wt::FakeAmt::Options o;
            o.address = address;
            o.port = 16993;
            wt::FakeAmt fake(cert, o);
            fake.script({fake.challenge(), fake.confirm()});
            const AMTConfig c{endpoint, cert.pin, o.username, o.password};
            if (!c.PowerOn(Context::withTimeout(std::chrono::seconds(10))).ok() || fake.received().size() != 2) {
                std::cerr << "power-on failed for " << endpoint << "\n";
                ok = false;
            }
        }
        // Nothing listens: refused at once.
        const AMTConfig none{"https://10.77.0.1:16993/wsman", cert.pin, "admin", "P@ssw0rd!"};
        return ok && none.PowerOn(Context::withTimeout(std::chrono::seconds(10))).error() == ErrAMT;
    });
    if (outcome == wt::NetnsOutcome::unavailable) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(outcome, wt::NetnsOutcome::passed);
}

}  // namespace
}  // namespace velmora::wake
