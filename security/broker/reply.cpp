/*
 * Builds one-line JSON replies from values that each setter serialises at once, so text() only
 * quotes the keys and joins the stored fragments in the map's byte order, whatever order the
 * setters ran in.
 */
#include "security/broker/reply.h"

#include "base/json/canonical.h"

namespace velmora::broker {

Reply& Reply::set(const std::string& key, const json::Json& value) {
    // Assignment replaces an earlier value, so a key set twice appears once, with the last value.
    fields_[key] = json::canonicalValue(value, json::KeyOrder::Sorted);
    return *this;
}

Reply& Reply::set(const std::string& key, std::string_view text) {
    std::string out;
    json::writeString(out, text);
    fields_[key] = std::move(out);
    return *this;
}

Reply& Reply::set(const std::string& key, bool value) {
    fields_[key] = value ? "true" : "false";
    return *this;
}

Reply& Reply::setObject(const std::string& key, const json::Json& value) {
    fields_[key] = json::canonicalValue(value, json::KeyOrder::Kept);
    return *this;
}

Reply& Reply::setNull(const std::string& key) {
    fields_[key] = "null";
    return *this;
}

// No fields gives {}; a refusal with code "x" gives {"allowed":false,"code":"x"}.
std::string Reply::text() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields_) {
        if (!first) out += ',';
        first = false;
        json::writeString(out, key);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

Reply Reply::refusal(std::string_view code) { return Reply().set("allowed", false).set("code", code); }

Status sendLine(Conn& conn, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    return conn.write(line);
}

}  // namespace velmora::broker
