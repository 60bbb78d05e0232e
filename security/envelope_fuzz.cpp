// A request line from outside through the strict read and every stage of Verify.
#include <cstdint>
#include <string_view>

#include "base/json/strict.h"
#include "security/envelope.h"
#include "security/testsupport/request_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const velmora::security::testsupport::Fixture fixture;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = velmora::json::strictRead<velmora::security::Request>(text);
    if (!request) return 0;
    auto v = velmora::security::Verify(*request, fixture.p, velmora::asBytes(fixture.payload), fixture.now);
    if (v.ok() && v->RequestHash != velmora::security::requestHash(*request)) __builtin_trap();
    return 0;
}
