// Black-box tests of the built program. Power-on runs only inside a network namespace of the
// test's own, where the private addresses live on its loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "security/wake/testsupport/fake_amt.h"
#include "security/wake/testsupport/netns.h"

// POSIX leaves it to the program to declare this; it hands the test's own environment to the
// child.
extern char** environ;

namespace velmora::pelnor {
namespace {

using nlohmann::ordered_json;
namespace wt = velmora::wake::testing;

// The environment variable wins over the path built into the test; an empty value counts as unset.
std::string binary() {
    const char* dir = std::getenv("VELMORA_BINARY_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : VELMORA_BINARY_DIR) + "/bin/pelnor";
}

struct Exit {
    // Stays -1 when the program could not be started, a value no real exit gives.
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program with args, writes input and closes its standard input.
Exit run(const std::vector<std::string>& args, const std::string& input, bool stdoutFull = false) {
    // A program that rejects its command line may exit before reading; writing to its closed pipe
    // must then fail with EPIPE, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original descriptors out of the child, where only the dup2 copies
    // survive. If the child inherited in[1], it would never see the end of its own input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (stdoutFull) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const std::string path = binary();
    // posix_spawn wants non-const pointers. They point into path and args, both of which outlive
    // the call.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    // The child's pipe ends are closed next: while this process held out[1] or err[1], the reads
    // below could not reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Exit r;
    if (rc != 0) return r;
    std::size_t off = 0;
    while (off < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
        // Not checked as an error, since a child that exits without reading its input is a valid
        // case here.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    // Both pipes are watched together so that the child cannot block on one while the test waits
    // on the other. Thirty seconds without any event ends the loop.
    while (open > 0 && ::poll(p, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char b[4096];
            const ssize_t n = ::read(p[i].fd, b, sizeof b);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(b, static_cast<std::size_t>(n));
            } else {
                ::close(p[i].fd);
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                p[i].fd = -1;
                --open;
            }
        }
    }
    // Closes only what a timeout left open.
    for (auto& q : p)
        if (q.fd >= 0) ::close(q.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported as in a shell: SIGPIPE, number 13, becomes 141, which no test
    // here expects.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The deadline lies 30 seconds ahead, inside the 45 that the program allows and with time left for
// a slow start.
ordered_json request(const std::string& op, const std::string& endpoint, const std::string& pin,
                     const std::string& password = "P@ssw0rd!") {
    return {{"operation", op},
            {"deadline", static_cast<std::int64_t>(std::time(nullptr)) + 30},
            {"amt", {{"endpoint", endpoint}, {"certificate_sha256", pin}, {"username", "admin"}, {"password", password}}}};
}

// Well formed as a SHA-256 in hex, 64 digits, which is enough for requests that never connect.
const std::string kPin(64, 'a');

TEST(PelnorBinary, WrongCommandLineExitsTwoWithoutOutput) {
    // The input is a good request, so the command line alone can be the cause of exit code 2.
    const std::string valid = request("validate", "https://192.168.1.20:16993/wsman", kPin).dump();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--json", "--json"}, {"-json"}, {"--JSON"}, {"json"}, {"--json="}, {""}, {"--json", ""}}) {
        const Exit r = run(args, valid);
        EXPECT_EQ(r.code, 2) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// The added line feed checks that white space after the request is accepted.
TEST(PelnorBinary, ValidateRequest) {
    const Exit r = run({"--json"}, request("validate", "https://192.168.1.20:16993/wsman", kPin).dump() + "\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"protocol\":1,\"state\":\"validated\"}\n");
    EXPECT_EQ(r.err, "");
}

TEST(PelnorBinary, BadRequests) {
    // 16385 spaces are one byte over the size limit. The others fail on the endpoint's trailing
    // slash, on the capital letter of "Validate" and on a public address; invalid_request for the
    // last shows that it is refused before power-on is tried.
    for (const std::string& input :
         {std::string("{}"), std::string("not json"), std::string(16385, ' '),
          request("validate", "https://192.168.1.20:16993/wsman/", kPin).dump(),
          request("Validate", "https://192.168.1.20:16993/wsman", kPin).dump(),
          request("power_on", "https://203.0.113.9:16993/wsman", kPin).dump()}) {
        const Exit r = run({"--json"}, input);
        EXPECT_EQ(r.code, 1) << input.substr(0, 80);
        EXPECT_EQ(r.out, "{\"protocol\":1,\"state\":\"invalid_request\"}\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(PelnorBinary, UnwritableReplyExitsOne) {
    // The request itself is valid and would give 0, so the 1 comes from the failed write.
    const Exit r = run({"--json"}, request("validate", "https://192.168.1.20:16993/wsman", kPin).dump(), true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
}

class PelnorNetns : public ::testing::Test {
protected:
    // One certificate is shared by the whole suite. It is made inside the temporary folder, so the
    // folder is created first and deleted last.
    static void SetUpTestSuite() {
        dir_ = new wt::TempDir();
        cert_ = new wt::TestCertificate(wt::makeCertificate(dir_->path(), "target"));
    }
    static void TearDownTestSuite() {
        delete cert_;
        delete dir_;
    }
    // The skip returns from this function only, so a test should call it as its last statement.
    static void expectInNetns(const std::function<bool()>& body) {
        const auto outcome = wt::runInNetns(body);
        if (outcome == wt::NetnsOutcome::unavailable) GTEST_SKIP() << "no network namespace can be made here";
        EXPECT_EQ(outcome, wt::NetnsOutcome::passed);
    }
    static wt::TempDir* dir_;
    static wt::TestCertificate* cert_;
};
wt::TempDir* PelnorNetns::dir_ = nullptr;
wt::TestCertificate* PelnorNetns::cert_ = nullptr;

const std::string kAccepted = "{\"protocol\":1,\"state\":\"signal_accepted\"}\n";
const std::string kUnconfirmed = "{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n";

// Inside the namespace: a target on the private address (when address is not empty), and the
// program run against it.
bool powerOnIn(const wt::TestCertificate& cert, const std::string& address, const std::string& endpoint,
               const std::string& pin, const std::string& password, int code, const std::string& out) {
    // Lives until the function returns, so the target is up for the whole run and its port is free
    // again for the next call. An empty address leaves nothing listening.
    std::unique_ptr<wt::FakeAmt> fake;
    if (!address.empty()) {
        wt::FakeAmt::Options o;
        o.address = address;
        o.port = 16993;
        fake = std::make_unique<wt::FakeAmt>(cert, o);
        // The target's replies in order: a challenge first, then the confirmation.
        fake->script({fake->challenge(), fake->confirm()});
    }
    const Exit r = run({"--json"}, request("power_on", endpoint, pin, password).dump());
    if (r.code != code || r.out != out || !r.err.empty()) {
        // The caller gets just a bool back, so the details of a mismatch are printed here.
        std::cerr << "exit " << r.code << " out " << r.out << " err " << r.err << "\n";
        return false;
    }
    return true;
}

TEST_F(PelnorNetns, PowerOnAcceptedOverIPv4) {
    const auto& c = *cert_;
    expectInNetns([&c] {
        return powerOnIn(c, wt::kNetnsV4, "https://10.77.0.1:16993/wsman", c.pin, "P@ssw0rd!", 0, kAccepted);
    });
}

// The IPv6 literal needs its brackets in the URL to keep the port apart from the address.
TEST_F(PelnorNetns, PowerOnAcceptedOverIPv6) {
    const auto& c = *cert_;
    expectInNetns([&c] {
        return powerOnIn(c, wt::kNetnsV6, "https://[fd77::1]:16993/wsman", c.pin, "P@ssw0rd!", 0, kAccepted);
    });
}

TEST_F(PelnorNetns, PowerOnNotConfirmed) {
    const auto& c = *cert_;
    expectInNetns([&c] {
        const std::string endpoint = "https://10.77.0.1:16993/wsman";
        // Three separate causes must give the same reply: a well-formed pin that is not the
        // certificate's, a wrong password, and no target at all. The && stops at the first case
        // that fails.
        return powerOnIn(c, wt::kNetnsV4, endpoint, std::string(64, 'e'), "P@ssw0rd!", 1, kUnconfirmed) &&
               powerOnIn(c, wt::kNetnsV4, endpoint, c.pin, "wrong", 1, kUnconfirmed) &&
               powerOnIn(c, "", endpoint, c.pin, "P@ssw0rd!", 1, kUnconfirmed);
    });
}

}  // namespace
}  // namespace velmora::pelnor
