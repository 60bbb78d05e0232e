// The operation table: the names a plain request line may carry. Everything else the broker
// knows is refused before it reaches the broker.
#pragma once

#include <array>
#include <string_view>

namespace velmora::halvesk {

inline constexpr std::size_t kOperationCount = 59;

// The table in its stored order.
const std::array<std::string_view, kOperationCount>& operationTable();

// Whether a plain request may carry op.
bool admittedOperation(std::string_view op);

}  // namespace velmora::halvesk
