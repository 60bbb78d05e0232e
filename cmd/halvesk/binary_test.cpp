// Black-box tests of the built program, driven as the app drives it: the credentials line first,
// then one request per line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/crypto/base64.h"
#include "base/crypto/random.h"
#include "base/json/value.h"
#include "cmd/halvesk/program.h"
#include "cmd/halvesk/program_harness.h"
#include "cmd/halvesk/test_profile.h"
#include "security/halvesk/session/profile.h"

namespace velmora::halvesk {
namespace {

using testing::Exit;
using testing::runProgram;

// Resolved on the first call and kept for the whole test process, so later calls return the same
// string.
const std::string& halvesk() {
    static const std::string path = testing::programPath("halvesk");
    return path;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test its own folder under /tmp. SetUp only names dir; nothing exists there until
// makeProfile runs, and some tests rely on that. The keys in profile feed both the credentials
// line sent to the program and the in-process broker used for comparison.
class Halvesk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and root takes the
        // finished name afterwards.
        std::string tmpl = "/tmp/velmora-halvesk-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        dir = root + "/profile";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Returns void because ASSERT_TRUE can only leave a void function; the result therefore goes
    // into the profile member, and credentialsLine() depends on this having run.
    void makeProfile(bool protectedKeys) {
        auto p = testing::createTestProfile(dir, protectedKeys, nowSeconds());
        ASSERT_TRUE(p) << p.code();
        profile = std::move(*p);
    }
    // The testing helper returns the line without its line feed, and the program refuses a
    // credentials line that lacks one.
    std::string credentialsLine() const { return testing::credentialsLine(profile.Keys) + "\n"; }

    Exit serveProtected(const std::string& requests) {
        return runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir}, credentialsLine() + requests);
    }
    // No credentials line is sent in this mode. The single dash and the "=" form also exercise the
    // other spelling of the option that serveProtected passes as two arguments.
    Exit servePlain(const std::string& requests) { return runProgram(halvesk(), {"-directory=" + dir}, requests); }

    // The broker's own reply to line on this profile, opened in-process as the program opens it.
    std::string brokerReply(const std::string& line) {
        const Environment env = halveskEnvironment();
        const Credentials keys = profile.Keys;
        // The resolver ignores the reference it is given and returns the profile's own keys. A
        // failed open or call comes back as text in angle brackets, so a comparison with real
        // output fails and shows the code.
        auto opened = openProtected(
            dir, [&](const CredentialReference&) -> Result<Credentials> { return keys; },
            [&](const std::string& d, const Credentials& c) {
                return broker::Server::OpenWithCredentials(d, c, env.providers());
            });
        if (!opened) return "<open: " + opened.code() + ">";
        auto r = (*opened)->Call(Context(), line);
        return r ? *r : "<" + r.code() + ">";
    }

    std::string root, dir;
    testing::TestProfile profile;
};

// Splits output at line feeds and expects a JSON object on each line. A tail without a line feed
// is a failure and is not returned. Parsing runs with exceptions off, so a malformed line becomes
// a discarded value, which fails the object check instead of ending the test.
std::vector<json::Json> jsonLines(const std::string& out) {
    std::vector<json::Json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto lf = out.find('\n', start);
        if (lf == std::string::npos) {
            ADD_FAILURE() << "unterminated output: " << out.substr(start, 80);
            break;
        }
        lines.push_back(json::Json::parse(out.substr(start, lf - start), nullptr, false));
        EXPECT_TRUE(lines.back().is_object()) << out.substr(start, lf - start);
        start = lf + 1;
    }
    return lines;
}

json::Json refusal(const std::string& code) { return json::Json{{"allowed", false}, {"code", code}}; }

// Every request line gets exactly one reply, the empty line included, so six lines in give six
// lines out. Refusals do not end the loop or change the exit code: the malformed lines in the
// middle are followed by further answers and the program still ends with 0.
TEST_F(Halvesk, ServesRequestLinesUntilEndOfInput) {
    makeProfile(true);
    const Exit r = serveProtected(
        "{\"op\":\"status\"}\n"
        "{\"op\":\"desktop.prepare\"}\n"
        "{\"op\":\"memory.status\",\"network\":\"" + profile.Network + "\"}\n"
        "not json\n"
        "\n"
        "{\"op\":\"status\",\"bogus\":1}\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = jsonLines(r.out);
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[1], refusal("halvesk_operation"));
    EXPECT_EQ(lines[2], refusal("memory_not_initialized"));
    EXPECT_EQ(lines[3], refusal("invalid_json"));
    EXPECT_EQ(lines[4], refusal("invalid_json"));
    EXPECT_EQ(lines[5], refusal("invalid_schema"));
    // The status line is the broker's status answer, carried unchanged.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), brokerReply("{\"op\":\"status\"}"));
}

// Each name is refused with the same code and the loop carries on to the next, so the reply count
// equals the name count. A name that is added to the served operations has to leave this list.
TEST_F(Halvesk, OperationsOutsideTheTableAreRefused) {
    makeProfile(true);
    std::string input;
    const char* names[] = {"dispatch.owner", "finish", "result", "desktop.prepare", "desktop.open",
                           "desktop.result", "wake.signal", "vault.read", "session.proof"};
    for (const char* name : names) input += std::string("{\"op\":\"") + name + "\"}\n";
    const Exit r = serveProtected(input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), std::size(names));
    for (const auto& l : lines) EXPECT_EQ(l, refusal("halvesk_operation"));
}

// The two modes answer the same request from different places. In the protected mode the reply has
// the "admitted" form with signature_required; in the plain mode it is the "allowed" refusal that
// unlisted operations also get.
TEST_F(Halvesk, DispatchReachesTheBrokerOnlyInTheProtectedMode) {
    makeProfile(true);
    const Exit p = serveProtected("{\"op\":\"dispatch\"}\n");
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.out, "{\"admitted\":false,\"code\":\"signature_required\"}\n");

    // The second half needs a plain profile at the same path, so the protected one is cleared away
    // first.
    std::filesystem::remove_all(dir);
    makeProfile(false);
    const Exit plain = servePlain("{\"op\":\"dispatch\"}\n{\"op\":\"memory.status\"}\n");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.err, "");
    const auto lines = jsonLines(plain.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], refusal("halvesk_operation"));
    EXPECT_EQ(lines[1], refusal("memory_not_initialized")) << "the loop goes on";
}

// Empty input means different things in the two modes. Without a credentials line to wait for, it
// is simply zero requests and ends with 0; in the protected mode the required first line is
// absent, which is a bootstrap failure.
TEST_F(Halvesk, EmptyInput) {
    makeProfile(false);
    const Exit plain = servePlain("");
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "");

    std::filesystem::remove_all(dir);
    makeProfile(true);
    const Exit prot = runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir}, "");
    EXPECT_EQ(prot.code, 1);
    EXPECT_EQ(prot.out, "");
    EXPECT_EQ(prot.err, "owner_bootstrap_invalid\n");
}

TEST_F(Halvesk, RequestLineLimits) {
    makeProfile(true);
    std::string exact = "{\"op\":\"memory.status\"}";
    // kMaxServedLine counts the line feed. Padding to one byte less and then adding the line feed
    // gives a line of exactly the limit, which must still be served; the trailing spaces keep it
    // valid JSON.
    exact.append(kMaxServedLine - exact.size() - 1, ' ');
    exact += '\n';
    const Exit ok = serveProtected(exact);
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "{\"allowed\":false,\"code\":\"memory_not_initialized\"}\n");

    for (std::size_t extra : {std::size_t(1), std::size_t(5000)}) {
        // Takes the line feed off, adds the extra spaces and puts it back, giving kMaxServedLine +
        // 1 and kMaxServedLine + 5000 bytes. The first is the smallest line over the limit. An
        // oversized line ends the run, so the status request after it gets no reply.
        std::string over = exact.substr(0, exact.size() - 1) + std::string(extra, ' ') + "\n";
        const Exit r = serveProtected("{\"op\":\"memory.status\"}\n" + over + "{\"op\":\"status\"}\n");
        EXPECT_EQ(r.code, 1) << extra;
        EXPECT_EQ(r.out, "{\"allowed\":false,\"code\":\"memory_not_initialized\"}\n") << "earlier replies were written";
        EXPECT_EQ(r.err, "owner_request_invalid\n");
    }

    // The last request is complete JSON but has no line feed, so it is refused rather than
    // answered; only the first request has a reply.
    const Exit unterminated = serveProtected("{\"op\":\"memory.status\"}\n{\"op\":\"status\"}");
    EXPECT_EQ(unterminated.code, 1);
    EXPECT_EQ(jsonLines(unterminated.out).size(), 1u);
    EXPECT_EQ(unterminated.err, "owner_request_invalid\n");
}

// Two stages can fail, each with its own code. A line that cannot be accepted gives
// owner_bootstrap_invalid, while a well-formed line with keys that do not fit the profile gets
// past that and fails at opening with owner_profile_unavailable.
TEST_F(Halvesk, CredentialsLineFailures) {
    makeProfile(true);
    // Trailing spaces leave the JSON valid, so only the length can be the cause of the refusal.
    std::string padded = testing::credentialsLine(profile.Keys);
    padded.append(kMaxCredentialsLine - padded.size(), ' ');
    padded += '\n';  // 4,097 bytes with the line feed
    Credentials other = profile.Keys;
    // Only the journal key differs, and it is still 32 bytes in base64, so the line itself is
    // acceptable.
    other.Journal = base64Encode(randomBytes(32));
    const std::string inputs[] = {
        "not json\n",
        "{\"owner\":\"\",\"device\":\"\",\"journal\":\"\",\"extra\":1}\n",
        "[]\n",
        padded,
        testing::credentialsLine(profile.Keys),  // no line feed
    };
    for (const auto& input : inputs) {
        const Exit r = runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir}, input);
        EXPECT_EQ(r.code, 1) << input.substr(0, 40);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "owner_bootstrap_invalid\n") << input.substr(0, 40);
    }
    const Exit wrongKeys = runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir},
                                      testing::credentialsLine(other) + "\n{\"op\":\"status\"}\n");
    EXPECT_EQ(wrongKeys.code, 1);
    EXPECT_EQ(wrongKeys.out, "");
    EXPECT_EQ(wrongKeys.err, "owner_profile_unavailable\n");
}

// The first run has to come before makeProfile, while dir still names nothing.
TEST_F(Halvesk, ProfilesThatCannotBeServed) {
    // Missing folder, a protected profile in the plain mode, a plain profile in the protected mode.
    const Exit missing = servePlain("{\"op\":\"status\"}\n");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "owner_profile_unavailable\n");

    makeProfile(true);
    const Exit plainOfProtected = servePlain("{\"op\":\"status\"}\n");
    EXPECT_EQ(plainOfProtected.code, 1);
    EXPECT_EQ(plainOfProtected.out, "");
    EXPECT_EQ(plainOfProtected.err, "owner_profile_unavailable\n");

    const Exit relative = runProgram(halvesk(), {"--directory", "profile"}, "");
    EXPECT_EQ(relative.code, 1);
    EXPECT_EQ(relative.err, "owner_profile_unavailable\n");
}

// Exit code 2 covers two kinds of misuse. Arguments that parse but make no valid combination write
// nothing at all, whereas arguments that do not parse also print the usage text on standard error.
TEST_F(Halvesk, UsageErrors) {
    makeProfile(true);
    // Covers two modes at once, and leftover positional arguments with or without a mode. In the
    // last entry "--" ends the options, so "x" is positional even though the mode before it was
    // read.
    const std::vector<std::vector<std::string>> twoModes = {
        {"--describe-protected", "--bind-protected-vault-stdio"},
        {"-setup-capabilities", "-update-capabilities"},
        {"--protected-vault-stdio", "--initialize-joining-stdio", "--directory", dir},
        {"--directory", dir, "positional"},
        {"positional"},
        {"--setup-capabilities", "--", "x"},
    };
    for (const auto& args : twoModes) {
        const Exit r = runProgram(halvesk(), args, credentialsLine());
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "") << "nothing is written";
    }
    // One case for each way parsing fails: an unknown name, a missing value for the string option,
    // and a value that is not a boolean.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"--directory"},
                                                 {"--setup-capabilities=maybe"}}) {
        const Exit r = runProgram(halvesk(), args, "");
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage of halvesk:"), std::string::npos);
    }
    // Asking for help also prints the usage on standard error, but it counts as success.
    const Exit help = runProgram(halvesk(), {"-h"}, "");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.err.find("-protected-vault-stdio"), std::string::npos);
}

// The folder that does not exist and the garbage on standard input show that neither affects the
// answer.
TEST_F(Halvesk, CapabilityModesNeedNoProfileOrInput) {
    const Exit setup = runProgram(halvesk(), {"--setup-capabilities", "--directory", "/nonexistent"}, "garbage");
    EXPECT_EQ(setup.code, 0);
    EXPECT_EQ(setup.out, std::string(kSetupCapabilities) + "\n");
    EXPECT_EQ(setup.err, "");

    const Exit update = runProgram(halvesk(), {"-update-capabilities"}, "");
    EXPECT_EQ(update.code, 0);
    EXPECT_EQ(update.err, "");
    const auto lines = jsonLines(update.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["first_setup_protocol"], 1);
    EXPECT_EQ(lines[0]["control_dispatch_protocol"], 1);
}

// The steps build on each other: the first binding makes the second a repeat, gives describe
// something to print, and makes the last one a conflict.
TEST_F(Halvesk, BindThenDescribe) {
    makeProfile(false);
    std::filesystem::remove(dir + "/credentials.json");
    const Exit bind = runProgram(halvesk(), {"--bind-protected-vault-stdio", "--directory", dir}, credentialsLine());
    EXPECT_EQ(bind.code, 0);
    EXPECT_EQ(bind.out, "{\"bound\":true}\n");
    EXPECT_EQ(bind.err, "");
    const Exit again = runProgram(halvesk(), {"--bind-protected-vault-stdio", "--directory", dir}, credentialsLine());
    EXPECT_EQ(again.out, "{\"bound\":true}\n") << "binding again with the same keys is a no-op";

    const Exit describe = runProgram(halvesk(), {"--describe-protected", "--directory", dir}, "");
    EXPECT_EQ(describe.code, 0);
    EXPECT_EQ(describe.err, "");
    // Computes the reference in-process from the same folder and keys, so the program's output is
    // compared byte for byte with the canonical form rather than with its own earlier output.
    auto reference = referenceFor(dir, profile.Keys);
    ASSERT_TRUE(reference);
    EXPECT_EQ(describe.out, json::canonical(*reference) + "\n");

    Credentials other = profile.Keys;
    other.Journal = base64Encode(randomBytes(32));
    const Exit conflict =
        runProgram(halvesk(), {"--bind-protected-vault-stdio", "--directory", dir}, testing::credentialsLine(other) + "\n");
    EXPECT_EQ(conflict.code, 1);
    EXPECT_EQ(conflict.out, "");
    EXPECT_EQ(conflict.err, "") << "a failed binding is silent";
}

// The plain profile was never bound, so there is no reference to print and the mode fails like an
// unopenable profile.
TEST_F(Halvesk, DescribeWithoutAReference) {
    makeProfile(false);
    const Exit r = runProgram(halvesk(), {"--describe-protected", "--directory", dir}, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "owner_profile_unavailable\n");
}

// Separates lines that cannot be read from lines that are read but describe no usable setup. The
// plain joining mode prints a code for both; the account mode prints one only for the second and
// is silent for the first.
TEST_F(Halvesk, JoiningLineLimitsAndCodes) {
    const std::string target = root + "/joining";
    struct Case {
        const char* mode;
        std::string line;
        int code;
        std::string err;
    };
    // Both limits count the line feed. "{}" plus N - 2 spaces plus the line feed is N + 1 bytes,
    // one too many; with N - 3 spaces it is exactly N, so the line is read and the setup itself
    // fails.
    const Case cases[] = {
        // A well-formed line whose setup cannot be carried out.
        {"--initialize-joining-stdio", "{\"version\":1}\n", 1, "owner_setup_unavailable\n"},
        {"--initialize-joining-stdio", "not json\n", 1, "owner_setup_invalid\n"},
        {"--initialize-joining-stdio", "", 1, "owner_setup_invalid\n"},
        {"--initialize-joining-stdio", "{}" + std::string(kMaxJoiningLine - 2, ' ') + "\n", 1, "owner_setup_invalid\n"},
        {"--initialize-account-joining-stdio", "{}" + std::string(kMaxAccountJoiningLine - 3, ' ') + "\n", 1,
         "owner_setup_unavailable\n"},
        {"--initialize-account-joining-stdio", "{}" + std::string(kMaxAccountJoiningLine - 2, ' ') + "\n", 1, ""},
        {"--initialize-account-joining-stdio", "[1]\n", 1, ""},
    };
    for (const auto& c : cases) {
        const Exit r = runProgram(halvesk(), {c.mode, "--directory", target}, c.line);
        EXPECT_EQ(r.code, c.code) << c.mode << " " << c.line.substr(0, 20);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << c.mode << " " << c.line.substr(0, 20);
    }
    // None of the failed cases may leave a folder behind.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Halvesk, TestProfileToolFeedsTheProtectedMode) {
    // The tool's standard output is the credentials line Halvesk reads first.
    const Exit made = runProgram(testing::programPath("halvesk-test-profile"), {dir}, "");
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.err, "");
    const Exit r = runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir},
                              made.out + "{\"op\":\"status\"}\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(jsonLines(r.out).size(), 1u);
    // The folder still holds the profile from the first run, so the second run must fail.
    EXPECT_EQ(runProgram(testing::programPath("halvesk-test-profile"), {dir}, "").code, 1) << "never over a profile";
}

// On Linux each write to /dev/full fails with ENOSPC. Every mode has to report lost output as exit
// code 1, even where the work before the write succeeded, and the serving loop adds no code on
// standard error.
TEST_F(Halvesk, FailedOutputEndsWithOne) {
    makeProfile(true);
    const char* full = "/dev/full";
    EXPECT_EQ(runProgram(halvesk(), {"--setup-capabilities"}, "", full).code, 1);
    EXPECT_EQ(runProgram(halvesk(), {"--update-capabilities"}, "", full).code, 1);
    EXPECT_EQ(runProgram(halvesk(), {"--describe-protected", "--directory", dir}, "", full).code, 1);
    EXPECT_EQ(runProgram(halvesk(), {"--bind-protected-vault-stdio", "--directory", dir}, credentialsLine(), full).code, 1);
    const Exit serving = runProgram(halvesk(), {"--protected-vault-stdio", "--directory", dir},
                                    credentialsLine() + "{\"op\":\"status\"}\n{\"op\":\"status\"}\n", full);
    EXPECT_EQ(serving.code, 1);
    EXPECT_EQ(serving.err, "");
}

// Each request is written only after the previous reply has been read. A program that held replies
// back until end of input would never satisfy readLine here, although it would pass the tests that
// send everything at once.
TEST_F(Halvesk, AnswersOneLineAtATimeAsTheAppWaits) {
    makeProfile(true);
    testing::Child child(halvesk(), {"--protected-vault-stdio", "--directory", dir});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.write(credentialsLine()));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(child.write("{\"op\":\"memory.status\"}\n"));
        auto line = child.readLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "{\"allowed\":false,\"code\":\"memory_not_initialized\"}\n");
    }
    // Closing the input is the normal way to stop the loop. The three replies were already read,
    // so nothing may be left in out.
    child.closeInput();
    std::string out, err;
    EXPECT_EQ(child.finish(out, err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace velmora::halvesk
