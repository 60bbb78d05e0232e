/*
 * Checks the canonical writers by comparing exact text, for typed records as well as generic
 * values. The records below are declared with VM_JSON_RECORD, so canonical() reaches them through
 * their codecs, while Strict fills a record from text and reports a code when it refuses. The
 * cases cover the difference between null and empty, key order, escapes and the limits of the
 * number forms.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/json/strict.h"

namespace velmora::json {
namespace {

struct Binding {
    std::string network;
    std::string device;
};
VM_JSON_RECORD(Binding, VM_FIELD("network", network), VM_FIELD("device", device))

struct Point {
    std::int64_t x = 0;
};
VM_JSON_RECORD(Point, VM_FIELD("x", x))

struct Every {
    std::string label;
    Binding binding;  // embedded: its members are written in its place
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    bool truth = false;
    Bytes bytes;
    // Default-constructed, so it is absent and written as null; the next field is empty but
    // present and is written as [].
    List<std::string> absentList;
    List<std::string> emptyList = List<std::string>::present();
    Map<std::string> sorted;
    Map<std::string> emptyMap = Map<std::string>::present();
    std::string omittedText;
    std::int64_t omittedNumber = 0;
    bool omittedTruth = false;
    // Present yet empty: it is still left out, because omission looks at the size and not at the
    // presence flag.
    List<std::string> omittedList = List<std::string>::present();
    std::optional<Point> point;
    std::optional<Point> omittedPoint;
    Json any;
};
VM_JSON_RECORD(Every, VM_FIELD("label", label), VM_EMBED(binding), VM_FIELD("signed", signedValue),
               VM_FIELD("unsigned", unsignedValue), VM_FIELD("truth", truth), VM_FIELD("bytes", bytes),
               VM_FIELD("absent_list", absentList), VM_FIELD("empty_list", emptyList),
               VM_FIELD("sorted", sorted), VM_FIELD("empty_map", emptyMap),
               VM_FIELD_OMIT("omitted_text", omittedText), VM_FIELD_OMIT("omitted_number", omittedNumber),
               VM_FIELD_OMIT("omitted_truth", omittedTruth), VM_FIELD_OMIT("omitted_list", omittedList),
               VM_FIELD("point", point), VM_FIELD_OMIT("omitted_point", omittedPoint), VM_FIELD("any", any))

TEST(Canonical, EveryKindOfField) {
    Every e;
    e.label = "a<b>&c \"q\" \\ \b\t\n\f\r\x01\x1f\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9/";
    e.binding = {"net-1", "dev-1"};
    e.signedValue = -9007199254740991;
    // The largest 64-bit unsigned value, which would lose digits if it passed through a double.
    e.unsignedValue = 18446744073709551615ull;
    e.truth = true;
    // These two bytes encode to +/8=, which covers both symbols of the standard base64 alphabet
    // and the padding.
    e.bytes = {0xfb, 0xff};
    e.sorted = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
    e.point = Point{7};
    e.any = Json::parse(R"({"z":1,"a":[true,null,"<"]})");
    // Written by hand from the encoding rules.
    const std::string golden =
        R"({"label":"a\u003cb\u003e\u0026c \"q\" \\ \b\t\n\f\r\u0001\u001f\u2028\u2029)"
        "\xc3\xa9"
        R"(/","network":"net-1","device":"dev-1","signed":-9007199254740991,)"
        R"("unsigned":18446744073709551615,"truth":true,"bytes":"+/8=","absent_list":null,"empty_list":[],)"
        R"("sorted":{"B":"0","a":"1","b":"2"},"empty_map":{},"point":{"x":7},"any":{"z":1,"a":[true,null,"\u003c"]}})";
    EXPECT_EQ(canonical(e), golden);
}

TEST(Canonical, ReadThenWriteKeepsNullAndEmpty) {
    const std::string text = R"({"label":"x","signed":0,"unsigned":0,"truth":false,"bytes":"","absent_list":[],)"
                             R"("empty_list":null,"sorted":null,"empty_map":{},"point":null})";
    // The text holds a null for point, whose codec accepts nothing but an object, so the whole
    // read is refused.
    Every e;
    // A null record is refused, so read without it.
    ASSERT_EQ(Strict(text, e).code(), "invalid_schema");
    Every f;
    // The input swaps the defaults: absent_list starts absent and is given [], empty_list starts
    // present and is given null. The output can match only if reading sets the presence flag both
    // ways.
    ASSERT_TRUE(Strict(R"({"absent_list":[],"empty_list":null,"sorted":null,"empty_map":{}})", f));
    std::string out = canonical(f);
    EXPECT_NE(out.find(R"("absent_list":[],"empty_list":null,"sorted":null,"empty_map":{})"), std::string::npos)
        << out;
}

TEST(Canonical, InvalidUtf8AndFloats) {
    std::string out;
    // The literal is split because b is a hex digit and would otherwise be taken into the \xff
    // escape.
    writeString(out, "a\xff" "b");
    EXPECT_EQ(out, R"("a\ufffdb")");
    // 1e20 and 0.000001 lie just inside the plain form; 1e21 and 1e-7 lie just outside it.
    const std::vector<std::pair<double, std::string>> floats = {
        {0.0, "0"}, {-0.0, "0"}, {1.5, "1.5"}, {-2.0, "-2"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
        {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}};
    for (const auto& [v, text] : floats) {
        std::string s;
        writeFloat(s, v);
        EXPECT_EQ(s, text) << v;
    }
}

TEST(Canonical, GenericValueKeyOrder) {
    Json v = Json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ(canonicalValue(v), R"({"b":1,"a":{"d":2,"c":3}})");
    // The nested object is reordered too, which shows that the order reaches inner levels.
    EXPECT_EQ(canonicalValue(v, KeyOrder::Sorted), R"({"a":{"c":3,"d":2},"b":1})");
}

}  // namespace
}  // namespace velmora::json
