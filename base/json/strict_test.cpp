/*
 * Pins the refusal code of the strict reader for each kind of bad input, first for the untyped
 * walk, then for typed reads into a record. The tables pair a text with the code expected from
 * Result::code(), where an empty code stands for acceptance. Separate tests hold what a code can't
 * show: the exact byte and value limits, decoded escapes, fields left alone when a member is
 * absent, and the shape check run without the walk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/strict.h"

namespace velmora::json {
namespace {

struct Inner {
    std::string name;
    std::int64_t count = 0;
};
VM_JSON_RECORD(Inner, VM_FIELD("name", name), VM_FIELD("count", count))

struct Sample {
    // One field for each kind of value the typed cases exercise, so a null or a wrong type can be
    // tried against each kind separately.
    std::int64_t version = 0;
    std::uint64_t revision = 0;
    bool flag = false;
    std::string text;
    Bytes blob;
    List<std::string> items;
    Map<std::int64_t> counts;
    std::optional<Inner> inner;
    Json any;
};
VM_JSON_RECORD(Sample, VM_FIELD("version", version), VM_FIELD("revision", revision), VM_FIELD("flag", flag),
               VM_FIELD("text", text), VM_FIELD("blob", blob), VM_FIELD("items", items),
               VM_FIELD("counts", counts), VM_FIELD("inner", inner), VM_FIELD("any", any))

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The result holds one value more than elements, because the array counts too: flatArray(4095) is
// exactly the 4096 allowed.
std::string flatArray(int elements) {
    std::string s = "[";
    for (int i = 0; i < elements; ++i) s += i ? ",1" : "1";
    return s + "]";
}

struct Case {
    const char* name;
    std::string text;
    std::string code;  // "" = accepted
};

// The walk alone (read into a generic value): limits, names, tokens, trailing data.
TEST(StrictWalk, Codes) {
    const std::vector<Case> cases = {
        {"empty object with trailing whitespace", "{}\n  ", ""},
        {"empty input", "", "invalid_json"},
        {"only whitespace", " \n", "invalid_json"},
        {"two objects", "{}{}", "trailing_json"},
        {"stray letter", "{} x", "trailing_json"},
        {"17 levels", nested(17), ""},
        {"18 levels", nested(18), "json_limits"},
        {"18 levels unterminated", std::string(18, '['), "json_limits"},
        {"17 levels unterminated", std::string(17, '['), "invalid_json"},
        {"4096 values", flatArray(4095), ""},
        {"4097 values", flatArray(4096), "json_limits"},
        {"duplicate name", R"({"a":1,"a":2})", "duplicate_or_invalid_key"},
        {"duplicate escaped", R"({"a":1,"\u0061":2})", "duplicate_or_invalid_key"},
        {"same name in two objects", R"({"a":{"a":1},"b":{"a":2}})", ""},
        {"case-different names", R"({"a":1,"A":2})", ""},
        {"number as name", R"({1:2})", "duplicate_or_invalid_key"},
        {"missing colon", R"({"a" 1})", "invalid_json"},
        {"trailing comma in object", R"({"a":1,})", "invalid_json"},
        {"trailing comma in array", "[1,]", "invalid_json"},
        {"leading comma", "[,1]", "invalid_json"},
        {"missing comma", "[1 2]", "invalid_json"},
        {"mismatched bracket", "[1}", "invalid_json"},
        {"unterminated string", R"(["abc)", "invalid_json"},
        {"raw control in string", "[\"a\x01\"]", "invalid_json"},
        {"bad escape", R"(["\x"])", "invalid_json"},
        {"short unicode escape", R"(["\u12"])", "invalid_json"},
        {"invalid utf-8", "[\"\xff\"]", "invalid_json"},
        {"overlong utf-8", "[\"\xc0\xaf\"]", "invalid_json"},
        {"leading zero", "[01]", "invalid_json"},
        {"bare minus", "[-]", "invalid_json"},
        {"fraction without digits", "[1.]", "invalid_json"},
        {"exponent without digits", "[1e]", "invalid_json"},
        {"bad literal", "[tru]", "invalid_json"},
        {"nested ok", R"({"a":[1,-2,3.5e2,"x",true,false,null,{}]})", ""},
    };
    for (const auto& c : cases) {
        auto r = strictValue(c.text);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the row's name
        // tells which one failed.
        EXPECT_EQ(r.code(), c.code) << c.name;
    }
}

TEST(StrictWalk, ByteLimit) {
    // Two quotes and kMaxBytes - 2 letters make exactly kMaxBytes. The space added below would be
    // harmless trailing whitespace in a shorter text, but here it breaks the size limit, which
    // reports "invalid_json" and not "json_limits".
    std::string big = "\"" + std::string(kMaxBytes - 2, 'a') + "\"";
    EXPECT_EQ(strictValue(big).code(), "");
    EXPECT_EQ(strictValue(big + " ").code(), "invalid_json");
    // The array and its three numbers are four values, so a budget of 3 refuses the text and a
    // budget of 4 just fits.
    EXPECT_EQ(strictValue("[1,2,3]", 1000, 3).code(), "json_limits");
    EXPECT_EQ(strictValue("[1,2,3]", 1000, 4).code(), "");
}

TEST(StrictWalk, EscapesDecode) {
    auto r = strictValue(R"(["\u00e9\ud83d\ude00\ud800x\n\/"])");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\n/");
}

// Typed reads into a record: shape, null rules, integer rules, byte strings.
TEST(StrictTyped, Codes) {
    // Null is accepted for lists, maps and byte strings only, and refused even for the generic
    // field. Integers go by their spelling as well as their value: 1.0 and 1e2 are refused
    // although they are whole. The range rows sit one past the maximum, 2^64 for unsigned and 2^63
    // for signed, while -2^63 still fits. The last row breaks two rules, and the walk's code wins
    // because the walk runs before the shape check.
    const std::vector<Case> cases = {
        {"all fields", R"({"version":1,"revision":2,"flag":true,"text":"t","blob":"QQ==","items":["a"],"counts":{"x":1},"inner":{"name":"n","count":3},"any":[1]})", ""},
        {"no fields", "{}", ""},
        {"undeclared field", R"({"other":1})", "invalid_schema"},
        {"case-different key", R"({"Version":1})", "invalid_schema"},
        {"null for integer", R"({"version":null})", "invalid_schema"},
        {"null for text", R"({"text":null})", "invalid_schema"},
        {"null for truth value", R"({"flag":null})", "invalid_schema"},
        {"null for record", R"({"inner":null})", "invalid_schema"},
        {"null for any", R"({"any":null})", "invalid_schema"},
        {"null for list", R"({"items":null})", ""},
        {"null for map", R"({"counts":null})", ""},
        {"null for bytes", R"({"blob":null})", ""},
        {"quoted integer", R"({"version":"1"})", "invalid_schema"},
        {"fraction for integer", R"({"version":1.0})", "invalid_schema"},
        {"exponent for integer", R"({"version":1e2})", "invalid_schema"},
        {"negative for unsigned", R"({"revision":-1})", "invalid_schema"},
        {"unsigned over range", R"({"revision":18446744073709551616})", "invalid_schema"},
        {"signed over range", R"({"version":9223372036854775808})", "invalid_schema"},
        {"signed minimum", R"({"version":-9223372036854775808})", ""},
        {"number for text", R"({"text":1})", "invalid_schema"},
        {"number for truth value", R"({"flag":1})", "invalid_schema"},
        {"bytes not base64", R"({"blob":"***"})", "invalid_schema"},
        {"list element of wrong type", R"({"items":[1]})", "invalid_schema"},
        {"null list element", R"({"items":[null]})", "invalid_schema"},
        {"undeclared nested field", R"({"inner":{"other":1}})", "invalid_schema"},
        {"top-level array", "[]", "invalid_schema"},
        {"top-level string", R"("x")", "invalid_schema"},
        {"walk code wins", R"({"other":1,"other":2})", "duplicate_or_invalid_key"},
    };
    for (const auto& c : cases) {
        // A new record per row, so no value from an earlier text carries over.
        Sample s;
        EXPECT_EQ(Strict(c.text, s).code(), c.code) << c.name;
    }
}

TEST(StrictTyped, ValuesAndAbsentMembers) {
    Sample s;
    s.text = "kept";
    // "AAEC" is base64 for the bytes 0, 1, 2. The text names neither "text" nor "inner", which is
    // what the checks on those fields rely on.
    ASSERT_TRUE(Strict(R"({"version":-5,"blob":"AAEC","items":[],"counts":{"b":2,"a":1}})", s));
    EXPECT_EQ(s.version, -5);
    EXPECT_EQ(s.text, "kept");  // absent members leave fields as they were
    EXPECT_EQ(s.blob, (Bytes{0, 1, 2}));
    EXPECT_TRUE(s.items.empty());
    // A list read from [] is empty but not null, while one read from null reports isNull(). Code
    // that merged the two states would fail here or in the second half.
    EXPECT_FALSE(s.items.isNull());
    EXPECT_EQ(s.counts.size(), 2u);
    EXPECT_FALSE(s.inner.has_value());

    Sample n;
    ASSERT_TRUE(Strict(R"({"items":null})", n));
    EXPECT_TRUE(n.items.isNull());
}

TEST(ExactFields, MatchesDeclaredKeys) {
    // Json::parse skips the strict walk, so these lines test the shape check alone. It compares
    // names with case and applies the same null rules as the typed read.
    EXPECT_TRUE(exactFields<Sample>(Json::parse(R"({"version":1})")));
    EXPECT_FALSE(exactFields<Sample>(Json::parse(R"({"Version":1})")));
    EXPECT_FALSE(exactFields<Sample>(Json::parse(R"({"inner":null})")));
    EXPECT_TRUE(exactFields<Sample>(Json::parse(R"({"items":null,"counts":null,"blob":null})")));
    EXPECT_FALSE(exactFields<Sample>(Json::parse("[]")));
}

}  // namespace
}  // namespace velmora::json
