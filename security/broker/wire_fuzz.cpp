// Arbitrary request lines through the request record's strict read: every outcome is one of the
// reader's codes, and an accepted record written again reads back to the same bytes.
#include <cstdlib>
#include <set>
#include <string>

#include "base/json/strict.h"
#include "security/broker/wire.h"

namespace {

const std::set<std::string> kCodes = {"invalid_json", "json_limits", "duplicate_or_invalid_key", "trailing_json",
                                      "invalid_schema"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string line(reinterpret_cast<const char*>(data), size);
    broker::Wire w;
    Status s = json::strictJSONLimits(line, w, broker::kMaxRequestBytes, broker::kMaxRequestValues);
    if (!s) {
        if (!kCodes.count(s.code())) std::abort();
        return 0;
    }
    const std::string first = json::canonical(w);
    broker::Wire again;
    if (!json::strictJSONLimits(first, again, broker::kMaxRequestBytes * 4, broker::kMaxRequestValues * 4))
        std::abort();
    if (json::canonical(again) != first) std::abort();
    if (w.Intent) {
        auto intent = json::strictRead<broker::Intent>(json::canonical(*w.Intent));
        if (!intent || json::canonical(*intent) != json::canonical(*w.Intent)) std::abort();
    }
    return 0;
}
