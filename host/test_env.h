// A private home for one test: temporary HOME, XDG folders and TMPDIR.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace velmora::host::testing {

// The variables belong to the whole process, so two of these alive at once would redirect each
// other.
class TestHome {
public:
    TestHome() {
        // Null outside a running test, so this object must be created by a fixture or a test body.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Kept short: local socket paths live below it.
        std::size_t tag = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name()) % 1000000;
        // The process id keeps parallel runs apart and the tag keeps tests apart, as in
        // "vh-4711-123456".
        root = std::filesystem::temp_directory_path() / ("vh-" + std::to_string(::getpid()) + "-" + std::to_string(tag));
        std::filesystem::remove_all(root);
        for (const char* d : {"home", "data", "config", "run", "tmp"}) {
            std::filesystem::create_directories(root / d);
        }
        // A session runtime folder is expected to be open to its owner only.
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // An inherited override would win over the data folder set above.
        unsetenv("BRENVIK_DATA_DIR");
    }
    ~TestHome() { std::filesystem::remove_all(root); }
    std::string path(const std::string& sub) const { return (root / sub).string(); }

    std::filesystem::path root;
};

}  // namespace velmora::host::testing
