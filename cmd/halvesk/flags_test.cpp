/*
 * Checks parseFlags and usageText against tables of command lines. Accepted lists are compared by
 * directory, protected vault flag, mode count and leftover arguments; the others by result kind
 * and exact message. Each list gets its own result by value, so no setting carries over from one
 * row to the next. A mismatch in either table prints the argument list that caused it.
 */
#include "cmd/halvesk/flags.h"

#include <gtest/gtest.h>

namespace velmora::halvesk {
namespace {

using Kind = ParsedFlags::Kind;

// A result other than Ok ends this test at once, because the fields checked after it would mean
// nothing; a wrong field lets the remaining rows run.
TEST(Flags, OneOrTwoDashesValuesAndBooleans) {
    struct Case {
        std::vector<std::string> args;
        std::string directory;
        bool protectedVault;
        int modes;
        std::vector<std::string> positional;
    };
    // A boolean takes a value only after "=", so in "-protected-vault-stdio true" the word "true"
    // is left over. The directory flag takes the next argument whatever it looks like, even
    // "--setup-capabilities", which then sets no mode. For a repeated flag the last value holds:
    // "=T" followed by "=0" gives false and a mode count of 0.
    const Case cases[] = {
        {{}, "", false, 0, {}},
        {{"--directory", "/p", "--protected-vault-stdio"}, "/p", true, 1, {}},
        {{"-directory=/p", "-protected-vault-stdio"}, "/p", true, 1, {}},
        {{"--directory=", "-protected-vault-stdio=true"}, "", true, 1, {}},
        {{"-protected-vault-stdio=false"}, "", false, 0, {}},
        {{"-protected-vault-stdio=T", "-protected-vault-stdio=0"}, "", false, 0, {}},
        {{"-directory", "/a", "-directory", "/b"}, "/b", false, 0, {}},
        {{"-directory", "--setup-capabilities"}, "--setup-capabilities", false, 0, {}},
        {{"-describe-protected", "-bind-protected-vault-stdio"}, "", false, 2, {}},
        {{"-setup-capabilities", "extra", "-describe-protected"}, "", false, 1, {"extra", "-describe-protected"}},
        {{"--", "-describe-protected"}, "", false, 0, {"-describe-protected"}},
        {{"-", "x"}, "", false, 0, {"-", "x"}},
        {{""}, "", false, 0, {""}},
        {{"-protected-vault-stdio", "true"}, "", true, 1, {"true"}},
    };
    for (const auto& c : cases) {
        auto p = parseFlags(c.args);
        ASSERT_EQ(p.kind, Kind::Ok) << ::testing::PrintToString(c.args) << ": " << p.error;
        EXPECT_EQ(p.flags.directory, c.directory) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.flags.protectedVaultStdio, c.protectedVault) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.flags.modeCount(), c.modes) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.flags.positional, c.positional) << ::testing::PrintToString(c.args);
    }
}

// The directory is left out because it is not a mode. The program refuses a count above one, so a
// mode missing from modeCount could be combined with another unnoticed.
TEST(Flags, EveryModeFlagCounts) {
    const std::vector<std::string> all = {"-protected-vault-stdio",  "-describe-protected",
                                          "-bind-protected-vault-stdio", "-setup-capabilities",
                                          "-update-capabilities",    "-initialize-joining-stdio",
                                          "-initialize-account-joining-stdio"};
    EXPECT_EQ(parseFlags(all).flags.modeCount(), 7);
}

TEST(Flags, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        std::string error;
    };
    // Messages repeat the argument with the dashes it was given. Help wins even after a valid mode
    // flag, and it carries no message.
    const Case cases[] = {
        {{"-bogus"}, Kind::Error, "flag provided but not defined: -bogus"},
        {{"--directory"}, Kind::Error, "flag needs an argument: --directory"},
        {{"-describe-protected=yes"}, Kind::Error, "invalid boolean value \"yes\" for -describe-protected: parse error"},
        {{"---directory"}, Kind::Error, "bad flag syntax: ---directory"},
        {{"-=x"}, Kind::Error, "bad flag syntax: -=x"},
        {{"-h"}, Kind::Help, ""},
        {{"--help"}, Kind::Help, ""},
        {{"-describe-protected", "-help"}, Kind::Help, ""},
    };
    for (const auto& c : cases) {
        auto p = parseFlags(c.args);
        EXPECT_EQ(p.kind, c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(p.error, c.error) << ::testing::PrintToString(c.args);
    }
}

// Pins the layout of a block: two spaces and the flag, the word "string" only where a value is
// taken, then the help text after four spaces and a tab.
TEST(Flags, UsageListsEachFlagWithItsHelp) {
    const std::string usage = usageText("halvesk");
    for (const char* text : {"  -directory string\n    \tprivate OS-protected native profile\n",
                             "  -protected-vault-stdio\n    \tOS-vault constructor over private stdin\n",
                             "  -update-capabilities\n    \tupdate compatibility without opening a profile\n"})
        EXPECT_NE(usage.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::halvesk
