/*
 * Checks the start-up helpers and the window placement rule, mostly through tables of inputs and
 * expected results. The argument and placement tests run pure functions; the marker test builds a
 * small install folder in a temporary home. The hash tests compute the expected value from the
 * formula, so a change of basis, prime or unit size shows up.
 */
#include "host/host_start.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/test_env.h"
#include "host/window_placement.h"

namespace velmora::host {
namespace {

using Args = std::vector<std::string>;

TEST(HostStart, RemoteConsoleArgumentRules) {
    struct Case {
        bool remoteBuild;
        Args in;
        Args out;
        bool background;
        bool remote;
        bool refused;
    };
    // Columns follow Case: build, arguments in and out, then background, remote and refused. Near
    // matches such as "--REMOTE-UI" stay in the list but do not count as the switch, so the real
    // one is appended. A repeated switch is left alone.
    const std::vector<Case> cases = {
        {false, {}, {}, false, false, false},
        {false, {"--background-node"}, {"--background-node"}, true, false, false},
        {false, {"--remote-ui"}, {"--remote-ui"}, false, true, false},
        {true, {}, {"--remote-ui"}, false, true, false},
        {true, {"a", "--remote-ui", "b", "--remote-ui"}, {"a", "--remote-ui", "b", "--remote-ui"}, false, true, false},
        {true, {"--remote-ui=1"}, {"--remote-ui=1", "--remote-ui"}, false, true, false},
        {true, {"--REMOTE-UI"}, {"--REMOTE-UI", "--remote-ui"}, false, true, false},
        {true, {"--background-node"}, {}, false, false, true},
        {true, {"--background-node=1"}, {"--background-node=1", "--remote-ui"}, false, true, false},
    };
    for (const Case& c : cases) {
        StartupPlan p = planStartup(c.remoteBuild, c.in);
        EXPECT_EQ(p.refused, c.refused);
        // A refused plan returns early with its other fields at their defaults, so they are not
        // compared.
        if (!c.refused) {
            EXPECT_EQ(p.arguments, c.out);
            EXPECT_EQ(p.background, c.background);
            EXPECT_EQ(p.remote, c.remote);
        }
    }
}

TEST(HostStart, ArgumentsLessTheProgramAndInvalidUtf8Emptied) {
    char a0[] = "/opt/drevanto";
    char a1[] = "--remote-ui";
    // These two bytes can never occur in valid UTF-8.
    char a2[] = "\xff\xfe";
    char a3[] = "папка";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    // The bad argument keeps its place as an empty string, and the Cyrillic one passes unchanged.
    EXPECT_EQ(argumentsUtf8(4, argv), (Args{"--remote-ui", "", "папка"}));
}

TEST(HostStart, MarkerFileMustBeARegularFile) {
    testing::TestHome home;
    std::string exe = home.path("inst");
    std::filesystem::create_directories(exe + "/data");
    EXPECT_FALSE(hasRemoteClientFlag(exe));
    // Right name, wrong kind: a folder is not a marker.
    std::filesystem::create_directory(exe + "/data/pult-client.flag");
    EXPECT_FALSE(hasRemoteClientFlag(exe));
    std::filesystem::remove(exe + "/data/pult-client.flag");
    std::ofstream(home.path("elsewhere")) << "x";
    // The target is a regular file, so only a check of the link itself can refuse it.
    std::filesystem::create_symlink(home.path("elsewhere"), exe + "/data/pult-client.flag");
    EXPECT_FALSE(hasRemoteClientFlag(exe));
    std::filesystem::remove(exe + "/data/pult-client.flag");
    // Opening the stream creates an empty file, which is enough because the content does not
    // matter.
    std::ofstream(exe + "/data/pult-client.flag");
    EXPECT_TRUE(hasRemoteClientFlag(exe));
    EXPECT_FALSE(hasRemoteClientFlag(""));
}

TEST(HostStart, ProfileHashIsFnv1aOverLowerCasedUtf16) {
    // With no units to mix in, the starting basis comes back unchanged.
    EXPECT_EQ(rawProfileHash(""), 0xcbf29ce484222325ULL);
    // "a" as one UTF-16 unit: (basis ^ 0x61) * prime.
    EXPECT_EQ(rawProfileHash("a"), (0xcbf29ce484222325ULL ^ 0x61) * 0x100000001b3ULL);
    // Paths that differ only in ASCII case share one hash.
    EXPECT_EQ(rawProfileHash("/Home/U/Drevanto"), rawProfileHash("/home/u/drevanto"));
    EXPECT_NE(rawProfileHash("/home/u/a"), rawProfileHash("/home/u/b"));
    // A non-ASCII letter is one 16-bit unit, not its UTF-8 bytes.
    EXPECT_EQ(rawProfileHash("я"), (0xcbf29ce484222325ULL ^ 0x044f) * 0x100000001b3ULL);
    EXPECT_NE(controlProfileHash("x"), 0u);
}

TEST(HostStart, FullPathNameIsAbsoluteAndNormalised) {
    // Dot segments, doubled slashes and the trailing slash all disappear, without the folder
    // having to exist.
    EXPECT_EQ(fullPathName("/tmp/x/../y/"), "/tmp/y");
    EXPECT_EQ(fullPathName("/tmp//y/./"), "/tmp/y");
    EXPECT_FALSE(fullPathName("").has_value());
    std::optional<std::string> rel = fullPathName("rel");
    ASSERT_TRUE(rel.has_value());
    // Only the leading slash is checked, since the rest depends on where the test runs.
    EXPECT_EQ(rel->front(), '/');
}

TEST(WindowPlacement, ScaledAndClampedToTheWorkArea) {
    struct Case {
        double dpi;
        std::optional<Rect> work;
        Rect want;
    };
    // The scale is dpi / 96: at 144, 10 becomes 15 and 1320 becomes 1980. At 120, 10 becomes 12.5
    // and is cut to 12, while the height 900 becomes 1125, is limited to 1080 and pushes y to 0. A
    // work area 1325 wide leaves 1325 - 1320 = 5 for x. One that starts at 200, 40 moves the
    // window there, and without a work area only the scaling applies.
    const std::vector<Case> cases = {
        {96, Rect{0, 0, 1920, 1080}, Rect{10, 10, 1320, 900}},
        {144, Rect{0, 0, 3840, 2160}, Rect{15, 15, 1980, 1350}},
        {144, std::nullopt, Rect{15, 15, 1980, 1350}},
        {96, Rect{0, 0, 1024, 768}, Rect{0, 0, 1024, 768}},
        {96, Rect{0, 0, 1400, 768}, Rect{10, 0, 1320, 768}},
        {96, Rect{0, 0, 1325, 1080}, Rect{5, 10, 1320, 900}},
        {96, Rect{200, 40, 1600, 1000}, Rect{200, 40, 1320, 900}},
        {120, Rect{0, 0, 1920, 1080}, Rect{12, 0, 1650, 1080}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placeWindow(10, 10, 1320, 900, c.dpi, c.work), c.want) << c.dpi;
    }
}

}  // namespace
}  // namespace velmora::host
