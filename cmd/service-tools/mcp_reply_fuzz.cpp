// The app's reply bytes as mcp reads them.
#include <cstdlib>
#include <string_view>

#include "cmd/service-tools/forward.h"
#include "cmd/service-tools/raw_json.h"

// Aborts unless a success holds valid UTF-8 starting with "{" and a failure holds a message of 1
// to 4096 bytes, whatever bytes came in.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace velmora::service_tools;
    const CallOutcome out = readReply(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!out.failed && (out.text.empty() || out.text.front() != '{' || !validUtf8(out.text))) std::abort();
    if (out.failed && (out.text.empty() || out.text.size() > 4096)) std::abort();
    return 0;
}
