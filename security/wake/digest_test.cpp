/*
 * Tests DigestAuthorization() by its output alone. Worked examples with known answers fix the
 * hashes and the header layout, and a table of challenges fixes which syntax is accepted or
 * refused. The remaining tests cover the size limit, the spelling of the algorithm, the length of
 * the response and the fields left out when the challenge has no qop. The client nonce is an
 * argument, which makes the results repeatable.
 */
#include <gtest/gtest.h>

#include "security/wake/amt.h"

namespace velmora::wake {
namespace {

// RFC 7616 section 3.9.1.
constexpr const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr const char* kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// The two examples built from this differ in the algorithm alone. Its qop list offers auth-int as
// well, so they also show that auth is the one chosen.
std::string rfc7616Challenge(const std::string& algorithm) {
    return "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm + ", nonce=\"" +
           kNonce + "\", opaque=\"" + kOpaque + "\"";
}

TEST(DigestAuthorization, Rfc7616Md5Example) {
    const auto h = DigestAuthorization(rfc7616Challenge("MD5"), "Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                       kCnonce);
    ASSERT_TRUE(h.ok());
    // The whole header is compared, so a change in parameter order, spacing or quoting fails here
    // even when the hash is right. algorithm, qop and nc stand without quotes.
    EXPECT_EQ(*h, std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=\"") + kNonce +
                      "\", uri=\"/dir/index.html\", response=\"8ca523f5e9506fed4657c9700eebdbec\", algorithm=MD5, "
                      "qop=auth, nc=00000001, cnonce=\"" + kCnonce + "\", opaque=\"" + kOpaque + "\"");
}

TEST(DigestAuthorization, Rfc7616Sha256Example) {
    const auto h = DigestAuthorization(rfc7616Challenge("SHA-256"), "Mufasa", "Circle of Life", "GET",
                                       "/dir/index.html", kCnonce);
    ASSERT_TRUE(h.ok());
    // Same inputs as the MD5 example; the algorithm name and the response, now 64 hex digits, are
    // what differ.
    EXPECT_EQ(*h, std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=\"") + kNonce +
                      "\", uri=\"/dir/index.html\", response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db"
                      "5856cb6c1\", algorithm=SHA-256, qop=auth, nc=00000001, cnonce=\"" + kCnonce + "\", opaque=\"" +
                      kOpaque + "\"");
}

// With no qop the client nonce enters neither the hash nor the header, hence the argument
// "unused". The empty opaque of the challenge is not echoed, and MD5 is written out although the
// challenge named no algorithm.
TEST(DigestAuthorization, Rfc2069FormWithoutQop) {
    const auto h = DigestAuthorization(
        "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"\"", "Mufasa",
        "CircleOfLife", "GET", "/dir/index.html", "unused");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\", algorithm=MD5");
}

TEST(DigestAuthorization, Rfc2617ExampleResponse) {
    const auto h = DigestAuthorization(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
    ASSERT_TRUE(h.ok());
    // Here the response and the echoed opaque are searched for separately, so this test does not
    // depend on the rest of the layout.
    EXPECT_NE(h->find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << *h;
    EXPECT_NE(h->find(", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
}

struct ChallengeCase {
    std::string challenge;
    bool ok;
};
// Prints the challenge text for a failing row; it must share the namespace of ChallengeCase to be
// found.
void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.challenge; }


class ChallengeTable : public ::testing::TestWithParam<ChallengeCase> {};

// The other arguments stay fixed, so the verdict depends on the challenge alone. A refusal must
// also carry ErrAMT.
TEST_P(ChallengeTable, ChallengeIsJudged) {
    const auto h = DigestAuthorization(GetParam().challenge, "admin", "pw", "POST", "/wsman", "c0ffee");
    EXPECT_EQ(h.ok(), GetParam().ok) << GetParam().challenge;
    if (!h.ok()) {
        EXPECT_EQ(h.error(), ErrAMT);
    }
}

// The smallest kind of challenge that passes: realm and nonce, both non-empty. The rows below
// spell out variations of it.
const std::string kOk = "Digest realm=\"r\", nonce=\"n\"";

// The scheme match includes one space, so extra spaces are trimmed away but a tab after "Digest"
// is refused. Empty qop and algorithm values count as absent. In the row with realm's closing
// quote missing, the value runs on to the next quote and becomes "r, nonce=", and the n that
// follows is not a comma, so parsing stops. A space on either side of '=' is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Challenges, ChallengeTable,
    ::testing::Values(
        ChallengeCase{kOk, true}, ChallengeCase{"Digest realm=r,nonce=n", true},
        ChallengeCase{"Digest   realm=\"r\"  ,   nonce=\"n\"  ", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", qop=\"\"", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", algorithm=\"\"", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", algorithm=md5", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", stale=false, domain=\"/wsman\"", true},
        ChallengeCase{"Digest REALM=\"r\", Nonce=\"n\"", true},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", x_y-1=z", true},
        // scheme word
        ChallengeCase{"digest realm=\"r\", nonce=\"n\"", false}, ChallengeCase{"DIGEST realm=\"r\", nonce=\"n\"", false},
        ChallengeCase{"Basic realm=\"r\"", false}, ChallengeCase{"Digest  realm=\"r\", nonce=\"n\"", true},
        ChallengeCase{"Digest\trealm=\"r\", nonce=\"n\"", false}, ChallengeCase{"Digest", false},
        ChallengeCase{"Digest ", false},
        // algorithm and qop
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", qop=\"Auth\"", false},
        // realm and nonce
        ChallengeCase{"Digest nonce=\"n\"", false}, ChallengeCase{"Digest realm=\"\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\"", false}, ChallengeCase{"Digest realm=\"r\", nonce=\"\"", false},
        // syntax
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", realm=\"s\"", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", Realm=\"r\"", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\",", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\" ,  ", false},
        ChallengeCase{"Digest realm = \"r\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm= \"r\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm =\"r\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\" nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\",, nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\\\"x\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r, nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\r\n\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\nx\", nonce=\"n\"", false},
        ChallengeCase{"Digest 1realm=\"r\", nonce=\"n\"", false},
        ChallengeCase{"Digest _realm=\"r\", nonce=\"n\"", false},
        ChallengeCase{"Digest realm=\"r\", nonce=", false},
        ChallengeCase{"Digest realm=\"r\", nonce=\"n\", opaque", false}),
    [](const ::testing::TestParamInfo<ChallengeCase>& p) {
        // The index keeps the names unique, and the prefix shows the expected verdict. The doubled
        // space after the scheme stands among the refused rows but passes, so it is named
        // accepted_14.
        return (p.param.ok ? "accepted_" : "refused_") + std::to_string(p.index);
    });

TEST(DigestAuthorization, ChallengeSizeLimit) {
    const std::string base = "Digest realm=\"r\", nonce=\"";
    // The text before the nonce, the filler and the closing quote add up to exactly 4096 bytes:
    // the 1 subtracted leaves room for the quote.
    std::string fits = base + std::string(4096 - base.size() - 1, 'n') + "\"";
    // Guards the arithmetic above; if it were off, the next check would no longer test the limit
    // itself.
    ASSERT_EQ(fits.size(), 4096u);
    EXPECT_TRUE(DigestAuthorization(fits, "u", "p", "POST", "/wsman", "c").ok());
    // One filler character more gives 4097 bytes, the first size refused.
    std::string over = base + std::string(4096 - base.size(), 'n') + "\"";
    EXPECT_FALSE(DigestAuthorization(over, "u", "p", "POST", "/wsman", "c").ok());
}

TEST(DigestAuthorization, AuthPreferredAndAlgorithmWrittenUpperCase) {
    const auto h = DigestAuthorization("Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", algorithm=sha-256", "u",
                                       "p", "POST", "/wsman", "c0ffee");
    ASSERT_TRUE(h.ok());
    // The challenge says sha-256 in lower case, while the answer carries the upper-case name.
    EXPECT_NE(h->find(", algorithm=SHA-256, qop=auth, nc=00000001, cnonce=\"c0ffee\""), std::string::npos) << *h;
    // A challenge without opaque must not produce one in the answer.
    EXPECT_EQ(h->find("opaque"), std::string::npos);
}

TEST(DigestAuthorization, ResponseLengthFollowsAlgorithm) {
    auto responseOf = [](const std::string& challenge) {
        const auto h = DigestAuthorization(challenge, "u", "p", "POST", "/wsman", "c");
        EXPECT_TRUE(h.ok());
        // The 10 skips the characters of response=" so that at points to the first hex digit. The
        // next line takes what stands before the closing quote.
        const auto at = h->find("response=\"") + 10;
        return h->substr(at, h->find('"', at) - at);
    };
    // MD5 yields 16 bytes and SHA-256 yields 32, each written as two hex digits.
    EXPECT_EQ(responseOf("Digest realm=\"r\", nonce=\"n\"").size(), 32u);
    EXPECT_EQ(responseOf("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256").size(), 64u);
}

TEST(DigestAuthorization, WithoutQopHeaderCarriesNoCounterOrClientNonce) {
    const auto h = DigestAuthorization("Digest realm=\"r\", nonce=\"n\", opaque=\"o\"", "u", "p", "POST", "/wsman", "c");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->find("qop"), std::string::npos);
    // The equals sign is needed: a search for "nc" alone would match inside "nonce".
    EXPECT_EQ(h->find("nc="), std::string::npos);
    EXPECT_EQ(h->find("cnonce"), std::string::npos);
    // With the qop fields gone, opaque follows algorithm directly.
    EXPECT_NE(h->find(", algorithm=MD5, opaque=\"o\""), std::string::npos) << *h;
}

}  // namespace
}  // namespace velmora::wake
