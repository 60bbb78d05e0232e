// The strict typed read beside nlohmann's parse of the same text; the ratio is the figure.
#include <benchmark/benchmark.h>

#include "base/json/strict.h"

namespace {

struct Line {
    std::string op;
    std::string network;
    std::string conversation;
    std::string key;
    std::int64_t limit = 0;
};
VM_JSON_RECORD(Line, VM_FIELD("op", op), VM_FIELD("network", network), VM_FIELD("conversation", conversation),
               VM_FIELD("key", key), VM_FIELD("limit", limit))

struct Item {
    std::string id;
    std::string text;
    std::uint64_t sequence = 0;
};
VM_JSON_RECORD(Item, VM_FIELD("id", id), VM_FIELD("text", text), VM_FIELD("sequence", sequence))

struct Document {
    std::int64_t version = 0;
    velmora::json::List<Item> items;
};
VM_JSON_RECORD(Document, VM_FIELD("version", version), VM_FIELD("items", items))

const std::string kLine =
    R"({"op":"memory.status","network":"net-0123456789","conversation":"conv-abcdef","key":"k-1","limit":20})";

std::string document() {
    std::string s = R"({"version":1,"items":[)";
    // Each item is four values, an object and its three members, so 1000 items take 4000 of the
    // 4096 values Strict allows. From 1024 items on, the read would end in "json_limits" instead
    // of filling a Document.
    for (int i = 0; i < 1000; ++i) {
        if (i) s += ',';
        s += R"({"id":"item-)" + std::to_string(i) + R"(","text":")" + std::string(160, 'a' + i % 26) +
             R"(","sequence":)" + std::to_string(i) + "}";
    }
    return s + "]}";
}
const std::string kDocument = document();  // about 200 KiB, 4,002 values

template <class T>
void strictRead(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // A new record for each pass, because Strict leaves the fields of absent members as they
        // were. Its construction and destruction fall inside the timed loop.
        T out;
        auto st = velmora::json::Strict(text, out);
        benchmark::DoNotOptimize(st);
    }
    // Input bytes summed over the passes, so both readers report throughput on the same scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Builds an nlohmann::json tree and stops there: no size, depth or value budget is passed in and
// no record is filled. This is the baseline that the cost of the strict read is set against.
void nlohmannParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictRequestLine(benchmark::State& s) { strictRead<Line>(s, kLine); }
void BM_NlohmannRequestLine(benchmark::State& s) { nlohmannParse(s, kLine); }
void BM_StrictDocument200K(benchmark::State& s) { strictRead<Document>(s, kDocument); }
void BM_NlohmannDocument200K(benchmark::State& s) { nlohmannParse(s, kDocument); }

}  // namespace

BENCHMARK(BM_StrictRequestLine);
BENCHMARK(BM_NlohmannRequestLine);
BENCHMARK(BM_StrictDocument200K);
BENCHMARK(BM_NlohmannDocument200K);
