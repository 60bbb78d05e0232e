/*
 * Checks validatePowerResponse with a table of XML answers, each marked as accepted or refused,
 * plus separate tests for the size limit and for a full answer with extra headers. The small
 * builders nest into each other: relates fills the header, ret goes into output, and envelope
 * wraps both and binds the prefixes s, a and g that the fragments rely on. Most refused cases
 * differ from the plain accepted one in a single point, so a failure points to the rule that
 * changed.
 */
#include <gtest/gtest.h>

#include "security/wake/amt.h"

namespace velmora::wake {
namespace {

// The id that every table case is judged against; relates() puts it behind "uuid:" by default.
constexpr const char* kId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The URIs are spelled out here instead of using the constants from the ns namespace, so an
// accidental edit of those constants makes the accepted cases fail.
const std::string kEnv = "http://www.w3.org/2003/05/soap-envelope";
const std::string kAddr = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
const std::string kCim = "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService";

// Envelope is level 1, Header and Body are level 2, so whatever is passed in begins at level 3.
// Fragments using s:, a: or g: are only well formed inside this wrapper, since the prefixes are
// bound on the root.
std::string envelope(const std::string& header, const std::string& body) {
    return "<s:Envelope xmlns:s=\"" + kEnv + "\" xmlns:a=\"" + kAddr + "\" xmlns:g=\"" + kCim + "\"><s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}
// The text goes in unescaped, so a case can also pass padded, foreign or differently cased ids.
std::string relates(const std::string& text = std::string("uuid:") + kId) {
    return "<a:RelatesTo>" + text + "</a:RelatesTo>";
}
// An empty inner string gives an output element without a return value, which the noReturn and
// returnOutsideOutputOnly cases use.
std::string output(const std::string& inner) {
    return "<g:RequestPowerStateChange_OUTPUT>" + inner + "</g:RequestPowerStateChange_OUTPUT>";
}
std::string ret(const std::string& v) { return "<g:ReturnValue>" + v + "</g:ReturnValue>"; }

struct BodyCase {
    std::string name;
    std::string body;
    bool ok;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BodyCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }


class PowerResponseTable : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PowerResponseTable, Judged) {
    // The document is added to the message because the case name alone does not show the XML that
    // was judged.
    EXPECT_EQ(validatePowerResponse(GetParam().body, kId), GetParam().ok) << GetParam().body;
}

// Probes the depth limit inside the output element. g:Other sits at level 4, so extra = 12 reaches
// level 16 and is accepted, while 13 reaches level 17 and is refused.
std::string nested(int extra) {
    std::string open, close;
    for (int i = 0; i < extra; ++i) {
        open += "<x>";
        close = "</x>" + close;
    }
    return envelope(relates(), output(ret("0") + "<g:Other>" + open + close + "</g:Other>"));
}

// Probes the same limit inside the header, where the first x is at level 3: 14 levels end at 16
// and pass, 15 end at 17 and are refused.
std::string deepInHeader(int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<x>";
        close = "</x>" + close;
    }
    return envelope(relates() + open + close, output(ret("0")));
}

// The accepted cases come first, then those on the return value, on RelatesTo and on the
// structure. Names become part of the test names, so they must be unique and use only letters,
// digits and underscores. relatesInBody is accepted because RelatesTo is counted wherever it
// stands. returnOtherNamespace is refused although a good ReturnValue follows, and
// entityDeclaration is refused at the DOCTYPE, before the entity could supply the 0.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PowerResponseTable,
    ::testing::Values(
        BodyCase{"plain", envelope(relates(), output(ret("0"))), true},
        BodyCase{"spaces", envelope(relates(), output(ret("  0 \n"))), true},
        BodyCase{"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + envelope(relates(), output(ret("0"))),
                 true},
        BodyCase{"declarationLowerCase",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + envelope(relates(), output(ret("0"))), true},
        BodyCase{"commentsAndPI", "<!-- a --><?pi x?>" + envelope(relates(), output("<!-- c -->" + ret("0"))), true},
        BodyCase{"defaultNamespaces",
                 "<Envelope xmlns=\"" + kEnv + "\"><Header><RelatesTo xmlns=\"" + kAddr + "\">uuid:" + kId +
                     "</RelatesTo></Header><Body><RequestPowerStateChange_OUTPUT xmlns=\"" + kCim +
                     "\"><ReturnValue>0</ReturnValue></RequestPowerStateChange_OUTPUT></Body></Envelope>",
                 true},
        BodyCase{"relatesInBody", envelope("", output(ret("0") + relates())), true},
        BodyCase{"cdata", envelope("<a:RelatesTo><![CDATA[uuid:" + std::string(kId) + "]]></a:RelatesTo>",
                                   output(ret("0"))),
                 true},
        BodyCase{"entity", envelope("<a:RelatesTo>&#117;uid:" + std::string(kId) + "</a:RelatesTo>", output(ret("0"))),
                 true},
        BodyCase{"depth16", deepInHeader(14), true},
        BodyCase{"depth17", deepInHeader(15), false},
        BodyCase{"deepInOutput", nested(12), true},
        BodyCase{"tooDeepInOutput", nested(13), false},
        // return value
        BodyCase{"zeroZero", envelope(relates(), output(ret("00"))), false},
        BodyCase{"one", envelope(relates(), output(ret("1"))), false},
        BodyCase{"empty", envelope(relates(), output(ret(""))), false},
        BodyCase{"selfClosed", envelope(relates(), output("<g:ReturnValue/>")), false},
        BodyCase{"plusZero", envelope(relates(), output(ret("+0"))), false},
        BodyCase{"twoReturns", envelope(relates(), output(ret("0") + ret("0"))), false},
        BodyCase{"noReturn", envelope(relates(), output("")), false},
        BodyCase{"returnOtherNamespace",
                 envelope(relates(), output("<a:ReturnValue>0</a:ReturnValue>" + ret("0"))), false},
        BodyCase{"returnTooDeep", envelope(relates(), output("<g:Wrap>" + ret("0") + "</g:Wrap>")), false},
        BodyCase{"returnWithChild", envelope(relates(), output("<g:ReturnValue>0<x/></g:ReturnValue>")), false},
        BodyCase{"returnOutsideOutputOnly", envelope(relates() + ret("0"), output("")), false},
        // relates to
        BodyCase{"noRelates", envelope("", output(ret("0"))), false},
        BodyCase{"twoRelates", envelope(relates() + relates(), output(ret("0"))), false},
        BodyCase{"relatesSpaced", envelope(relates(std::string(" uuid:") + kId + " "), output(ret("0"))), false},
        BodyCase{"relatesOther", envelope(relates("uuid:00000000000000000000000000000000"), output(ret("0"))), false},
        BodyCase{"relatesNoPrefix", envelope(relates(kId), output(ret("0"))), false},
        BodyCase{"relatesUpper", envelope(relates(std::string("UUID:") + kId), output(ret("0"))), false},
        BodyCase{"relatesWrongNamespace",
                 envelope("<g:RelatesTo>uuid:" + std::string(kId) + "</g:RelatesTo>", output(ret("0"))), false},
        // structure
        BodyCase{"extraInBody", envelope(relates(), output(ret("0")) + "<g:Extra/>"), false},
        BodyCase{"twoOutputs", envelope(relates(), output(ret("0")) + output("")), false},
        BodyCase{"noOutput", envelope(relates(), ""), false},
        BodyCase{"outputWrongNamespace",
                 envelope(relates(), "<a:RequestPowerStateChange_OUTPUT>" + ret("0") +
                                         "</a:RequestPowerStateChange_OUTPUT>"),
                 false},
        BodyCase{"fault", envelope(relates(), "<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code></s:Fault>"),
                 false},
        BodyCase{"twoBodies",
                 "<s:Envelope xmlns:s=\"" + kEnv + "\" xmlns:a=\"" + kAddr + "\" xmlns:g=\"" + kCim + "\"><s:Header>" +
                     relates() + "</s:Header><s:Body>" + output(ret("0")) + "</s:Body><s:Body></s:Body></s:Envelope>",
                 false},
        BodyCase{"bodyNested",
                 "<s:Envelope xmlns:s=\"" + kEnv + "\" xmlns:a=\"" + kAddr + "\" xmlns:g=\"" + kCim + "\"><s:Header>" +
                     relates() + "<s:Body></s:Body></s:Header><s:Body>" + output(ret("0")) + "</s:Body></s:Envelope>",
                 false},
        BodyCase{"rootNotEnvelope", "<s:Body xmlns:s=\"" + kEnv + "\"/>", false},
        BodyCase{"soap11Envelope",
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:a=\"" + kAddr +
                     "\" xmlns:g=\"" + kCim + "\"><s:Header>" + relates() + "</s:Header><s:Body>" + output(ret("0")) +
                     "</s:Body></s:Envelope>",
                 false},
        BodyCase{"doctype", "<!DOCTYPE x>" + envelope(relates(), output(ret("0"))), false},
        BodyCase{"entityDeclaration",
                 "<!DOCTYPE s:Envelope [<!ENTITY z \"0\">]>" + envelope(relates(), output(ret("&z;"))), false},
        BodyCase{"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + envelope(relates(), output(ret("0"))),
                 false},
        BodyCase{"badUtf8", envelope(relates(), output(ret("0") + "<g:N>\xff</g:N>")), false},
        BodyCase{"unboundPrefix", envelope(relates(), output(ret("0") + "<q:N/>")), false},
        BodyCase{"truncated", envelope(relates(), output(ret("0"))).substr(0, 300), false},
        BodyCase{"trailingElement", envelope(relates(), output(ret("0"))) + "<x/>", false},
        BodyCase{"emptyBody", "", false}),
    [](const ::testing::TestParamInfo<BodyCase>& p) { return p.param.name; });

TEST(PowerResponse, SizeLimit) {
    const std::string base = envelope(relates(), output(ret("0")));
    // White space after the root element is still well formed, so padding changes the size and
    // nothing else. The base must stay shorter than 65536, or the unsigned subtraction would wrap
    // around.
    const std::string fits = base + std::string(65536 - base.size(), ' ');
    ASSERT_EQ(fits.size(), 65536u);
    EXPECT_TRUE(validatePowerResponse(fits, kId));
    // One more space makes 65537 bytes, which is refused by size alone.
    EXPECT_FALSE(validatePowerResponse(fits + " ", kId));
}

TEST(PowerResponse, FakeTargetAnswerShape) {
    // The answer a target sends, with its header elements around RelatesTo.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a:Envelope xmlns:a=\"" + kEnv + "\" xmlns:b=\"" + kAddr +
        "\" xmlns:g=\"" + kCim + "\"><a:Header><b:To>" + kAddr + "/role/anonymous</b:To><b:RelatesTo>uuid:" + kId +
        "</b:RelatesTo><b:Action a:mustUnderstand=\"true\">" + kCim +
        "/RequestPowerStateChangeResponse</b:Action></a:Header><a:Body><g:RequestPowerStateChange_OUTPUT>"
        "<g:ReturnValue>0</g:ReturnValue></g:RequestPowerStateChange_OUTPUT></a:Body></a:Envelope>";
    // Here the prefix a stands for the envelope and b for addressing, unlike in envelope(), so
    // passing depends on resolved URIs and not on prefixes. The To and Action headers are read
    // over.
    EXPECT_TRUE(validatePowerResponse(body, kId));
    // The same document with an expected id that differs only in its last digit, so the refusal
    // can come only from the RelatesTo comparison.
    EXPECT_FALSE(validatePowerResponse(body, "0f1e2d3c4b5a69788796a5b4c3d2e1f1"));
}

}  // namespace
}  // namespace velmora::wake
