/*
 * Compares the generated requests with complete expected strings, so any change in element order,
 * prefixes or white space shows up as a failure. A further test looks only at how the endpoint is
 * escaped. The expected texts repeat the namespace URIs literally and so guard the shared
 * constants too.
 */
#include <gtest/gtest.h>

#include "security/wake/amt.h"

namespace velmora::wake {
namespace {

// The request takes no arguments, so this one string covers its whole output. The explicit closing
// tag of Identify counts as well: a self-closed element would mean the same in XML but fail here.
TEST(Soap, IdentifyGolden) {
    EXPECT_EQ(AMTIdentifySOAP(),
              "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><Identify "
              "xmlns=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\"></Identify></s:Body>"
              "</s:Envelope>");
}

// Endpoint and id contain nothing that needs escaping, so they appear here exactly as passed in.
// The power service URI is expected three times: in the Action, as the header ResourceURI and as
// the namespace of the input element.
TEST(Soap, PowerOnGolden) {
    const std::string expected =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\">"
        "<s:Header>"
        "<a:To>https://192.168.1.20:16993/wsman</a:To>"
        "<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
        "<a:Action>http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService/"
        "RequestPowerStateChange</a:Action>"
        "<a:MessageID>uuid:00112233445566778899aabbccddeeff</a:MessageID>"
        "<w:ResourceURI>http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService</w:ResourceURI>"
        "<w:SelectorSet>"
        "<w:Selector Name=\"CreationClassName\">CIM_PowerManagementService</w:Selector>"
        "<w:Selector Name=\"Name\">Intel(r) AMT Power Management Service</w:Selector>"
        "<w:Selector Name=\"SystemCreationClassName\">CIM_ComputerSystem</w:Selector>"
        "<w:Selector Name=\"SystemName\">Intel(r) AMT</w:Selector>"
        "</w:SelectorSet>"
        "</s:Header>"
        "<s:Body>"
        "<p:RequestPowerStateChange_INPUT "
        "xmlns:p=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService\">"
        "<p:PowerState>2</p:PowerState>"
        "<p:ManagedElement>"
        "<a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>"
        "<a:ReferenceParameters>"
        "<w:ResourceURI>http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ComputerSystem</w:ResourceURI>"
        "<w:SelectorSet>"
        "<w:Selector Name=\"CreationClassName\">CIM_ComputerSystem</w:Selector>"
        "<w:Selector Name=\"Name\">ManagedSystem</w:Selector>"
        "</w:SelectorSet>"
        "</a:ReferenceParameters>"
        "</p:ManagedElement>"
        "</p:RequestPowerStateChange_INPUT>"
        "</s:Body>"
        "</s:Envelope>";
    // The id is passed without "uuid:"; the builder adds that prefix.
    EXPECT_EQ(AMTPowerOnSOAP("https://192.168.1.20:16993/wsman", "00112233445566778899aabbccddeeff"), expected);
}

// Runs the five characters &, <, >, and both quotes through the endpoint. Finding the escaped text
// between the a:To tags also proves that nothing was escaped twice.
TEST(Soap, EndpointIsEscaped) {
    const std::string s = AMTPowerOnSOAP("https://x/<a&b>\"'", "id");
    EXPECT_NE(s.find("<a:To>https://x/&lt;a&amp;b&gt;&#34;&#39;</a:To>"), std::string::npos) << s;
}

}  // namespace
}  // namespace velmora::wake
