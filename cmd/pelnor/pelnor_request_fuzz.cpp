// Pelnor's request reader on arbitrary standard input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/pelnor/pelnor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto r = velmora::pelnor::decodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    // Reading through r is allowed only when ok() holds, and the verdict is dropped because a
    // refused config is a normal outcome.
    if (r.ok()) (void)r->amt.Validate();
    return 0;
}
