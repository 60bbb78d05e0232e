/*
 * Tests one service call from end to end: the environment supplies an endpoint and a lease, the
 * call becomes one JSON line sent over a socket, and the reply line becomes a CallOutcome. The
 * Forward tests run that path against FakeEndpoint, whose scripted reply must be set before the
 * call and whose received lines are checked after it. The Exchange tests drive only the socket
 * step over a connected pair, and the ReadReply table feeds reply bytes straight to the reader.
 * Expectations mostly compare whole lines and whole outcomes, so message wording, member order and
 * spacing are all pinned here.
 */
#include "cmd/service-tools/forward.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/service-tools/fake_endpoint.h"
#include "cmd/service-tools/service_call.h"

namespace velmora::service_tools {
namespace {

using testing::FakeEndpoint;
using namespace std::chrono_literals;

// The accepted lease shape is 64 lowercase hex digits, as the lease test below shows by breaking
// it one way at a time.
const std::string kLease(64, 'a');

// The lambda holds its own copies of both strings, so it stays usable after the arguments are
// gone. A name it does not know gives an empty string.
Environment envWith(std::string endpoint, std::string lease = kLease) {
    return [endpoint, lease](const std::string& name) {
        if (name == "VELMORA_SERVICE_ENDPOINT") return endpoint;
        if (name == "VELMORA_SERVICE_LEASE") return lease;
        return std::string();
    };
}

// Argument values are raw JSON text, not plain strings: the capability carries its own quotes,
// while the limit is a bare number.
ForwardedCall readCall() {
    return {"read", std::string(64, 'b'), "req_0001", {{"capability", "\"mail.read\""}, {"limit", "5"}}};
}

CallOutcome failed(const char* text) { return {text, true}; }

// A temporary folder for local sockets.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/mcp-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // Removes the folder together with a socket file still inside. A test declares its TempDir
    // before the endpoint, so that the endpoint is destroyed first.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(Forward, SendsOneLineInNameOrderAndReturnsTheResultAsReceived) {
    auto app = FakeEndpoint::tcp();
    // The uneven spaces and the bare "<" in the result must come back untouched: a result is
    // passed on as received, not rewritten into the form used for requests.
    app->script(FakeEndpoint::Mode::Reply, "{\"ok\":true,\"result\":{ \"items\" : [1, 2] , \"b\":\"<\"}}\n");
    ForwardedCall call{"read", std::string(64, 'b'), "req_0001",
                       {{"query", "\"a <b> & c\\u0041 \xe2\x80\xa8\""}, {"browse", "{ \"z\": 1, \"a\" : [ true ] }"}}};
    EXPECT_EQ(forwardCall(call, envWith(app->address())),
              (CallOutcome{"{ \"items\" : [1, 2] , \"b\":\"<\"}", false}));
    ASSERT_EQ(app->received().size(), 1u);
    EXPECT_EQ(app->received()[0],
              "{\"account\":\"" + std::string(64, 'b') +
                  "\",\"args\":{\"browse\":{\"z\":1,\"a\":[true]},\"query\":\"a \\u003cb\\u003e \\u0026 "
                  "c\\u0041 \\u2028\"},\"lease\":\"" +
                  kLease + "\",\"operation\":\"read\",\"request_id\":\"req_0001\",\"version\":1}\n");
}

TEST(Forward, StatusCarriesAnEmptyAccountOverALocalSocket) {
    TempDir dir;
    auto app = FakeEndpoint::local(dir.path + "/app.sock");
    // With no arguments the line still carries "args":{} and with no account it carries an empty
    // string, so the set of members is the same as for other operations.
    EXPECT_EQ(forwardCall({"status", "", "req_0002", {}}, envWith(app->address())), (CallOutcome{"{}", false}));
    ASSERT_EQ(app->received().size(), 1u);
    EXPECT_EQ(app->received()[0], "{\"account\":\"\",\"args\":{},\"lease\":\"" + kLease +
                                      "\",\"operation\":\"status\",\"request_id\":\"req_0002\",\"version\":1}\n");
}

TEST(Forward, RefusesAMissingOrMalformedLeaseBeforeConnecting) {
    auto app = FakeEndpoint::tcp();
    // Each value breaks one rule: absent, one digit short, one digit long, upper case, and the
    // right length with a letter that is not hex.
    for (const std::string& lease : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                    std::string(63, 'a') + "g"}) {
        EXPECT_EQ(forwardCall(readCall(), envWith(app->address(), lease)), failed("Нет текущего допуска к сервисам"))
            << lease;
    }
    // An empty list shows that the refusal came before a request line was sent, so the app sees
    // nothing of a call without a proper lease.
    EXPECT_TRUE(app->received().empty());
}

TEST(Forward, RefusesEveryEndpointButLoopbackTcpAndAbsoluteLocalPaths) {
    // The list covers ports outside 1 to 65535, a sign or stray character in the port, other hosts
    // including other spellings of loopback, an upper-case scheme, no scheme, and local paths that
    // are empty or relative.
    for (const char* endpoint : {"", "tcp:localhost:4000", "tcp:127.0.0.1:0", "tcp:127.0.0.1:65536",
                                 "tcp:127.0.0.1:", "tcp:127.0.0.1:+80", "tcp:127.0.0.1:80x", "tcp:127.0.0.1:999999",
                                 "tcp:127.0.0.2:4000", "tcp:[::1]:4000", "tcp:0.0.0.0:4000", "TCP:127.0.0.1:4000",
                                 "127.0.0.1:4000", "unix:", "unix:relative/app.sock", "unix:./app.sock"}) {
        EXPECT_EQ(forwardCall(readCall(), envWith(endpoint)), failed("Нет частного подключения сервисов"))
            << endpoint;
    }
    Endpoint ep;
    // 65535 and 1 are the outermost accepted ports, next to the refused 65536 and 0 above. One
    // Endpoint is reused, so the last parse must also replace what the earlier ones left.
    ASSERT_TRUE(parseEndpoint("tcp:127.0.0.1:65535", ep));
    EXPECT_EQ(ep.port, 65535);
    ASSERT_TRUE(parseEndpoint("tcp:127.0.0.1:1", ep));
    EXPECT_EQ(ep.port, 1);
    ASSERT_TRUE(parseEndpoint("unix:/run/app.sock", ep));
    EXPECT_TRUE(ep.unixSocket);
    EXPECT_EQ(ep.path, "/run/app.sock");
}

// A loopback port with nothing listening on it.
int freePort() {
    // Port 0 in the bind lets the kernel pick an unused port, getsockname reads which one it was,
    // and closing the socket leaves nobody listening there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(Forward, ReportsNoConnectionWhenNothingListens) {
    TempDir dir;
    // At 121 bytes this path does not fit into the path field of a Unix socket address, which
    // holds 108 bytes on Linux. It must end in the same message as a refused connection and not be
    // cut short.
    const std::string longPath = "/" + std::string(120, 'x');
    for (const std::string& endpoint : {"tcp:127.0.0.1:" + std::to_string(freePort()), "unix:" + dir.path + "/none",
                                       "unix:" + longPath}) {
        EXPECT_EQ(forwardCall(readCall(), envWith(endpoint)), failed("Нет текущего подключения к сервисам"))
            << endpoint;
    }
}

TEST(Forward, GivesUpConnectingAfterTheConnectTimeout) {
    // A listener that never accepts and whose queue is full drops further handshakes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    // The bind used port 0, so the real port has to be read back before the fillers and the tested
    // call can connect to it.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // The fillers occupy the listener's queue. They are non-blocking so that the test itself does
    // not hang once the queue is full.
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The descriptors stay open until the end, since closing them here could free places in
        // the queue before the tested call is made.
        fillers.push_back(c);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(forwardCall(readCall(), envWith("tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))),
                          {.connectTimeout = 200ms, .exchangeTimeout = 200ms}),
              failed("Нет текущего подключения к сервисам"));
    // The bound is far looser than the 200 ms timeout, to tolerate a slow machine, yet far below
    // the time the kernel would go on retrying a handshake by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    for (int c : fillers) ::close(c);
    ::close(fd);
}

TEST(Forward, RequestLineLimitCountsTheNewline) {
    auto app = FakeEndpoint::tcp();
    // The line without the query text is this long; the query fills it up to the limit.
    ForwardedCall call{"read", std::string(64, 'b'), "req_0001", {}};
    std::string text;
    call.args = {{"query", "\"\""}};
    // Measures the line with an empty query, its two quotes included and the newline not.
    const std::size_t base = encodeRequest(call, kLease).size();
    // The line becomes base + (limit - 1 - base) = limit - 1 bytes, and the newline brings it to
    // exactly the limit, which must still pass.
    text = "\"" + std::string(kMaxRequestLine - 1 - base, 'q') + "\"";
    call.args = {{"query", text}};
    EXPECT_FALSE(forwardCall(call, envWith(app->address())).failed);
    ASSERT_EQ(app->received().size(), 1u);
    EXPECT_EQ(app->received()[0].size(), kMaxRequestLine);

    // One more "q" makes the line with its newline limit + 1 bytes, the smallest size that is
    // refused.
    text = "\"" + std::string(kMaxRequestLine - base, 'q') + "\"";
    call.args = {{"query", text}};
    EXPECT_EQ(forwardCall(call, envWith(app->address())), failed("Слишком большой вызов сервиса"));
    // Escaping counts: one "<" is written as six bytes.
    text = "\"" + std::string(kMaxRequestLine - 1 - base - 5, 'q') + "<\"";
    // Counted unescaped this line would be four bytes under the limit, newline included. The
    // six-byte escape lifts it to limit + 1, so the size must be checked after encoding.
    call.args = {{"query", text}};
    EXPECT_EQ(forwardCall(call, envWith(app->address())), failed("Слишком большой вызов сервиса"));
    // The count is still one from the accepted call: neither oversized line was sent, not even in
    // part.
    EXPECT_EQ(app->received().size(), 1u);
}

// A connected pair of non-blocking stream sockets: [0] is mcp's end, [1] the app's.
struct Pair {
    // A value of -1 means there is no descriptor to close. closeApp puts it back after closing, so
    // the destructor does not close the same number twice.
    int fd[2] = {-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeApp() {
        ::close(fd[1]);
        fd[1] = -1;
    }
};

TEST(Exchange, ReportsARequestThatCannotBeWritten) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Pair gone;
    // With the peer gone the write fails at once, so the five-second deadline plays no part in
    // this half.
    gone.closeApp();
    EXPECT_EQ(exchange(gone.fd[0], "{}\n", deadline), failed("Вызов сервисов не передан"));

    // An app that takes nothing: the line does not fit into the buffers before the deadline.
    Pair stuck;
    // Small buffers on both sides keep the kernel from absorbing the whole line. With roomy ones
    // the write could succeed although nobody reads.
    int small = 4096;
    ::setsockopt(stuck.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(stuck.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // This deadline is taken afresh and kept short, because here the test really waits until it
    // passes.
    EXPECT_EQ(exchange(stuck.fd[0], std::string(kMaxRequestLine - 1, 'x') + "\n",
                       std::chrono::steady_clock::now() + 200ms),
              failed("Вызов сервисов не передан"));
}

TEST(Exchange, StopsReadingOneByteAfterTheLimit) {
    Pair p;
    const std::string big(kMaxReplyLine + 4096, 'x');
    // The first 64 KiB are already waiting when the exchange starts. The assertion also checks
    // that the non-blocking send took the whole block, since the thread continues from exactly
    // that offset.
    ASSERT_EQ(::send(p.fd[1], big.data(), 65536, 0), 65536);
    std::thread writer([&] {
        // Writes the rest and keeps the connection open: mcp must not wait for the end.
        std::string_view left = std::string_view(big).substr(65536);
        while (!left.empty()) {
            // MSG_NOSIGNAL turns a write to a closed end into an error, which ends the loop,
            // instead of a SIGPIPE that would kill the test program.
            const ssize_t n = ::send(p.fd[1], left.data(), left.size(), MSG_NOSIGNAL);
            if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno == EAGAIN) std::this_thread::yield();
            else break;
        }
    });
    EXPECT_EQ(exchange(p.fd[0], "{}\n", std::chrono::steady_clock::now() + 5s),
              failed("Ответ слишком большой; уменьшите страницу"));
    ::shutdown(p.fd[0], SHUT_RDWR);
    // The shutdown just before makes the next send fail. Without it the writer could retry on a
    // full buffer forever and this join would not return.
    writer.join();
}

TEST(Forward, ReportsAReplyNotReceived) {
    for (auto mode : {FakeEndpoint::Mode::Hold, FakeEndpoint::Mode::Reset}) {
        auto app = FakeEndpoint::tcp();
        app->script(mode);
        // The connect timeout is generous and the exchange timeout short, so that a silent app
        // runs out the second one. Silence and a reset give the same message, because in both
        // cases the call may already have taken effect.
        EXPECT_EQ(forwardCall(readCall(), envWith(app->address()), {.connectTimeout = 3s, .exchangeTimeout = 300ms}),
                  failed("Результат не получен; проверьте сохранённое предложение перед повтором"));
    }
    // A reply that has begun but does not end in time.
    auto app = FakeEndpoint::tcp();
    app->script(FakeEndpoint::Mode::Hold);
    EXPECT_EQ(forwardCall(readCall(), envWith(app->address()), {.connectTimeout = 3s, .exchangeTimeout = 300ms}).text,
              "Результат не получен; проверьте сохранённое предложение перед повтором");
}

// A success reply line of exactly size bytes, newline included.
std::string replyOfSize(std::size_t size) {
    const std::string head = "{\"ok\":true,\"result\":{\"p\":\"";
    const std::string tail = "\"}}\n";
    // The fixed parts take 26 + 4 = 30 bytes, so a size of 100 gets 70 filler bytes. A size below
    // 30 would wrap the unsigned subtraction.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(Forward, ReplyLimitIsInclusive) {
    auto app = FakeEndpoint::tcp();
    app->script(FakeEndpoint::Mode::Reply, replyOfSize(kMaxReplyLine));
    const CallOutcome ok = forwardCall(readCall(), envWith(app->address()));
    EXPECT_FALSE(ok.failed);
    // The wrapper around the result, newline included, is 22 bytes, so the returned text is the
    // limit less 22.
    EXPECT_EQ(ok.text.size(), kMaxReplyLine - std::string("{\"ok\":true,\"result\":}\n").size());
    // One size is a single byte over the limit and the other is a full MiB. Both must be reported
    // as too large, not as malformed or lost.
    for (std::size_t size : {kMaxReplyLine + 1, std::size_t{1} << 20}) {
        app->script(FakeEndpoint::Mode::Reply, replyOfSize(size));
        EXPECT_EQ(forwardCall(readCall(), envWith(app->address())),
                  failed("Ответ слишком большой; уменьшите страницу"));
    }
}

TEST(Forward, EachCallOpensItsOwnConnection) {
    auto app = FakeEndpoint::tcp();
    app->script(FakeEndpoint::Mode::Reply, "{\"ok\":false,\"error\":\"first\"}\n");
    EXPECT_EQ(forwardCall(readCall(), envWith(app->address())), failed("first"));
    // The second script differs in both outcome and text, so anything left over from the first
    // reply would show.
    app->script(FakeEndpoint::Mode::Reply, "{\"ok\":true,\"result\":{\"n\":2}}\n");
    EXPECT_EQ(forwardCall(readCall(), envWith(app->address())), (CallOutcome{"{\"n\":2}", false}));
    EXPECT_EQ(app->received().size(), 2u);
}

TEST(Forward, EndToEndThroughTheChecks) {
    auto app = FakeEndpoint::tcp();
    app->script(FakeEndpoint::Mode::Reply, "{\"ok\":true,\"result\":{\"accounts\":[]}}\n");
    // The operation argument appears twice with different values, to check that the later one is
    // the one forwarded.
    const std::string params = R"({"name":"services_draft","arguments":{"request_id":"draft-0001","account":")" +
                               std::string(64, 'c') +
                               R"(","payload":{"to":"a@b"},"operation":"mail.send","operation":"mail.manage"}})";
    EXPECT_EQ(serviceCall(params, envWith(app->address())), (CallOutcome{"{\"accounts\":[]}", false}));
    ASSERT_EQ(app->received().size(), 1u);
    // The tool name supplies the outer operation, "draft", while account and request_id move from
    // the arguments to the top level. The argument also called operation stays inside args, so the
    // two do not collide.
    EXPECT_EQ(app->received()[0], "{\"account\":\"" + std::string(64, 'c') +
                                      "\",\"args\":{\"operation\":\"mail.manage\",\"payload\":{\"to\":\"a@b\"}},"
                                      "\"lease\":\"" +
                                      kLease + "\",\"operation\":\"draft\",\"request_id\":\"draft-0001\",\"version\":1}\n");
}

// The name is printed when a case fails, since a table run in one loop does not otherwise tell
// which row was wrong.
struct ReplyCase {
    const char* name;
    std::string bytes;
    CallOutcome want;
};

TEST(ReadReply, EveryShapeOfTheReply) {
    // The three failures are separate stages: the reply is not a single well-formed line with the
    // expected members, ok is true but the result is not an object, or ok is not true and there is
    // no usable error text.
    const CallOutcome badReply = failed("Некорректный ответ сервисов");
    const CallOutcome badResult = failed("Некорректный результат сервисов");
    const CallOutcome refused = failed("Вызов сервиса не разрешён");
    // This is the longest error text passed on as it is. With one byte more the fixed refusal
    // takes its place, and the text is not shortened.
    const std::string max(4096, 'e');
    const std::vector<ReplyCase> cases = {
        {"success", "{\"ok\":true,\"result\":{\"a\":1}}\n", {"{\"a\":1}", false}},
        {"names in any case", "{\"OK\":true,\"Result\":{}}\n", {"{}", false}},
        {"last duplicate wins", "{\"ok\":false,\"ok\":true,\"result\":[],\"result\":{}}\n", {"{}", false}},
        {"carriage return before newline", "{\"ok\":true,\"result\":{}}\r\n", {"{}", false}},
        {"error passed on", "{\"ok\":false,\"error\":\"Нет доступа\"}\n", failed("Нет доступа")},
        {"error of 4096 bytes", "{\"ok\":false,\"error\":\"" + max + "\"}\n", failed(max.c_str())},
        {"error with escapes", "{\"ok\":false,\"error\":\"a\\nb\\u00e9\"}\n", failed("a\nb\xc3\xa9")},
        {"missing ok counts as false", "{\"error\":\"x\"}\n", failed("x")},
        {"empty", "", badReply},
        {"no final newline", "{\"ok\":true,\"result\":{}}", badReply},
        {"two lines", "{\"ok\":true,\"result\":{}}\n{\"ok\":true,\"result\":{}}\n", badReply},
        {"blank second line", "{\"ok\":true,\"result\":{}}\n\n", badReply},
        {"unknown member", "{\"ok\":true,\"result\":{},\"extra\":1}\n", badReply},
        {"not json", "ok\n", badReply},
        {"array", "[true]\n", badReply},
        {"null", "null\n", badReply},
        {"trailing data", "{\"ok\":true,\"result\":{}} {}\n", badReply},
        {"ok as text", "{\"ok\":\"true\",\"result\":{}}\n", badReply},
        {"error as number", "{\"ok\":false,\"error\":5}\n", badReply},
        {"invalid utf-8", "{\"ok\":false,\"error\":\"\xff\"}\n", badReply},
        {"result null", "{\"ok\":true,\"result\":null}\n", badResult},
        {"result list", "{\"ok\":true,\"result\":[]}\n", badResult},
        {"result text", "{\"ok\":true,\"result\":\"{}\"}\n", badResult},
        {"result missing", "{\"ok\":true}\n", badResult},
        {"empty error", "{\"ok\":false,\"error\":\"\"}\n", refused},
        {"error of 4097 bytes", "{\"ok\":false,\"error\":\"" + max + "e\"}\n", refused},
        {"no error", "{\"ok\":false}\n", refused},
        {"empty object", "{}\n", refused},
    };
    for (const auto& c : cases) EXPECT_EQ(readReply(c.bytes), c.want) << c.name;
}

TEST(ReadReply, ThroughTheEndpoint) {
    // A few shapes over a real connection, to see that the bytes are taken exactly as sent.
    auto app = FakeEndpoint::tcp();
    // The empty reply counts as malformed, unlike the held and reset connections above, which
    // count as a result not received.
    for (const char* reply : {"{\"ok\":true,\"result\":{}}", "{\"ok\":true,\"result\":{}}\n\n", ""}) {
        app->script(FakeEndpoint::Mode::Reply, reply);
        EXPECT_EQ(forwardCall(readCall(), envWith(app->address())), failed("Некорректный ответ сервисов")) << reply;
    }
}

}  // namespace
}  // namespace velmora::service_tools
