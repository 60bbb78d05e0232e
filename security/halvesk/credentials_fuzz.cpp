// Arbitrary credentials lines: the strict read and the identity check end in one of their codes,
// and an accepted record written canonically reads back to the same record.
#include <cstdlib>
#include <set>
#include <string>

#include "base/crypto/base64.h"
#include "security/halvesk/credentials.h"

namespace {

const std::set<std::string> kReadCodes = {"invalid_json", "json_limits", "duplicate_or_invalid_key", "trailing_json",
                                          "invalid_schema"};
const std::set<std::string> kIdentityCodes = {"", "protected_credentials_invalid",
                                              "protected_credentials_device_mismatch"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto creds = halvesk::parseCredentials(line, 4096);
    if (!creds) {
        if (!kReadCodes.count(creds.code())) std::abort();
        return 0;
    }
    // The public key of the all-zero seed, so fuzzed device keys can match.
    static const std::string kDeviceKey = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
    if (!kIdentityCodes.count(creds->ValidateIdentity(kDeviceKey).code())) std::abort();
    std::string text = json::canonical(*creds);
    auto back = halvesk::parseCredentials(text, 4096 * 8);
    if (!back || back->Owner != creds->Owner || back->Device != creds->Device || back->Journal != creds->Journal)
        std::abort();
    return 0;
}
