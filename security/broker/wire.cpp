/*
 * Reads one request line and parses it strictly into a Wire, within size and value-count limits.
 */
#include "security/broker/wire.h"

#include "base/json/strict.h"

namespace velmora::broker {

Status read(LineReader& reader, Wire& out) {
    auto line = reader.readLine();
    if (!line) return reject("internal_error");
    return json::strictJSONLimits(*line, out, kMaxRequestBytes, kMaxRequestValues);
}

}  // namespace velmora::broker
