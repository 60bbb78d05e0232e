// One request line through the loop's handling, with no endpoint configured.
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/service-tools/json_form.h"
#include "cmd/service-tools/serve.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace velmora::service_tools;
    static const Environment none = [](const std::string&) { return std::string(); };
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    bool end = false;
    const std::string reply = handleLine(line, none, {}, end);
    if (end && !reply.empty()) std::abort();
    // Every reply is JSON; lone surrogate escapes copied from the id are the one thing a strict
    // reader may refuse.
    if (!reply.empty() && line.find("\\u") == std::string_view::npos && !Json::accept(reply)) std::abort();
    return 0;
}
