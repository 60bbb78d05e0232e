/*
 * Wipes a JSON tree depth first, so strings are overwritten before their containers are released.
 */
#include "security/halvesk/secret_json.h"

#include "base/bytes.h"

namespace velmora::halvesk {
namespace {

void wipeString(std::string& s) {
    // Growing to the full capacity does not reallocate, and it lets wipe reach bytes beyond the
    // current length.
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

}  // namespace

void wipeJson(json::Json& tree) {
    if (tree.is_string()) {
        wipeString(tree.get_ref<std::string&>());
    } else if (tree.is_object()) {
        for (auto& member : tree.get_ref<json::Json::object_t&>()) wipeJson(member.second);
    } else if (tree.is_array()) {
        for (auto& e : tree) wipeJson(e);
    }
    tree = nullptr;
}

}  // namespace velmora::halvesk
