/*
 * Pins how raw JSON text is split, decoded and written back. The first group feeds literal texts
 * to the parser and to the string and UTF-8 functions, asserting exact raw slices or a refusal;
 * the second compares the json_form.h writers' output byte for byte.
 */
#include "cmd/service-tools/raw_json.h"

#include <gtest/gtest.h>

#include "cmd/service-tools/json_form.h"

namespace velmora::service_tools {
namespace {

TEST(RawJson, ObjectsKeepRawValuesAndDuplicates) {
    const auto m = parseObject(" {\"a\" : [1, {\"b\":null}] ,\"a\":-0.5e+3, \"\\u0063\":\"x\\\"y\"}\r\n");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].name, "a");
    EXPECT_EQ((*m)[0].value, "[1, {\"b\":null}]");
    EXPECT_EQ((*m)[1].value, "-0.5e+3");
    EXPECT_EQ((*m)[2].name, "c");
    EXPECT_EQ((*m)[2].value, "\"x\\\"y\"");
    // "A" matches both members named "a", so the later -0.5e+3 wins over the list.
    EXPECT_EQ(lastMember(*m, "A"), "-0.5e+3");
    EXPECT_EQ(lastMember(*m, "d"), std::nullopt);
}

TEST(RawJson, RefusesWhatIsNotOneObject) {
    for (const char* text : {"", " ", "[]", "null", "\"{}\"", "{", "{}}", "{} {}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}",
                             "{,}", "{a:1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":-}", "{\"a\":1e}",
                             "{\"a\":tru}", "{\"a\":nul}", "{\"a\":\"\t\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}",
                             "{\"a\":[1 2]}", "{\"a\":[1,]}", "{\"a\":{\"b\" 1}}", "{\"a\":\"open}", "{'a':1}"}) {
        EXPECT_FALSE(parseObject(text)) << text;
    }
}

TEST(RawJson, DeepNestingCostsNoStack) {
    // A parser that recursed once per bracket would need 200000 nested calls here.
    const std::size_t depth = 200000;
    const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_TRUE(parseObject(deep));
    EXPECT_FALSE(parseObject("{\"a\":" + std::string(depth, '[') + "}"));
}

TEST(RawJson, DecodesStrings) {
    EXPECT_EQ(decodeString(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(decodeString(R"("\u00e9\u20AC")"), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(decodeString(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
    // Lone surrogates become U+FFFD.
    EXPECT_EQ(decodeString(R"("\ud83dx")"), "\xef\xbf\xbdx");
    EXPECT_EQ(decodeString(R"("\ude00")"), "\xef\xbf\xbd");
    // The escape after the high surrogate is not a low one, so it must still decode by itself to
    // "A".
    EXPECT_EQ(decodeString(R"("\ud83d\u0041")"), "\xef\xbf\xbd" "A");
    EXPECT_EQ(decodeString("5"), std::nullopt);
    EXPECT_EQ(decodeString("\"a\" "), std::nullopt);
}

TEST(RawJson, Utf8) {
    EXPECT_TRUE(validUtf8("plain Кириллица \xf0\x9f\x98\x80"));
    // In order: a byte UTF-8 never uses, an overlong NUL, an overlong three-byte form, the
    // surrogate U+D800, U+110000, a cut-off sequence and a stray continuation byte.
    for (const char* bad : {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"})
        EXPECT_FALSE(validUtf8(bad)) << bad;
}

TEST(JsonForm, CompactsRawTextAndEscapesTheHtmlCharacters) {
    std::string out;
    appendCompact(out, " { \"k <\" : [ 1 , \"a&b\\\"> \" ,\t\"\\u003c\\n\xe2\x80\xa8\xe2\x80\xa9\" ] }\n");
    EXPECT_EQ(out, "{\"k \\u003c\":[1,\"a\\u0026b\\\"\\u003e \",\"\\u003c\\n\\u2028\\u2029\"]}");
}

TEST(JsonForm, WritesValuesWithSortedMembers) {
    // Byte order puts "B" before "a", and "é" comes last because its first UTF-8 byte is above the
    // ASCII range.
    const Json v = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}, {"B", Json::array({"<x>", -2})}, {"é", "\x01\t"}};
    EXPECT_EQ(toJsonForm(v), "{\"B\":[\"\\u003cx\\u003e\",-2],\"a\":{\"y\":null,\"z\":true},\"b\":1,\"é\":\"\\u0001\\t\"}");
}

}  // namespace
}  // namespace velmora::service_tools
