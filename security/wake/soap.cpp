/*
 * Builds the two SOAP requests, identify and power on, as plain strings by joining literals, the
 * namespace constants and the caller's values. Caller values pass through escape before they are
 * joined, while the fixed texts go in as they are. The output is deterministic down to the byte
 * for given arguments.
 */
#include "security/wake/soap.h"

#include "security/wake/amt.h"

namespace velmora::wake {

namespace {

// Goes over the input once, so the ampersands it writes are not escaped again: "a&b" gives
// "a&amp;b". Tab, line feed and carriage return become character references because XML parsers
// normalize them when they appear raw, at least in attributes. Other bytes are copied unchanged.
std::string escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The views may point at temporaries such as the results of escape() and selector(), because those
// live until the full expression ends. Do not keep such a list beyond the call.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto p : parts) out.append(p);
    return out;
}

// Neither argument is escaped, so pass only text without markup characters, as the fixed selectors
// below do.
std::string selector(std::string_view name, std::string_view value) {
    return cat({"<w:Selector Name=\"", name, "\">", value, "</w:Selector>"});
}

}  // namespace

std::string AMTIdentifySOAP() {
    return cat({"<s:Envelope xmlns:s=\"", ns::kSoap, "\"><s:Body><Identify xmlns=\"", ns::kIdentity,
                "\"></Identify></s:Body></s:Envelope>"});
}

// The id is sent behind "uuid:", the same form validatePowerResponse expects back in RelatesTo;
// pass the bare id to both.
std::string AMTPowerOnSOAP(std::string_view endpoint, std::string_view messageID) {
    const std::string anonymous = cat({ns::kAddressing, "/role/anonymous"});
    return cat({"<s:Envelope xmlns:s=\"", ns::kSoap, "\" xmlns:a=\"", ns::kAddressing, "\" xmlns:w=\"", ns::kWsman,
                "\"><s:Header><a:To>", escape(endpoint), "</a:To><a:ReplyTo><a:Address>", anonymous,
                "</a:Address></a:ReplyTo><a:Action>", ns::kPowerService,
                "/RequestPowerStateChange</a:Action><a:MessageID>uuid:", escape(messageID),
                "</a:MessageID><w:ResourceURI>", ns::kPowerService, "</w:ResourceURI><w:SelectorSet>",
                selector("CreationClassName", "CIM_PowerManagementService"),
                selector("Name", "Intel(r) AMT Power Management Service"),
                selector("SystemCreationClassName", "CIM_ComputerSystem"), selector("SystemName", "Intel(r) AMT"),
                "</w:SelectorSet></s:Header><s:Body><p:RequestPowerStateChange_INPUT xmlns:p=\"", ns::kPowerService,
                "\"><p:PowerState>2</p:PowerState><p:ManagedElement><a:Address>", anonymous,
                "</a:Address><a:ReferenceParameters><w:ResourceURI>", ns::kComputerSystem,
                "</w:ResourceURI><w:SelectorSet>", selector("CreationClassName", "CIM_ComputerSystem"),
                selector("Name", "ManagedSystem"),
                "</w:SelectorSet></a:ReferenceParameters></p:ManagedElement></p:RequestPowerStateChange_INPUT>"
                "</s:Body></s:Envelope>"});
}

}  // namespace velmora::wake
