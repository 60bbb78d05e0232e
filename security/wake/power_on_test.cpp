// PowerOn against the fake target on loopback, reached through an injected dialer.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "security/wake/amt.h"
#include "security/wake/testsupport/fake_amt.h"

namespace velmora::wake {
namespace {

using testing::Answer;
using testing::FakeAmt;
using testing::httpResponse;
using testing::TestCertificate;
using namespace std::chrono_literals;

// A private address that is not itself dialed: options() redirects the connection to loopback, an
// address that isPrivateAddress does not accept.
constexpr const char* kEndpoint = "https://192.168.1.20:16993/wsman";

// Runs PowerOn against a FakeAmt that plays scripted answers in order. A test calls start, then
// script, then run, and afterwards inspects the requests that arrived. The dialer from options()
// uses fake_, so start must come before a run that dials.
class PowerOnTest : public ::testing::Test {
protected:
    // The certificate is made once and shared by the tests of the suite. The directory comes first
    // because makeCertificate needs its path.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        cert_ = new TestCertificate(testing::makeCertificate(dir_->path(), "current"));
    }
    static void TearDownTestSuite() {
        delete cert_;
        delete dir_;
    }

    // Replaces the previous fake, so its requests and connections are counted afresh, while
    // dialed_ keeps growing within a test.
    void start(const TestCertificate& cert, FakeAmt::Options o = {}) { fake_ = std::make_unique<FakeAmt>(cert, o); }

    AMTConfig config(const TestCertificate& cert) const { return AMTConfig{kEndpoint, cert.pin, "admin", "P@ssw0rd!"}; }
    AMTConfig config() const { return config(*cert_); }

    ClientOptions options() {
        ClientOptions o;
        // Records the address the client asked for, then connects to the fake instead. The port is
        // read at dial time, so a restarted fake is followed. The lambda holds this and must not
        // outlive the fixture.
        o.dial = [this](const std::string& host, const std::string& port, const Context& ctx, Deadline until) {
            dialed_.push_back(host + " " + port);
            return dialTcp("127.0.0.1", std::to_string(fake_->port()), ctx, until);
        };
        return o;
    }

    Status run(const AMTConfig& c, const Context& ctx = Context::background()) { return c.PowerOn(ctx, options()); }
    Status run() { return run(config()); }

    static testing::TempDir* dir_;
    static TestCertificate* cert_;
    std::unique_ptr<FakeAmt> fake_;
    std::vector<std::string> dialed_;
};

testing::TempDir* PowerOnTest::dir_ = nullptr;
TestCertificate* PowerOnTest::cert_ = nullptr;

// Walks through the full exchange: an identify request without credentials, then the power request
// that answers the challenge.
TEST_F(PowerOnTest, ConfirmedPowerOn) {
    start(*cert_);
    fake_->script({fake_->challenge(", qop=\"auth\", opaque=\"op4\""), fake_->confirm()});
    ASSERT_TRUE(run().ok());

    const auto got = fake_->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(dialed_.front(), "192.168.1.20 16993");
    for (const auto& r : got) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/wsman");
        EXPECT_EQ(r.headers.at("content-type"), "application/soap+xml;charset=UTF-8");
        EXPECT_EQ(r.headers.at("host"), "192.168.1.20:16993");
    }
    EXPECT_EQ(got[0].headers.count("authorization"), 0u);
    EXPECT_EQ(got[0].body, AMTIdentifySOAP());
    // The id is random, so it is read back from the second body and then used to rebuild the
    // expected message and cnonce.
    const std::string id = testing::messageIdOf(got[1].body);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(got[1].body, AMTPowerOnSOAP(kEndpoint, id));
    EXPECT_TRUE(fake_->authorized(got[1]));
    const std::string& auth = got[1].headers.at("authorization");
    EXPECT_NE(auth.find("cnonce=\"" + id + "\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("opaque=\"op4\""), std::string::npos) << auth;
    // The kept-alive connection carries both requests.
    EXPECT_EQ(got[1].connection, 1);
    EXPECT_EQ(fake_->connections(), 1);
}

// Covers a challenge with no extra parameters, SHA-256 with a list of qop values, and a quoted
// lower-case algorithm name with stale=FALSE. Each variant gets a new fake.
TEST_F(PowerOnTest, ChallengeVariantsThatConfirm) {
    for (const std::string& extra : {std::string(""), std::string(", algorithm=SHA-256, qop=\"auth,auth-int\""),
                                    std::string(", algorithm=\"md5\", qop=\"auth\", stale=FALSE")}) {
        start(*cert_);
        fake_->script({fake_->challenge(extra), fake_->confirm()});
        EXPECT_TRUE(run().ok()) << extra;
        const auto got = fake_->received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(fake_->authorized(got[1])) << extra;
    }
}

// Upper-case hex digits must match the same certificate as the pin that makeCertificate supplied.
TEST_F(PowerOnTest, PinOfEitherCase) {
    start(*cert_);
    fake_->script({fake_->challenge(), fake_->confirm()});
    AMTConfig c = config();
    for (char& ch : c.certificateSHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(run(c).ok());
}

// The brackets belong to the URL and the Host header; the dialer gets the bare address.
TEST_F(PowerOnTest, IPv6EndpointIsDialedByAddress) {
    start(*cert_);
    fake_->script({fake_->challenge(), fake_->confirm()});
    AMTConfig c = config();
    c.endpoint = "https://[fd00::20]:16993/wsman";
    ASSERT_TRUE(run(c).ok());
    EXPECT_EQ(dialed_.front(), "fd00::20 16993");
    EXPECT_EQ(fake_->received()[0].headers.at("host"), "[fd00::20]:16993");
}

// The digest made from the first connection's challenge has to work on a second connection, since
// the target drops the first after its 401.
TEST_F(PowerOnTest, ServerClosingAfterChallengeGetsANewConnection) {
    start(*cert_);
    Answer closing = fake_->challenge();
    closing.close = true;
    fake_->script({closing, fake_->confirm()});
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(fake_->connections(), 2);
}

TEST_F(PowerOnTest, AnswerReadToTheEndOfTheConnection) {
    start(*cert_);
    Answer unframed{[](const testing::Received& r) {
        return "HTTP/1.1 200 OK\r\n\r\n" + testing::powerOkBody(testing::messageIdOf(r.body));
    }};
    // The answer has no length, so the close is what marks the end of its body; without it the
    // client would go on waiting.
    unframed.close = true;
    fake_->script({fake_->challenge(), unframed});
    EXPECT_TRUE(run().ok());
}

// The empty request list shows that the pin is checked before even the identify request leaves.
TEST_F(PowerOnTest, WrongPinSendsNothing) {
    start(*cert_);
    fake_->script({fake_->challenge(), fake_->confirm()});
    AMTConfig c = config();
    // Picks a digit that differs from the present one, so the pin is wrong whatever the
    // certificate hashes to.
    c.certificateSHA256[0] = c.certificateSHA256[0] == '0' ? '1' : '0';
    EXPECT_EQ(run(c).error(), ErrAMT);
    EXPECT_TRUE(fake_->received().empty());
}

// Each run uses the pin of the certificate it is served, so only the validity dates can cause the
// refusal.
TEST_F(PowerOnTest, CertificateOutsideItsValidityFails) {
    const auto expired = testing::makeCertificate(dir_->path(), "expired", "20200101000000Z", "20200102000000Z");
    const auto future = testing::makeCertificate(dir_->path(), "future", "20900101000000Z", "20900102000000Z");
    for (const auto* cert : {&expired, &future}) {
        start(*cert);
        fake_->script({fake_->challenge(), fake_->confirm()});
        EXPECT_EQ(run(config(*cert)).error(), ErrAMT);
        EXPECT_TRUE(fake_->received().empty());
    }
}

// Replaces the client's clock to test one second before and after the window as well as both of
// its end points. The window is one day, so notAfter is notBefore plus 86400 seconds.
TEST_F(PowerOnTest, ValidityBoundsAreInclusive) {
    static const auto cert = testing::makeCertificate(dir_->path(), "window", "20300101000000Z", "20300102000000Z");
    const std::time_t notBefore = 1893456000;  // 2030-01-01T00:00:00Z
    const std::time_t notAfter = notBefore + 86400;
    struct Case {
        std::time_t now;
        bool ok;
    };
    for (const auto& [now, ok] : {Case{notBefore - 1, false}, Case{notBefore, true}, Case{notAfter, true},
                                  Case{notAfter + 1, false}}) {
        start(cert);
        fake_->script({fake_->challenge(), fake_->confirm()});
        ClientOptions o = options();
        // The init-capture makes a copy of now, because a structured binding cannot be captured by
        // plain name before C++20.
        o.now = [now = now] { return now; };
        EXPECT_EQ(config(cert).PowerOn(Context::background(), o).ok(), ok) << now;
    }
}

// First answers that must stop the exchange: a success without a challenge, a 401 with a missing,
// empty or unsupported challenge, a 403 and a redirect.
TEST_F(PowerOnTest, IdentifyMustDrawAChallenge) {
    const std::vector<Answer> firsts = {
        Answer{[](const testing::Received&) { return httpResponse(200, "<x/>"); }},
        Answer{[](const testing::Received&) { return httpResponse(401, ""); }},
        Answer{[](const testing::Received&) { return httpResponse(401, "", {"WWW-Authenticate:"}); }},
        Answer{[](const testing::Received&) { return httpResponse(401, "", {"WWW-Authenticate: Basic realm=\"x\""}); }},
        Answer{[](const testing::Received&) {
            return httpResponse(401, "", {"WWW-Authenticate: Digest realm=\"x\", nonce=\"n\", algorithm=MD5-sess"});
        }},
        Answer{[](const testing::Received&) { return httpResponse(403, ""); }},
        Answer{[](const testing::Received&) {
            return httpResponse(307, "", {"Location: https://192.168.1.21:16993/wsman"});
        }},
    };
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        start(*cert_);
        // A confirming answer waits in second place, so a client that wrongly went on could
        // succeed; the single received request shows that it stopped.
        fake_->script({firsts[i], fake_->confirm()});
        EXPECT_EQ(run().error(), ErrAMT) << i;
        EXPECT_EQ(fake_->received().size(), 1u) << i;
    }
}

// Second answers that must not count as success. Some have the wrong status, even with a
// confirming body; others have status 200 but a foreign message id, a return value of 1 or none,
// or only 5 of 10 promised bytes.
TEST_F(PowerOnTest, PowerAnswerMustConfirm) {
    auto body = [](const std::string& returnValue) {
        // returnValue is captured by value because the answer runs after body has returned.
        return Answer{[returnValue](const testing::Received& r) {
            return httpResponse(200, testing::powerOkBody(testing::messageIdOf(r.body), returnValue));
        }};
    };
    const std::vector<Answer> answers = {
        Answer{[](const testing::Received&) { return httpResponse(401, ""); }},
        Answer{[](const testing::Received&) { return httpResponse(500, ""); }},
        Answer{[](const testing::Received& r) {
            return httpResponse(202, testing::powerOkBody(testing::messageIdOf(r.body)));
        }},
        Answer{[](const testing::Received&) {
            return httpResponse(307, "", {"Location: https://192.168.1.20:16993/wsman"});
        }},
        Answer{[](const testing::Received&) { return httpResponse(200, testing::powerOkBody("0123")); }},
        body("1"),
        body(""),
        Answer{[](const testing::Received&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"); }},
    };
    for (std::size_t i = 0; i < answers.size(); ++i) {
        start(*cert_);
        Answer a = answers[i];
        // Closing after the answer lets the short body end at once as a truncated one, without
        // waiting for a timeout.
        a.close = true;
        // The third answer would serve a retry or a followed redirect; the count of two requests
        // shows that neither happened.
        fake_->script({fake_->challenge(), a, fake_->confirm()});
        EXPECT_EQ(run().error(), ErrAMT) << i;
        EXPECT_EQ(fake_->received().size(), 2u) << i;
    }
}

// Pads a valid confirmation with spaces, so size alone decides: 65536 bytes pass and 65537 fail.
TEST_F(PowerOnTest, BodyLimit) {
    auto padded = [](std::size_t size) {
        return Answer{[size](const testing::Received& r) {
            std::string b = testing::powerOkBody(testing::messageIdOf(r.body));
            // The padding is an unsigned difference, so size must not be smaller than the unpadded
            // body.
            b.append(size - b.size(), ' ');
            return httpResponse(200, b);
        }};
    };
    start(*cert_);
    fake_->script({fake_->challenge(), padded(65536)});
    EXPECT_TRUE(run().ok());
    start(*cert_);
    fake_->script({fake_->challenge(), padded(65537)});
    EXPECT_EQ(run().error(), ErrAMT);
    // Without Content-Length, the limit holds for a body read to the end of the connection.
    start(*cert_);
    Answer unframed{[](const testing::Received& r) {
        std::string b = testing::powerOkBody(testing::messageIdOf(r.body));
        b.append(65537 - b.size(), ' ');
        return "HTTP/1.1 200 OK\r\n\r\n" + b;
    }};
    unframed.close = true;
    fake_->script({fake_->challenge(), unframed});
    EXPECT_EQ(run().error(), ErrAMT);
}

// The target answers the identify request and then stalls on the power request. Two received
// requests show that the timeout struck while waiting for the second answer.
TEST_F(PowerOnTest, SlowTargetTimesOut) {
    start(*cert_);
    Answer stall;
    stall.stall = true;
    fake_->script({fake_->challenge(), stall});
    ClientOptions o = options();
    o.requestTimeout = 400ms;
    EXPECT_EQ(config().PowerOn(Context::background(), o).error(), ErrAMT);
    EXPECT_EQ(fake_->received().size(), 2u);
}

// The connection is accepted but the handshake does not proceed, so the count of one connection
// separates this case from a failed dial.
TEST_F(PowerOnTest, SilentHandshakeTimesOut) {
    FakeAmt::Options silent;
    silent.stallHandshake = true;
    start(*cert_, silent);
    ClientOptions o = options();
    o.handshakeTimeout = 100ms;
    EXPECT_EQ(config().PowerOn(Context::background(), o).error(), ErrAMT);
    EXPECT_EQ(fake_->connections(), 1);
}

// Three ways for the caller to end the call: a deadline that passes during the first answer, a
// cancellation from another thread, and a deadline that is over before the start.
TEST_F(PowerOnTest, CallerDeadlineAndCancellationEndTheCall) {
    Answer stall;
    stall.stall = true;
    start(*cert_);
    fake_->script({stall});
    EXPECT_EQ(run(config(), Context::withTimeout(150ms)).error(), ErrAMT);

    start(*cert_);
    fake_->script({fake_->challenge(), stall});
    const Context ctx = Context::background();
    // The thread cancels its own copy of ctx, so the test relies on copies sharing one
    // cancellation state.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    EXPECT_EQ(run(config(), ctx).error(), ErrAMT);
    canceller.join();

    start(*cert_);
    fake_->script({fake_->challenge(), fake_->confirm()});
    // With the deadline already past, the call must fail before it connects, hence the count of
    // zero connections.
    const Context over = Context::withDeadline(SteadyClock::now() - 1ms);
    EXPECT_EQ(run(config(), over).error(), ErrAMT);
    EXPECT_EQ(fake_->connections(), 0);
}

// A further answer is scripted after the refused one, so a repeated attempt would show up as a
// third request.
TEST_F(PowerOnTest, WrongPasswordIsNotRetried) {
    start(*cert_);
    fake_->script({fake_->challenge(), fake_->confirm(), fake_->confirm()});
    AMTConfig c = config();
    c.password = "wrong";
    EXPECT_EQ(run(c).error(), ErrAMT);
    EXPECT_EQ(fake_->received().size(), 2u);
}

// No fake is started here: the dialer fails by itself, and PowerOn must return that as its
// ordinary error.
TEST_F(PowerOnTest, DialFailureFails) {
    ClientOptions o;
    o.dial = [](const std::string&, const std::string&, const Context&, Deadline) -> Result<int> { return ErrAMT; };
    EXPECT_EQ(config().PowerOn(Context::background(), o).error(), ErrAMT);
}

}  // namespace
}  // namespace velmora::wake
