// Outside input of the Intel AMT client: the target's HTTP answer, its XML body, its digest
// challenge, and the configured endpoint. The first byte picks the parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "security/wake/amt.h"
#include "security/wake/endpoint.h"
#include "security/wake/http_response.h"

using namespace velmora;
using namespace velmora::wake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            std::size_t pos = 0;
            const std::size_t step = 1 + data[0] / 4;
            HttpResponseReader r([&](char* buf, std::size_t n) -> Result<std::size_t> {
                const std::size_t k = std::min({n, step, text.size() - pos});
                std::copy_n(text.data() + pos, k, buf);
                pos += k;
                return k;
            });
            (void)r.read(65536);
            break;
        }
        case 1:
            (void)validatePowerResponse(text, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
            break;
        case 2:
            (void)DigestAuthorization(text, "admin", "pw", "POST", "/wsman", "c0ffee");
            break;
        default:
            (void)parseEndpoint(text);
            (void)isPrivateAddress(text);
            break;
    }
    return 0;
}
