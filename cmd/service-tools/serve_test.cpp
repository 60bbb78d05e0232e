/*
 * Drives the loop in memory: TextSource hands out scripted input in chunks, TextSink collects the
 * replies, and run joins the two with an empty environment. Several tests put a ping after the
 * line under test, so its pong shows that the loop went on and a missing pong shows that it
 * stopped.
 */
#include "cmd/service-tools/serve.h"

#include <gtest/gtest.h>

#include "cmd/service-tools/fake_endpoint.h"
#include "cmd/service-tools/json_form.h"

namespace velmora::service_tools {
namespace {

// Input given in chunks of at most chunk bytes, optionally failing at its end.
class TextSource : public ByteSource {
public:
    explicit TextSource(std::string text, std::size_t chunk = 4096, bool failAtEnd = false)
        : text_(std::move(text)), chunk_(chunk), failAtEnd_(failAtEnd) {}
    // Gives the smallest of the caller's size, the chunk size and what is left. Once nothing is
    // left it reports the end of input, or a failure when failAtEnd_ is set.
    long read(char* buf, std::size_t size) override {
        const std::size_t n = std::min({size, chunk_, text_.size() - pos_});
        if (n == 0) return failAtEnd_ ? -1 : 0;
        text_.copy(buf, n, pos_);
        pos_ += n;
        return static_cast<long>(n);
    }
    // Lets a test see how much input the loop took before it stopped.
    std::size_t consumed() const { return pos_; }

private:
    std::string text_;
    std::size_t chunk_, pos_ = 0;
    bool failAtEnd_;
};

class TextSink : public ByteSink {
public:
    bool write(std::string_view data) override {
        text.append(data);
        return true;
    }
    std::string text;
};

// Gives an empty string for every name, so no service settings are found through it.
const Environment kNoEnvironment = [](const std::string&) { return std::string(); };

std::string run(std::string input, std::size_t chunk = 4096) {
    TextSource in(std::move(input), chunk);
    TextSink out;
    serve(in, out, kNoEnvironment);
    return out.text;
}

// Has no newline, so tests can choose the line ending; kPong carries the one serve adds.
const std::string kPing = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}";
const std::string kPong = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

// The client asks for protocol version 2099-01-01 and still gets the fixed 2024-11-05. A null
// method is no parse failure: it counts as an empty name and gets the unknown-method error.
TEST(Serve, AnswersInitializePingAndUnknownMethods) {
    EXPECT_EQ(run("{\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2099-01-01\"}}\n" + kPing +
                  "\n{\"id\":\"x\",\"method\":\"resources/list\"}\n{\"id\":2,\"method\":null}\n"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
              "\"2024-11-05\",\"serverInfo\":{\"name\":\"velmora-services\",\"version\":\"1\"}}}\n" +
                  kPong +
                  "{\"error\":{\"code\":-32601,\"message\":\"Метод не поддерживается\"},\"id\":\"x\",\"jsonrpc\":\"2.0\"}\n"
                  "{\"error\":{\"code\":-32601,\"message\":\"Метод не поддерживается\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n");
}

TEST(Serve, WritesTheIdBackAsTheSameValue) {
    for (const auto& [id, written] : std::vector<std::pair<std::string, std::string>>{
             {"\"a<b\"", "\"a\\u003cb\""},
             {"-12.50e3", "-12.50e3"},
             {"123456789012345678901234567890", "123456789012345678901234567890"},
             {"{ \"z\" : [ 1, \"\\u00e9\" ], \"a\": {} }", "{\"z\":[1,\"\\u00e9\"],\"a\":{}}"},
             {"false", "false"}}) {
        EXPECT_EQ(run("{\"method\":\"ping\",\"id\":" + id + "}\n"), "{\"id\":" + written + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n")
            << id;
    }
}

// In the third line the later null overrides id 1, so even a ping becomes a notification. The
// final ping proves that the loop outlived the four silent lines.
TEST(Serve, NotificationsGetNoReply) {
    EXPECT_EQ(run("{\"method\":\"notifications/initialized\"}\n{\"id\":null,\"method\":\"bogus\"}\n"
                  "{\"id\":1,\"id\":null,\"method\":\"ping\"}\n{\"id\":null,\"method\":\"tools/call\"}\n" +
                  kPing + "\n"),
              kPong);
}

// "ID" and "id" count as one name, so 7 replaces 3, just as "ping" replaces "bogus".
TEST(Serve, MemberNamesIgnoreCaseAndTheLastOneCounts) {
    EXPECT_EQ(run("{\"ID\":3,\"Method\":\"bogus\",\"method\":\"ping\",\"id\":7}\n"), kPong);
}

TEST(Serve, LinesEndAtNewlinesWithAnOptionalCarriageReturn) {
    // Reads of 7 bytes split the lines across chunks, and the third ping has no newline at all.
    EXPECT_EQ(run(kPing + "\r\n" + kPing + "\n" + kPing, 7), kPong + kPong + kPong);
    EXPECT_EQ(run(kPing + "\r"), kPong);
}

TEST(Serve, LinesThatEndTheLoop) {
    for (const std::string& stop : {std::string(), std::string("  "), std::string("[]"), std::string("null"),
                                    std::string("{\"id\":1,\"method\":5}"), std::string("{\"id\":1,\"method\":[]}"),
                                    std::string("{\"id\":1} x"), std::string("{\"id\":1,\"method\":\"ping\""),
                                    std::string("{\"id\":\"\xc3\x28\",\"method\":\"ping\"}"),
                                    std::string("{\"id\":1,\"method\":\"ping\"}\xff")}) {
        // A single pong means the ping before the stop line was answered and the one after it was
        // not.
        EXPECT_EQ(run(kPing + "\n" + stop + "\n" + kPing + "\n"), kPong) << stop;
    }
}

// A ping line padded with spaces to exactly size bytes.
std::string pingOfSize(std::size_t size) { return kPing + std::string(size - kPing.size(), ' '); }

// The limit of 102400 includes the carriage return: kMaxLine - 1 bytes plus "\r" fit, kMaxLine
// plus "\r" do not. An oversize line gets no reply and the ping after it stays unanswered.
TEST(Serve, LineLimit) {
    EXPECT_EQ(run(pingOfSize(kMaxLine) + "\n" + kPing + "\n"), kPong + kPong);
    EXPECT_EQ(run(pingOfSize(kMaxLine)), kPong);
    EXPECT_EQ(run(pingOfSize(kMaxLine - 1) + "\r\n" + kPing + "\n"), kPong + kPong);
    EXPECT_EQ(run(pingOfSize(kMaxLine + 1) + "\n" + kPing + "\n"), "");
    EXPECT_EQ(run(pingOfSize(kMaxLine) + "\r\n" + kPing + "\n"), "");
    EXPECT_EQ(run(pingOfSize(kMaxLine + 1)), "");
}

TEST(Serve, StopsReadingAnEndlessLine) {
    TextSource in(std::string(10 * kMaxLine, 'x'));
    TextSink out;
    serve(in, out, kNoEnvironment);
    EXPECT_EQ(out.text, "");
    // After 25 reads of 4096 bytes the buffer holds exactly 102400, which is still allowed; the
    // 26th brings it to 106496 and ends the loop, below the bound of 110592.
    EXPECT_LT(in.consumed(), kMaxLine + 8192);
}

// The second ping has no newline when the read fails, so it is dropped; at a normal end of input
// it would be answered.
TEST(Serve, AReadFailureEndsTheLoopAfterCompleteLines) {
    TextSource in(kPing + "\n" + kPing, 4096, true);
    TextSink out;
    serve(in, out, kNoEnvironment);
    EXPECT_EQ(out.text, kPong);
}

TEST(Serve, AFailedWriteEndsTheLoop) {
    struct Broken : ByteSink {
        int writes = 0;
        bool write(std::string_view) override {
            ++writes;
            return false;
        }
    } out;
    TextSource in(kPing + "\n" + kPing + "\n");
    serve(in, out, kNoEnvironment);
    // Two requests wait, yet one write shows that the loop returned at the first failure.
    EXPECT_EQ(out.writes, 1);
}

// The cursor in params is ignored: the tools come in one reply without nextCursor.
TEST(Serve, ToolsListHasTheFourToolsInOrder) {
    const std::string reply = run("{\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}\n");
    const auto v = Json::parse(reply);
    std::vector<std::string> names;
    for (const auto& t : v.at("result").at("tools")) names.push_back(t.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"services_status", "services_read", "services_draft", "services_result"}));
    EXPECT_FALSE(v.at("result").contains("nextCursor"));
}

// "status" lacks the services_ prefix and the second call has no params. Both fail the checks, and
// the error text comes back as a result with isError true, not as a JSON-RPC error.
TEST(Serve, ToolCallErrorsAreResultsAndTheLoopGoesOn) {
    EXPECT_EQ(run("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"status\"}}\n"
                  "{\"id\":2,\"method\":\"tools/call\"}\n" +
                  kPing + "\n"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Этот инструмент сервисов "
              "недоступен\",\"type\":\"text\"}],\"isError\":true}}\n"
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Некорректный вызов "
              "сервисов\",\"type\":\"text\"}],\"isError\":true}}\n" +
                  kPong);
}

TEST(Serve, ToolCallResultIsTheAppsResultText) {
    auto app = testing::FakeEndpoint::tcp();
    app->script(testing::FakeEndpoint::Mode::Reply, "{\"ok\":true,\"result\":{\"text\":\"<b>\\n\"}}\n");
    const std::string lease(64, '0');
    const Environment env = [&](const std::string& name) {
        return name == "VELMORA_SERVICE_ENDPOINT" ? app->address()
               : name == "VELMORA_SERVICE_LEASE"  ? lease
                                                  : std::string();
    };
    TextSource in("{\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"services_status\",\"arguments\":"
                  "{\"request_id\":\"status-1\"}}}\n");
    TextSink out;
    serve(in, out, env);
    // "<" is escaped once and the backslash of the app's \n is doubled, so decoding the text
    // member gives the app's result just as it was written.
    EXPECT_EQ(out.text,
              "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"text\\\":\\\"\\u003cb\\u003e"
              "\\\\n\\\"}\",\"type\":\"text\"}],\"isError\":false}}\n");
    ASSERT_EQ(app->received().size(), 1u);
}

}  // namespace
}  // namespace velmora::service_tools
