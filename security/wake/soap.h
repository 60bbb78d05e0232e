// Namespace URIs of the WS-Management requests and answers.
#pragma once

#include <string>
#include <string_view>

namespace velmora::wake::ns {

// These strings go into the requests and are also compared character by character with the names
// expat resolves in answers, so changing one affects both directions.
inline constexpr std::string_view kSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kWsman = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
inline constexpr std::string_view kIdentity = "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
// Serves as element namespace, as ResourceURI and as the start of the Action URI.
inline constexpr std::string_view kPowerService =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService";
inline constexpr std::string_view kComputerSystem =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ComputerSystem";

}  // namespace velmora::wake::ns
