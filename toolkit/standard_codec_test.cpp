#include "toolkit/standard_codec.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::toolkit {
namespace {

Value sampleOfEveryKind() {
    Map nested;
    nested.push_back({Value(std::int32_t{7}), Value("seven")});
    nested.push_back({Value(), Value(false)});
    return Value(List{
        Value(),
        Value(true),
        Value(false),
        Value(std::int32_t{-2147483647 - 1}),
        Value(std::int64_t{9007199254740993LL}),
        Value(-0.25),
        Value(std::numeric_limits<double>::infinity()),
        Value(""),
        Value("Запись завершена ✓"),
        Value(std::string(300, 'x')),       // two-byte size
        Value(std::string(70000, 'y')),     // four-byte size
        Value(std::vector<std::uint8_t>{0, 1, 255}),
        Value(std::vector<std::int32_t>{1, -1, 2147483647}),
        Value(std::vector<std::int64_t>{-1, 1LL << 40}),
        Value(std::vector<float>{1.5f, -2.0f}),
        Value(std::vector<double>{3.25, 1e300}),
        Value(List{}),
        Value(nested),
        makeMap({{"protocol", Value(std::int32_t{1})}, {"path", Value("/tmp/a")}}),
    });
}

TEST(StandardCodec, EveryValueKindRoundTrips) {
    Value v = sampleOfEveryKind();
    Bytes bytes = encodeValue(v);
    std::optional<Value> back = decodeValue(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
    // Each element alone as well: alignment is counted from the message start.
    for (const Value& e : *v.list()) {
        std::optional<Value> one = decodeValue(encodeValue(e));
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(*one, e);
    }
}

TEST(StandardCodec, WireFormOfScalarsAndAlignment) {
    EXPECT_EQ(encodeValue(Value()), (Bytes{0}));
    EXPECT_EQ(encodeValue(Value(std::int32_t{1})), (Bytes{3, 1, 0, 0, 0}));
    EXPECT_EQ(encodeValue(Value("ab")), (Bytes{7, 2, 'a', 'b'}));
    // A double after its type byte is padded to offset 8.
    Bytes d = encodeValue(Value(1.0));
    ASSERT_EQ(d.size(), 16u);
    EXPECT_EQ(d[0], 6);
    EXPECT_EQ(d[15], 0x3f);
    Bytes s = encodeValue(Value(std::string(254, 'a')));
    EXPECT_EQ(s[0], 7);
    EXPECT_EQ(s[1], 254);
    EXPECT_EQ(s[2], 254);
    EXPECT_EQ(s[3], 0);
}

TEST(StandardCodec, MalformedMessagesAreRefused) {
    const std::vector<Bytes> cases = {
        {},                        // nothing
        {5},                       // an unused type byte
        {99},                      // an unknown type byte
        {3, 1, 0, 0},              // truncated int32
        {7, 3, 'a', 'b'},          // string shorter than its size
        {7, 1, 0xff},              // string of invalid UTF-8
        {7, 3, 0xed, 0xa0, 0x80},  // an encoded surrogate
        {7, 2, 0xc0, 0x80},        // an overlong form
        {7, 255, 0xff, 0xff, 0xff, 0xff},  // a size beyond the message
        {12, 2, 0},                // list missing an element
        {13, 1, 7, 1, 'k'},        // map missing a value
        {13, 2, 7, 1, 'k', 0, 7, 1, 'k', 1},  // a key given twice
        {0, 0},                    // trailing data
        {6, 0, 0},                 // a double without its bytes
        {9, 2, 0, 0, 1, 0, 0, 0},  // int32 list with one of two elements
    };
    for (const Bytes& b : cases) {
        EXPECT_FALSE(decodeValue(b).has_value()) << "case of " << b.size() << " bytes";
    }
}

TEST(StandardCodec, DeepNestingIsRefused) {
    Value v;
    for (int i = 0; i < kMaxValueDepth + 2; ++i) {
        v = Value(List{v});
    }
    EXPECT_FALSE(decodeValue(encodeValue(v)).has_value());
    Value ok;
    for (int i = 0; i < kMaxValueDepth; ++i) {
        ok = Value(List{ok});
    }
    EXPECT_TRUE(decodeValue(encodeValue(ok)).has_value());
}

TEST(StandardCodec, MethodCallsRoundTripAndNeedAStringName) {
    MethodCall call{"write", makeMap({{"key", Value("k")}, {"value", Value("v")}})};
    std::optional<MethodCall> back = decodeMethodCall(encodeMethodCall(call));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, call);

    Bytes noName = encodeValue(Value(std::int32_t{1}));
    Bytes args = encodeValue(Value());
    noName.insert(noName.end(), args.begin(), args.end());
    EXPECT_FALSE(decodeMethodCall(noName).has_value());
    EXPECT_FALSE(decodeMethodCall(encodeValue(Value("only a name"))).has_value());
}

TEST(StandardCodec, RepliesRoundTrip) {
    const std::vector<MethodReply> replies = {
        MethodReply::success(Value()),
        MethodReply::success(makeMap({{"seconds", Value(std::int32_t{3})}})),
        MethodReply::error("argument", "Unsupported target"),
        MethodReply::error("dialog", "", Value("details")),
        MethodReply::notImplemented(),
    };
    for (const MethodReply& r : replies) {
        std::optional<MethodReply> back = decodeReply(encodeReply(r));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, r);
    }
    EXPECT_TRUE(encodeReply(MethodReply::notImplemented()).empty());
}

TEST(StandardCodec, MalformedRepliesAreRefused) {
    const std::vector<Bytes> cases = {
        {2, 0},                 // unknown envelope kind
        {0},                    // success without a value
        {0, 0, 0},              // trailing data
        {1, 3, 1, 0, 0, 0, 0, 0},  // error code that is not a string
        {1, 7, 1, 'c', 3, 1, 0, 0, 0, 0},  // message that is neither string nor null
        {1, 7, 1, 'c', 0},      // details missing
    };
    for (const Bytes& b : cases) {
        EXPECT_FALSE(decodeReply(b).has_value());
    }
}

}  // namespace
}  // namespace velmora::toolkit
