// The built program's image: the capability block is one contiguous region of it, markers
// included, which the update-capabilities mode and "status" read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "testing/program_process.h"

namespace velmora::testing {
namespace {

TEST(CapabilityRegion, StoredWholeInTheProgram) {
    std::ifstream in(builtProgram("halvesk"), std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(image.empty());
    const std::string begin = "QLV_OWNER_CAPS_V1_BEGIN|{";
    std::vector<std::string> regions;
    for (auto at = image.find(begin); at != std::string::npos; at = image.find(begin, at + 1))
        regions.push_back(image.substr(at, 423));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_TRUE(regions[0].ends_with("}|QLV_OWNER_CAPS_V1_END"));
    const json::Json block = json::Json::parse(regions[0].substr(24, 423 - 24 - 22));
    EXPECT_EQ(block.size(), 12u);
    EXPECT_EQ(block.begin().key(), "shared_memory_protocol");

    // The update-capabilities mode prints the block's entries with the program's own two.
    ProgramProcess update(builtProgram("halvesk"), {"--update-capabilities"});
    const auto line = update.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(update.finish(), 0);
    json::Json printed = json::Json::parse(*line);
    EXPECT_EQ(printed.size(), 14u) << *line;
    EXPECT_EQ(printed["first_setup_protocol"], 1);
    EXPECT_EQ(printed["control_dispatch_protocol"], 1);
    for (const auto& [name, version] : block.items()) EXPECT_EQ(printed[name], version) << name;
}

}  // namespace
}  // namespace velmora::testing
