// One request line through the loop's handling, with no endpoint configured.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/strict.h"
#include "cmd/service-tools/json_form.h"
#include "cmd/service-tools/serve.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace velmora::service_tools;
    static const Environment none = [](const std::string&) { return std::string(); };
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    bool end = false;
    const std::string reply = handleLine(line, none, {}, end);
    if (end && !reply.empty()) std::abort();
    // Every reply is JSON text. The id is copied as the peer wrote it, so the check is of the
    // grammar alone: numbers of any size, repeated names and lone surrogate escapes pass.
    if (!reply.empty()) {
        auto parsed = velmora::json::strictValue(reply, reply.size(), reply.size() + 1);
        if (!parsed && (parsed.code() == "invalid_json" || parsed.code() == "trailing_json")) std::abort();
    }
    return 0;
}
