// Arbitrary bytes through the strict reader: every outcome is one of its codes, and an accepted
// record written canonically reads back to the same bytes.
#include <cstdlib>
#include <set>

#include "base/json/strict.h"

namespace {

struct Entry {
    std::string name;
    std::int64_t count = 0;
    bool flag = false;
};
VM_JSON_RECORD(Entry, VM_FIELD("name", name), VM_FIELD("count", count), VM_FIELD_OMIT("flag", flag))

struct Doc {
    std::uint64_t version = 0;
    velmora::Bytes blob;
    velmora::json::List<Entry> entries;
    velmora::json::Map<std::string> tags;
    velmora::json::Json extra;
};
VM_JSON_RECORD(Doc, VM_FIELD("version", version), VM_FIELD("blob", blob), VM_FIELD("entries", entries),
               VM_FIELD("tags", tags), VM_FIELD_OMIT("extra", extra))

const std::set<std::string> kCodes = {"invalid_json", "json_limits", "duplicate_or_invalid_key", "trailing_json",
                                      "invalid_schema"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Runs the walk by itself first, so its refusals are checked apart from those of the typed
    // read below.
    auto tree = velmora::json::strictValue(text);
    if (!tree && !kCodes.count(tree.code())) std::abort();
    Doc doc;
    auto st = velmora::json::Strict(text, doc);
    if (!st) {
        // A refusal with a listed code is a normal outcome and ends the run; an unlisted one
        // aborts, which the fuzzer records as a crash.
        if (!kCodes.count(st.code())) std::abort();
        return 0;
    }
    std::string first = velmora::json::canonical(doc);
    Doc again;
    if (!velmora::json::Strict(first, again)) std::abort();
    if (velmora::json::canonical(again) != first) std::abort();
    return 0;
}
