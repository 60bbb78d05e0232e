// The launch routine with the operating system and pre-initialisation replaced by fakes.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "launchers/test_folder.h"

namespace velmora::launchers {
namespace {

namespace fs = std::filesystem;

// What the fakes were asked to do. The fakes hold it by reference, so it must outlive the
// LaunchSystem built on it.
struct Recorder {
    std::vector<std::string> removed;
    std::vector<std::string> libraryFolders;
    int preInitialized = 0;
};

// A system whose own path is `path` (empty: the call fails) and that records its calls;
// pre-initialisation is the runtime's own unless refused.
LaunchSystem fakeSystem(Recorder& rec, std::string path, bool refusePreInit = false) {
    LaunchSystem s;
    s.ownPath = [path](char* buffer, std::size_t size) -> std::size_t {
        if (path.empty()) return 0;
        // Keeps the contract of the real call: a path of size units or more fills the buffer and
        // returns size without a terminator, while one of size - 1 still gets its terminator.
        const std::size_t n = std::min(path.size(), size);
        std::memcpy(buffer, path.data(), n);
        if (n == size) return size;
        buffer[n] = '\0';
        return n;
    };
    s.removeVariable = [&rec](const char* name) {
        // Records the name and also removes the variable for real, so a test can check both the
        // order of the calls and the resulting environment.
        rec.removed.emplace_back(name);
        ::unsetenv(name);
    };
    s.setLibraryFolder = [&rec](const char* folder) { rec.libraryFolders.emplace_back(folder); };
    s.preInitialize = [&rec, refusePreInit](const PyPreConfig* preconfig) {
        ++rec.preInitialized;
        if (refusePreInit) return PyStatus_Error("refused by test");
        return Py_PreInitialize(preconfig);
    };
    return s;
}

// The pointers refer to the strings in args, which must stay alive and unchanged while the list is
// in use. The closing null mirrors what main receives.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (std::string& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// The three cases cover both length checks and the missing slash. The second path is 32,769 units
// long, one more than the buffer holds. Empty records prove that the launch stopped before it
// touched the environment or the runtime, which is why this test needs no child process.
TEST(LaunchTest, UnusableOwnPathEndsWith70BeforeAnythingElse) {
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"failure", ""},
        {"cut at the buffer size", "/" + std::string(kPathUnits, 'a')},
        {"no separator", "kelvaro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        std::vector<std::string> args{"kelvaro"};
        auto argv = argvOf(args);
        EXPECT_EQ(launchPythonModule(1, argv.data(), kKelvaroModule,
                                     fakeSystem(rec, c.path)),
                  kExitNoOwnPath);
        EXPECT_TRUE(rec.removed.empty());
        EXPECT_EQ(rec.preInitialized, 0);
    }
}

// Refusing pre-initialisation stops the launch at a point where the earlier steps have left their
// traces but no interpreter exists yet. The vector comparison checks the order of the removals as
// well as the names.
TEST(LaunchTest, RefusedPreInitialisationEndsWith71AfterScrubbingAndLibraryFolder) {
    Recorder rec;
    std::vector<std::string> args{"kelvaro"};
    auto argv = argvOf(args);
    ::setenv("PWDEBUG", "1", 1);
    EXPECT_EQ(launchPythonModule(1, argv.data(), kKelvaroModule,
                                 fakeSystem(rec, "/opt/runtime/kelvaro", true)),
              kExitPreInitialize);
    EXPECT_EQ(rec.removed, std::vector<std::string>(std::begin(kRemovedVariables),
                                                    std::end(kRemovedVariables)));
    EXPECT_EQ(::getenv("PWDEBUG"), nullptr);
    EXPECT_EQ(rec.libraryFolders, std::vector<std::string>{"/opt/runtime"});
    EXPECT_EQ(rec.preInitialized, 1);
}

TEST(LaunchTest, SearchPathEntryMustFitWithItsTerminator) {
    const std::string name = "modules";
    struct Case {
        std::size_t entryLength;
        int result;
    } cases[] = {{kPathUnits - 1, 0}, {kPathUnits, -1}, {kPathUnits + 100, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryLength);
        // The folder is one slash plus entryLength - 9 letters, and the join adds another slash
        // and the 7 letters of "modules". For 32,767 that is 1 + 32,758 + 1 + 7 = 32,767, the
        // longest entry that leaves room for the terminator.
        const std::string folder = "/" + std::string(c.entryLength - name.size() - 2, 'd');
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        EXPECT_EQ(appendSearchPath(&config, folder.c_str(), name.c_str()), c.result);
        if (c.result == 0) {
            ASSERT_EQ(config.module_search_paths.length, 1);
            EXPECT_EQ(std::wcslen(config.module_search_paths.items[0]), c.entryLength);
        } else {
            // A rejected entry must leave the list as it was, not add a shortened path.
            EXPECT_EQ(config.module_search_paths.length, 0);
        }
        PyConfig_Clear(&config);
    }
}

// Entries are joined as plain text and not normalised, so "." stays visible as "/opt/runtime/.",
// and they keep the order in which they were appended.
TEST(LaunchTest, AppendedEntryIsFolderSeparatorName) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    ASSERT_EQ(appendSearchPath(&config, "/opt/runtime", "."), 0);
    ASSERT_EQ(appendSearchPath(&config, "/opt/runtime", kRuntimeArchive), 0);
    ASSERT_EQ(config.module_search_paths.length, 2);
    EXPECT_STREQ(config.module_search_paths.items[0], L"/opt/runtime/.");
    const std::string archive = std::string("/opt/runtime/") + kRuntimeArchive;
    // Widening character by character is enough here because the expected path is plain ASCII.
    EXPECT_EQ(std::wstring(config.module_search_paths.items[1]),
              std::wstring(archive.begin(), archive.end()));
    PyConfig_Clear(&config);
}

// The remaining cases start the runtime, so each runs in a child process.
class LaunchRuntimeTest : public ::testing::Test {
protected:
    // The folder is laid out once and shared by the tests of this suite, so a test must not change
    // what is in it.
    static void SetUpTestSuite() {
        temp_ = new fixture::TempDir();
        folder_ = fixture::layOutFolder(temp_->path() / "runtime");
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
    }
    static inline fixture::TempDir* temp_ = nullptr;
    static inline fs::path folder_;
};

TEST_F(LaunchRuntimeTest, OwnPathOfTheLongestLengthIsAccepted) {
    // A program name long enough to make the whole path 32,767 units; the folder stays short.
    std::string path = folder_.string() + "/";
    // No file of this name exists. The launch only cuts the string at its last slash, so the
    // modules are still found in the real folder.
    path += std::string(kPathUnits - 1 - path.size(), 'k');
    ASSERT_EQ(path.size(), kPathUnits - 1);
    std::vector<std::string> args{"kelvaro", "--exit", "9"};
    auto argv = argvOf(args);
    Recorder rec;
    // Status 9 can only come from the module acting on --exit 9, as launch failures use 70 to 73.
    // The pattern also demands an empty error stream.
    EXPECT_EXIT(std::exit(launchPythonModule(3, argv.data(), kKelvaroModule, fakeSystem(rec, path))),
                ::testing::ExitedWithCode(9), "^$");
}

TEST_F(LaunchRuntimeTest, FolderTooLongForASearchPathEntryEndsWith72) {
    // The own path fits, but folder + "/" + the archive name does not.
    const std::string folder = "/" + std::string(kPathUnits - 12, 'd');
    const std::string path = folder + "/kelvaro";
    ASSERT_LT(path.size(), kPathUnits);
    std::vector<std::string> args{"kelvaro"};
    auto argv = argvOf(args);
    Recorder rec;
    EXPECT_EXIT(std::exit(launchPythonModule(1, argv.data(), kKelvaroModule, fakeSystem(rec, path))),
                ::testing::ExitedWithCode(kExitConfiguration), "^$");
}

TEST_F(LaunchRuntimeTest, SearchPathEntriesAreTextEvenForMissingFiles) {
    // A folder with nothing in it: the entries are set, and the runtime fails to start.
    const std::string path = (temp_->path() / "empty" / "kelvaro").string();
    std::vector<std::string> args{"kelvaro"};
    auto argv = argvOf(args);
    Recorder rec;
    // The pattern expects the runtime's own report to name the missing archive, with the
    // launcher's line after it as the very end of the output.
    EXPECT_EXIT(std::exit(launchPythonModule(1, argv.data(), kKelvaroModule, fakeSystem(rec, path))),
                ::testing::ExitedWithCode(kExitInitialization),
                "empty/python[0-9]+\\.zip.*kelvaro_initialization_failed\n$");
}

// An executable path does not fit in four bytes, so the first call must report a cut. The second
// has full room and is compared with the same link read through the filesystem library.
TEST(SystemLaunchTest, OwnPathReportsACutPathAsTheBufferSize) {
    char small[4];
    EXPECT_EQ(systemLaunch().ownPath(small, sizeof small), sizeof small);
    std::vector<char> full(kPathUnits);
    const std::size_t n = systemLaunch().ownPath(full.data(), full.size());
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, full.size());
    EXPECT_EQ(std::string(full.data()), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace velmora::launchers
