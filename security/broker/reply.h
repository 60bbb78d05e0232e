// Reply lines: one compact JSON object and a line feed. The object's keys are written in byte
// order; records inside keep their declared order, generic maps inside are sorted.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/conn.h"

namespace velmora::broker {

class Reply {
public:
    Reply() = default;

    Reply& set(const std::string& key, const json::Json& value);
    Reply& set(const std::string& key, std::string_view text);
    Reply& set(const std::string& key, const char* text) { return set(key, std::string_view(text)); }
    Reply& set(const std::string& key, const std::string& text) { return set(key, std::string_view(text)); }
    Reply& set(const std::string& key, bool value);
    template <class R>
        requires json::Record<R>
    Reply& setRecord(const std::string& key, const R& record) {
        fields_[key] = json::canonical(record);
        return *this;
    }
    // A generic object written with its members in the order it holds them.
    Reply& setObject(const std::string& key, const json::Json& value);
    Reply& setNull(const std::string& key);
    bool has(const std::string& key) const { return fields_.count(key) != 0; }
    bool empty() const { return fields_.empty(); }

    std::string text() const;

    static Reply refusal(std::string_view code);
    static Reply allowed() { return Reply().set("allowed", true); }

private:
    std::map<std::string, std::string> fields_;  // key -> canonical JSON of the value
};

// Writes text and a line feed in one write.
Status sendLine(Conn& conn, std::string_view text);
inline Status send(Conn& conn, const Reply& reply) { return sendLine(conn, reply.text()); }
// A record as a line, its fields in declared order.
template <class R>
    requires json::Record<R>
Status send(Conn& conn, const R& record) {
    return sendLine(conn, json::canonical(record));
}

}  // namespace velmora::broker
