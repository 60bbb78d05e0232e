/*
 * Runs execute over real file descriptors and compares its exit code and exact reply bytes. Input
 * normally goes into one temporary file and the reply is read back from another. The power-on step
 * is a lambda that records what it is given, so no test contacts a machine. Wall time is pinned
 * near kNow, and the deadlines in the requests are chosen relative to it. The main split is
 * between requests refused before the step runs and outcomes reported after it was called.
 */
#include "cmd/pelnor/pelnor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace velmora::pelnor {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

constexpr std::int64_t kNow = 1900000000;
// Has 64 hex digits, the first two in upper case. PowerOnConfirmed expects the same text back, so
// decoding must not fold the case.
constexpr const char* kPin = "AB23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ordered_json amt() {
    return {{"endpoint", "https://192.168.1.20:16993/wsman"},
            {"certificate_sha256", kPin},
            {"username", "admin"},
            {"password", "secret"}};
}
// The default deadline lies inside the accepted window of 45 seconds. The ordered type keeps
// "operation" first in the dumped text, which the badUtf8 case needs for its fixed offset.
ordered_json request(const std::string& op = "validate", std::int64_t deadline = kNow + 40) {
    return {{"operation", op}, {"deadline", deadline}, {"amt", amt()}};
}

struct Outcome {
    int code;
    std::string out;
};

Start startAt(std::int64_t now) {
    // Only the wall clock is made up; the monotonic reading is real. The extra quarter second
    // shows whether the fraction survives when a deadline in whole seconds becomes a monotonic
    // one.
    return Start{system_clock::time_point(seconds(now)) + milliseconds(250), steady_clock::now()};
}

// Rewinds first, because execute's writes leave the file offset behind the reply. A read error
// ends the loop just as the end of the file does.
std::string readFd(int fd) {
    std::string s;
    char b[4096];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, b, sizeof b)) > 0) s.append(b, static_cast<std::size_t>(n));
    return s;
}

int tempWith(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    // The duplicate keeps the unnamed file alive after fclose, and the caller must close it. It
    // shares its offset with the stream, so it has to be rewound before execute can read from the
    // first byte.
    const int fd = ::dup(::fileno(f));
    std::fclose(f);
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// GoogleTest builds a new fixture for each test, so the recorded values start fresh there, but
// they carry over between several run calls inside one test.
class ExecuteTest : public ::testing::Test {
protected:
    Outcome run(const std::string& input, std::int64_t now = kNow) {
        const int in = tempWith(input);
        const int out = tempWith("");
        // Stands in for the power-on step. It copies the config and deadline into the fixture,
        // since the references are only good during the call, and returns whatever the test put in
        // result.
        const int code = execute(in, out, startAt(now), [this](const wake::Context& ctx, const wake::AMTConfig& a) {
            ++calls;
            seen = a;
            deadline = ctx.deadline();
            return result;
        });
        Outcome o{code, readFd(out)};
        ::close(in);
        ::close(out);
        return o;
    }

    int calls = 0;
    wake::AMTConfig seen;
    // Stays empty until the step has run, so a test must check it before reading the value.
    std::optional<wake::Deadline> deadline;
    Status result = okStatus();
};

// Replies are compared as whole strings, so key order, the lack of spaces and the final newline
// are all part of the contract.
const std::string kInvalid = "{\"protocol\":1,\"state\":\"invalid_request\"}\n";

TEST_F(ExecuteTest, ValidateDoesNotContactTheTarget) {
    const auto o = run(request().dump());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "{\"protocol\":1,\"state\":\"validated\"}\n");
    EXPECT_EQ(calls, 0);
}

TEST_F(ExecuteTest, PowerOnConfirmed) {
    const auto before = steady_clock::now();
    const auto o = run(request("power_on", kNow + 30).dump());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "{\"protocol\":1,\"state\":\"signal_accepted\"}\n");
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen.endpoint, "https://192.168.1.20:16993/wsman");
    EXPECT_EQ(seen.certificateSHA256, kPin);
    EXPECT_EQ(seen.username, "admin");
    EXPECT_EQ(seen.password, "secret");
    // The program started 250 ms into second kNow, so 29.75 s remain until the deadline.
    ASSERT_TRUE(deadline);
    // The variable before is read ahead of the clock reading in startAt, so creating the temporary
    // files adds a little to the expected 29750 ms. The bounds leave 10 ms either way.
    const auto left = duration_cast<milliseconds>(*deadline - before);
    EXPECT_GE(left.count(), 29740);
    EXPECT_LE(left.count(), 29760);
}

TEST_F(ExecuteTest, PowerOnNotConfirmed) {
    result = wake::ErrAMT;
    const auto o = run(request("power_on").dump());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n");
    // Exactly one call also shows that a failed power-on is not tried again.
    EXPECT_EQ(calls, 1);
}

TEST_F(ExecuteTest, PowerOnStepThatThrowsIsNotConfirmed) {
    const int in = tempWith(request("power_on").dump());
    const int out = tempWith("");
    // The exception must not escape execute. The step has already been entered, so the reply is
    // outcome_unconfirmed and not invalid_request.
    const auto step = [](const wake::Context&, const wake::AMTConfig&) -> Status { throw std::bad_alloc(); };
    EXPECT_EQ(execute(in, out, startAt(kNow), step), 1);
    EXPECT_EQ(readFd(out), "{\"protocol\":1,\"state\":\"outcome_unconfirmed\"}\n");
    ::close(in);
    ::close(out);
}

TEST_F(ExecuteTest, RequestsThatAreRefused) {
    // Starts from a valid power_on request and applies one edit, so that edit is the only reason
    // for a refusal, and a request let through by mistake would show up in calls.
    auto with = [](const std::function<void(ordered_json&)>& edit) {
        ordered_json r = request("power_on");
        edit(r);
        return r.dump();
    };
    // deadline46 is one second beyond the window, and deadlineHuge is 2^64 - 1, too large for a
    // signed 64-bit integer. badUtf8 swaps the byte at offset 14, the x in {"operation":"x", for
    // 0xff. It does so after dump, because dump itself throws on invalid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"null", "null"},
        {"emptyObject", "{}"},
        {"array", "[]"},
        {"text", "\"validate\""},
        {"number", "1"},
        {"notJson", "{operation: 1}"},
        {"truncated", request().dump().substr(0, 40)},
        {"secondObject", request().dump() + " {}"},
        {"trailingText", request().dump() + "x"},
        {"byteOrderMark", "\xEF\xBB\xBF" + request().dump()},
        {"extraTopKey", with([](ordered_json& r) { r["note"] = "x"; })},
        {"extraAmtKey", with([](ordered_json& r) { r["amt"]["port"] = 16993; })},
        {"deadlineNow", with([](ordered_json& r) { r["deadline"] = kNow; })},
        {"deadlinePast", with([](ordered_json& r) { r["deadline"] = kNow - 1; })},
        {"deadline46", with([](ordered_json& r) { r["deadline"] = kNow + 46; })},
        {"deadlineFloat", with([](ordered_json& r) { r["deadline"] = 1.5; })},
        {"deadlineWholeFloat", with([](ordered_json& r) { r["deadline"] = static_cast<double>(kNow + 10); })},
        {"deadlineText", with([](ordered_json& r) { r["deadline"] = std::to_string(kNow + 10); })},
        {"deadlineNull", with([](ordered_json& r) { r["deadline"] = nullptr; })},
        {"deadlineHuge", R"({"operation":"power_on","deadline":18446744073709551615,"amt":)" + amt().dump() + "}"},
        {"deadlineMissing", with([](ordered_json& r) { r.erase("deadline"); })},
        {"amtNull", with([](ordered_json& r) { r["amt"] = nullptr; })},
        {"amtMissing", with([](ordered_json& r) { r.erase("amt"); })},
        {"amtText", with([](ordered_json& r) { r["amt"] = "x"; })},
        {"amtArray", with([](ordered_json& r) { r["amt"] = ordered_json::array(); })},
        {"usernameNumber", with([](ordered_json& r) { r["amt"]["username"] = 7; })},
        {"passwordEmpty", with([](ordered_json& r) { r["amt"]["password"] = ""; })},
        {"loopbackEndpoint", with([](ordered_json& r) { r["amt"]["endpoint"] = "https://127.0.0.1:16993/wsman"; })},
        {"shortPin", with([](ordered_json& r) { r["amt"]["certificate_sha256"] = std::string(63, 'a'); })},
        {"operationNumber", with([](ordered_json& r) { r["operation"] = 1; })},
        {"operationCapital", with([](ordered_json& r) { r["operation"] = "Validate"; })},
        {"operationHyphen", with([](ordered_json& r) { r["operation"] = "power-on"; })},
        {"operationMissing", with([](ordered_json& r) { r.erase("operation"); })},
        {"operationBool", with([](ordered_json& r) { r["operation"] = true; })},
        {"nestedObject", with([](ordered_json& r) { r["amt"]["endpoint"] = ordered_json::object(); })},
        {"badUtf8", with([](ordered_json& r) { r["operation"] = "x"; }).replace(14, 1, "\xff")},
    };
    for (const auto& [name, text] : cases) {
        // All cases share one fixture, so the count is cleared to keep one failing case from
        // failing those after it.
        calls = 0;
        const auto o = run(text);
        EXPECT_EQ(o.code, 1) << name;
        EXPECT_EQ(o.out, kInvalid) << name;
        EXPECT_EQ(calls, 0) << name;
    }
}

TEST_F(ExecuteTest, DeadlineWindowUpperEdgeAndWhiteSpace) {
    // The clock stands at kNow + 0.25 s, so these two deadlines leave 44.75 s and 0.75 s. Both
    // ends of the window are accepted.
    EXPECT_EQ(run(request("validate", kNow + 45).dump()).code, 0);
    EXPECT_EQ(run(request("validate", kNow + 1).dump()).code, 0);
    EXPECT_EQ(run("\n \t" + request().dump() + " \r\n  ").code, 0);
    EXPECT_EQ(run(request().dump(2)).code, 0);
}

TEST_F(ExecuteTest, RequestSizeLimit) {
    const std::string base = request().dump();
    // Trailing spaces are legal JSON white space, so only the length changes: 16384 bytes pass and
    // one more is refused.
    const std::string fits = base + std::string(kMaxRequest - base.size(), ' ');
    ASSERT_EQ(fits.size(), 16384u);
    EXPECT_EQ(run(fits).code, 0);
    const auto o = run(fits + " ");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, kInvalid);
}

TEST_F(ExecuteTest, KeysOfOtherLetterCaseAndRepeatedKeys) {
    const std::string a = amt().dump();
    EXPECT_EQ(run(R"({"OPERATION":"validate","Deadline":)" + std::to_string(kNow + 5) +
                  R"(,"aMt":{"Endpoint":"https://10.1.2.3:16993/wsman","CERTIFICATE_SHA256":")" + kPin +
                  R"(","UserName":"u","PASSWORD":"p"}})")
                  .code,
              0);
    // The last of repeated keys wins, also across letter case.
    EXPECT_EQ(run(R"({"operation":"bad","deadline":1,"amt":)" + a + R"(,"Operation":"validate","deadline":)" +
                  std::to_string(kNow + 5) + "}")
                  .code,
              0);
    // The last operation wins here as well, and its capital letter gets it refused: keys ignore
    // letter case, values do not.
    EXPECT_EQ(run(R"({"operation":"validate","deadline":)" + std::to_string(kNow + 5) + R"(,"amt":)" + a +
                  R"(,"operation":"Validate"})")
                  .code,
              1);
    // A repeated object fills the same record; a later null leaves it.
    EXPECT_EQ(run(R"({"operation":"validate","deadline":)" + std::to_string(kNow + 5) +
                  R"(,"amt":{"endpoint":"https://10.1.2.3:16993/wsman","certificate_sha256":")" + kPin +
                  R"("},"amt":{"username":"u","password":"p"},"amt":null})")
                  .code,
              0);
    // Keys may be escaped.
    EXPECT_EQ(run(R"({"oper\u0061tion":"validate","deadline":)" + std::to_string(kNow + 5) + R"(,"amt":)" + a + "}")
                  .code,
              0);
}

TEST_F(ExecuteTest, PowerOnPassesOnlyAfterAllChecks) {
    // Only the deadline is wrong, by one second, and that alone must keep the step from running.
    const auto o = run(request("power_on", kNow + 46).dump());
    EXPECT_EQ(o.out, kInvalid);
    EXPECT_EQ(calls, 0);
}

TEST_F(ExecuteTest, ReplyThatCannotBeWrittenExitsOne) {
    const int in = tempWith(request().dump());
    // Writes to /dev/full fail with ENOSPC, so the request is valid and only the reply goes wrong.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const auto step = [](const wake::Context&, const wake::AMTConfig&) { return okStatus(); };
    EXPECT_EQ(execute(in, full, startAt(kNow), step), 1);
    ::close(full);
    ::close(in);
    // The caller asks for exit code 0, but a failed write turns it into 1.
    EXPECT_EQ(reply(-1, "validated", 0), 1);
}

TEST_F(ExecuteTest, UnreadableInputIsInvalid) {
    // A directory can be opened but read fails on it, which tests a read error as opposed to empty
    // input.
    const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out = tempWith("");
    const auto step = [](const wake::Context&, const wake::AMTConfig&) { return okStatus(); };
    EXPECT_EQ(execute(dir, out, startAt(kNow), step), 1);
    EXPECT_EQ(readFd(out), kInvalid);
    ::close(dir);
    ::close(out);
}

}  // namespace
}  // namespace velmora::pelnor
