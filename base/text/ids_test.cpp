/*
 * Checks the identifier patterns and the UTF-8 validator at their edges. One table runs each text
 * through three patterns at once, which also shows where they overlap or exclude each other.
 */
#include <gtest/gtest.h>

#include "base/text/ids.h"
#include "base/text/utf8.h"

namespace velmora {
namespace {

TEST(Ids, Patterns) {
    struct Case {
        std::string text;
        bool id, action, hash;
    };
    const std::string hex64(64, 'a');
    // A dot is no ID character, so an action name is never an ID, while 64 lower-case hex digits
    // are both an ID and a hash. The row ending in a line feed guards against matching only up to
    // the end of a line.
    const std::vector<Case> cases = {
        {"abc_DEF-09", true, false, false},
        {"", false, false, false},
        {std::string(100, 'x'), true, false, false},
        {std::string(101, 'x'), false, false, false},
        {"a b", false, false, false},
        {"abc\n", false, false, false},
        {"memory.status", false, true, false},
        {"a.b.c.d.e.f", false, true, false},    // six segments
        {"a.b.c.d.e.f.g", false, false, false},  // seven
        {"memory", true, false, false},         // one segment
        {"Memory.status", false, false, false},
        {"memory.1status", false, false, false},
        {"memory..status", false, false, false},
        {"memory.status.", false, false, false},
        {hex64, true, false, true},
        {std::string(64, 'A'), true, false, false},
        {std::string(63, 'a'), true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isID(c.text), c.id) << c.text;
        EXPECT_EQ(isActionID(c.text), c.action) << c.text;
        EXPECT_EQ(isHashID(c.text), c.hash) << c.text;
    }
    // Eight characters is the shortest length allowed; seven and 81 fall just outside the range of
    // 8 to 80.
    EXPECT_TRUE(isServiceToolID("abcdefgh"));
    EXPECT_FALSE(isServiceToolID("abcdefg"));
    EXPECT_FALSE(isServiceToolID(std::string(81, 'a')));
}

TEST(Utf8, Validity) {
    // Covers sequences of one to four bytes. The refused ones below include U+0000 spelled in two
    // bytes, U+D800, U+110000, a euro sign without its last byte and a lone continuation byte.
    EXPECT_TRUE(validUtf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(validUtf8("\xc0\x80"));          // overlong
    EXPECT_FALSE(validUtf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(validUtf8("\xe2\x82"));          // truncated
    EXPECT_FALSE(validUtf8("\x80"));
}

}  // namespace
}  // namespace velmora
