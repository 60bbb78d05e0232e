// The joining modes and the account owner's road through the built program.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/json/value.h"
#include "cmd/halvesk/program_harness.h"
#include "security/halvesk/setup/setup_fixture.h"

namespace velmora::halvesk {
namespace {

using json::Json;
using testing::Exit;
using testing::runProgram;

// Looked up once, then shared by every test in the process.
const std::string& halvesk() {
    static const std::string path = testing::programPath("halvesk");
    return path;
}

// The owner requests carry this hash as their value, not the address itself.
const std::string kName = Hash(std::string("owner@example.test"));

// Runs the built program on the folders, keys and setup line of the setup fixture. Each join or
// serve call starts a new process, so anything a later call sees must have been stored in the
// profile.
class FirstSetupBinary : public testing::SetupTest {
protected:
    Exit join(const std::string& directory, const std::string& input) {
        return runProgram(halvesk(), {"--initialize-joining-stdio", "--directory", directory}, input);
    }
    std::string joiningLine(const JoiningSetup& s) const { return json::canonical(s) + "\n"; }
    // The fixture's keys go first as the credentials line, so this works only on a profile that
    // was joined with those same keys.
    Exit serve(const std::string& requests) {
        return runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir_},
                          json::canonical(keys_.credentials()) + "\n" + requests);
    }
    // Collects the complete lines. After the loop start is just past the last line feed, so it
    // equals the size only if nothing follows: for "{}\n{" it is 3 against 4 and the check fails.
    static std::vector<Json> lines(const std::string& out) {
        std::vector<Json> r;
        std::size_t start = 0;
        for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
            r.push_back(Json::parse(out.substr(start, lf - start)));
        EXPECT_EQ(start, out.size()) << "unterminated output";
        return r;
    }
};

// Joining again with the identical line is a confirmation: it succeeds and prints the same bytes
// as the first run. The describe mode then has to return the same reference from the stored
// profile.
TEST_F(FirstSetupBinary, JoiningCreatesTheProfileAndARerunPrintsTheSameReference) {
    Exit first = join(dir_, joiningLine(line()));
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    Json out = Json::parse(first.out);
    // The defaults passed to value() differ from the expected results, so an absent key fails the
    // check instead of passing by accident.
    EXPECT_EQ(out.value("network", ""), testing::kInstallation);
    EXPECT_EQ(out.value("initialized", false), true);
    EXPECT_EQ(out.value("execution_authorized", true), false);
    EXPECT_EQ(out["reference"].value("device", ""), "device-1");
    EXPECT_EQ(out["reference"].value("kind", ""), "os-vault-v1");
    // Compares raw text, because parsing would hide the key order; the 26 characters reach just
    // into the first value.
    EXPECT_EQ(first.out.substr(0, 26), "{\"execution_authorized\":fa");

    Exit again = join(dir_, joiningLine(line()));
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, first.out);

    Exit described = runProgram(halvesk(), {"--describe-protected", "--directory", dir_}, "");
    EXPECT_EQ(described.code, 0);
    EXPECT_EQ(Json::parse(described.out), out["reference"]);
}

// A line that reads well but cannot be carried out gives owner_setup_unavailable; a line that is
// rejected as input gives owner_setup_invalid.
TEST_F(FirstSetupBinary, JoiningFailuresPrintTheirCode) {
    // A finished profile of another installation.
    const std::string foreign = root_ + "/foreign";
    JoiningSetup other = line();
    // New keys make this a finished profile that does not match line(), so joining over it cannot
    // count as a rerun.
    other.Credentials = testing::Keys().credentials();
    ASSERT_EQ(join(foreign, joiningLine(other)).code, 0);
    // Mode 0755 lets other users list and enter the folder, which makes it the non-private parent
    // of the first case.
    ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0755), 0);

    JoiningSetup badAudience = line();
    // This still parses as a setup, so the refusal comes from the setup rules and not from reading
    // the line.
    badAudience.Audience = "https://a.test/base";
    struct Case {
        const char* name;
        std::string directory;
        std::string input;
        const char* err;
    };
    const Case cases[] = {
        {"non-private parent", root_ + "/shared/p", joiningLine(line()), "owner_setup_unavailable\n"},
        {"foreign profile", foreign, joiningLine(line()), "owner_setup_unavailable\n"},
        {"rule broken", dir_, joiningLine(badAudience), "owner_setup_unavailable\n"},
        {"unknown key", dir_, "{\"version\":1,\"extra\":1}\n", "owner_setup_invalid\n"},
        {"no line feed", dir_, json::canonical(line()), "owner_setup_invalid\n"},
        {"not json", dir_, "setup\n", "owner_setup_invalid\n"},
    };
    for (const auto& c : cases) {
        Exit r = join(c.directory, c.input);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    struct stat st {};
    // lstat also sees a dangling link, so a nonzero result means that nothing at all was left at
    // the path.
    EXPECT_NE(::lstat((root_ + "/shared/p").c_str(), &st), 0);
    EXPECT_NE(::lstat(dir_.c_str(), &st), 0);
}

TEST_F(FirstSetupBinary, AccountJoiningReportsItsEnrollment) {
    // The program checks the grant's window against the clock.
    const std::int64_t now = unixNow();
    AccountJoiningSetup account{line(), enrollment("network-42", "device-peer", now)};
    // Uses the same instant as the enrollment, so both agree with each other and with the clock
    // the program reads.
    account.Setup.Created = now;
    Exit r = runProgram(halvesk(), {"--initialize-account-joining-stdio", "--directory", dir_},
                        json::canonical(account) + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
    Json out = Json::parse(r.out);
    EXPECT_EQ(out.value("network", ""), "network-42");
    EXPECT_EQ(out.value("peer", ""), "device-peer");
    EXPECT_EQ(out.value("owner_key", ""), account.Enrollment.OwnerKey);
    EXPECT_EQ(out.value("enrollment_hash", ""), account.Enrollment.Digest());
    EXPECT_EQ(out["reference"].value("device", ""), "device-1");

    // A plain joining line does not have the account form. This mode fails on it without a code,
    // unlike the plain joining mode.
    Exit bad = runProgram(halvesk(), {"--initialize-account-joining-stdio", "--directory", root_ + "/q"},
                          json::canonical(line()) + "\n");
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "");
}

// Walks the owner binding from unbound through prepared to completed, with a restart after
// prepare. The request id from the first process must still be accepted by the second, which shows
// that the prepared state is kept in the profile.
TEST_F(FirstSetupBinary, TheAccountOwnerRoadThroughTheProgram) {
    ASSERT_EQ(join(dir_, joiningLine(line())).code, 0);
    Exit first = serve("{\"op\":\"account.owner.status\"}\n{\"op\":\"account.owner.prepare\",\"value\":\"" + kName +
                       "\"}\n");
    ASSERT_EQ(first.code, 0) << first.err;
    auto replies = lines(first.out);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].value("phase", ""), "unbound");
    EXPECT_EQ(replies[0].value("eligible", false), true);
    EXPECT_EQ(replies[1].value("phase", ""), "prepared");
    const std::string id = replies[1].value("request_id", "");

    // Commit and activate have to name the same request, owner and network, so they share one
    // fragment.
    const std::string owner = "\"key\":\"" + id + "\",\"value\":\"" + kName + "\",\"network\":\"network-77\"";
    Exit second = serve("{\"op\":\"account.owner.commit\"," + owner + "}\n{\"op\":\"account.owner.activate\"," +
                        owner + "}\n{\"op\":\"account.owner.status\"}\n");
    ASSERT_EQ(second.code, 0) << second.err;
    replies = lines(second.out);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].value("phase", ""), "completed") << replies[0].dump();
    EXPECT_EQ(replies[1].value("memory_ready", false), true) << replies[1].dump();
    EXPECT_EQ(replies[2].value("network", ""), "network-77");

    // Reads the policy straight from disk to confirm that the binding was stored there as revision
    // 2 with the new network, not just reported in a reply.
    security::LocalPolicy p;
    ASSERT_TRUE(json::Strict(testing::readAllText(path("policy.json")), p).ok());
    EXPECT_EQ(p.Revision, 2u);
    EXPECT_EQ(p.Networks.count("network-77"), 1u);

    // A leftover twin of the record keeps the whole profile from opening until it is removed.
    testing::writeText(path("account-owner.enc.new"), "{}");
    Exit blocked = serve("{\"op\":\"account.owner.status\"}\n");
    EXPECT_EQ(blocked.code, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(blocked.err, "owner_profile_unavailable\n");
    ASSERT_EQ(::unlink(path("account-owner.enc.new").c_str()), 0);
    // The completed state is still there, so the refused opening did not disturb the record.
    Exit reopened = serve("{\"op\":\"account.owner.status\"}\n");
    EXPECT_EQ(Json::parse(reopened.out).value("phase", ""), "completed");
}

}  // namespace
}  // namespace velmora::halvesk
