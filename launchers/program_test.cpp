// Runs Kelvaro and Sundrel from a laid-out program folder and checks what the module receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "launchers/test_folder.h"

namespace velmora::launchers {
namespace {

using fixture::layOutFolder;
using fixture::Outcome;
using fixture::runProgram;
using fixture::TempDir;
using fixture::writeFile;
namespace fs = std::filesystem;

// Writes two lowercase digits for each byte, so "a b" becomes "612062". Comparing in this form
// lets arguments that are not valid UTF-8 be checked byte for byte. The loop variable is unsigned
// because a negative char would give an index outside the digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An empty value stays in the list as an empty string, so the number and order of arguments are
// still compared.
std::vector<std::string> hexAll(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values) out.push_back(hex(v));
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The program folder and the home folder are made once for the whole suite, while each test gets
// its own scratch folder for captured output and planted files. What a test writes under the home
// folder therefore remains for the tests after it.
class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        // A name with a space and Cyrillic letters, as under a Russian user's profile.
        folder_ = layOutFolder(temp_->path() / "среда выполнения");
        home_ = temp_->path() / "home";
        fs::create_directories(home_);
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
    }

    void SetUp() override { scratch_ = std::make_unique<TempDir>(); }

    // This is the child's whole environment, as nothing is inherited from the test process.
    // VELMORA_KEEP is a marker that shows the launcher removes only the listed names. The home
    // path is set in SetUpTestSuite, so this cannot be called earlier.
    static std::vector<std::string> baseEnv() {
        return {"PATH=/usr/bin:/bin", "HOME=" + home_.string(), "LANG=C.UTF-8",
                "VELMORA_KEEP=kept"};
    }

    Outcome run(const std::string& program, const std::vector<std::string>& args,
            std::vector<std::string> env = baseEnv()) {
        // Argument 0 is the program's full path here; tests that need another value pass their own
        // list to report.
        std::vector<std::string> argv{(folder_ / program).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(folder_ / program, argv, env, scratch_->path());
    }

    // Runs a program whose module prints its report, and parses the report.
    json::Json report(const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env) {
        const Outcome r = runProgram(folder_ / program, argv, env, scratch_->path());
        // ASSERT macros need a function returning void, so a failed run is only recorded here and
        // the output is still parsed. The empty error stream also catches warnings from a run that
        // ends with status 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return json::Json::parse(r.out);
    }

    static inline TempDir* temp_ = nullptr;
    static inline fs::path folder_;
    static inline fs::path home_;
    std::unique_ptr<TempDir> scratch_;
};

TEST_F(ProgramTest, ArgumentsArriveUnparsedAndInOrder) {
    // Mixes options the interpreter would act on itself (-c, -m, -I) with an empty string, a
    // space, Cyrillic letters and bytes that are not UTF-8. Parsing or re-encoding on the way
    // would change the list.
    const std::vector<std::string> args{
        "--root", "/data/browser root", "", "--probe", "-c", "print(1)", "-m", "other", "-I",
        "папка", "\xff\xfe-not-utf8", "--"};
    // Argument 0 is deliberately not a path, so the executable checked below can only come from
    // the launcher's own lookup.
    std::vector<std::string> argv{"launched-as-kelvaro"};
    argv.insert(argv.end(), args.begin(), args.end());

    const json::Json r = report("kelvaro", argv, baseEnv());
    EXPECT_EQ(r["module"], "host.browser.entry");
    // The runtime keeps the list as given in orig_argv; running a module replaces only
    // sys.argv[0] with the module's file.
    EXPECT_EQ(r["orig_argv"].get<std::vector<std::string>>(), hexAll(argv));
    EXPECT_EQ(r["argv_tail"].get<std::vector<std::string>>(), hexAll(args));
    EXPECT_EQ(r["executable"], (folder_ / "kelvaro").string());
}

TEST_F(ProgramTest, SundrelRunsTheDocumentWorkerWithTheSameArguments) {
    const std::vector<std::string> argv{(folder_ / "sundrel").string(), "--root", "a b", ""};
    const json::Json r = report("sundrel", argv, baseEnv());
    EXPECT_EQ(r["module"], "host.browser.document_worker");
    EXPECT_EQ(r["orig_argv"].get<std::vector<std::string>>(), hexAll(argv));
    EXPECT_EQ(r["executable"], (folder_ / "sundrel").string());
}

TEST_F(ProgramTest, ScrubbedVariablesAreGoneForTheModuleAndItsChildren) {
    std::vector<std::string> env = baseEnv();
    // Every listed name is set first, as its absence later would otherwise prove nothing. The
    // child of the module is checked too, since it inherits the process environment rather than
    // the interpreter's view of it.
    for (const char* name : kRemovedVariables) env.push_back(std::string(name) + "=set-by-test");

    for (const char* program : {"kelvaro", "sundrel"}) {
        SCOPED_TRACE(program);
        const json::Json r = report(program, {(folder_ / program).string()}, env);
        const auto seen = r["variables"].get<std::vector<std::string>>();
        const auto childSeen = r["child_variables"].get<std::vector<std::string>>();
        for (const char* name : kRemovedVariables) {
            EXPECT_FALSE(contains(seen, name)) << name;
            EXPECT_FALSE(contains(childSeen, name)) << name;
        }
        EXPECT_TRUE(contains(seen, "VELMORA_KEEP"));
        EXPECT_TRUE(contains(childSeen, "VELMORA_KEEP"));
    }
}

TEST_F(ProgramTest, RuntimeIsIsolatedFromEnvironmentAndUserSite) {
    // A module planted where PYTHONPATH, PYTHONUSERBASE and the user site under HOME point,
    // and PYTHON* settings that the launcher leaves in the environment but the runtime ignores.
    const fs::path planted = scratch_->path() / "planted";
    writeFile(planted / "path" / "planted.py", "");
    // The per-version folder below a user base, for example lib/python3.12/site-packages. It is
    // used twice: under .local in the home folder and under the PYTHONUSERBASE folder.
    const std::string lib = "lib/python" + std::to_string(PY_MAJOR_VERSION) + "." +
                            std::to_string(PY_MINOR_VERSION) + "/site-packages";
    const fs::path userSite = home_ / ".local" / lib;
    writeFile(userSite / "planted.py", "");
    // Python's site module imports usercustomize at start-up when the user site is enabled, so
    // this file would pull in the planted module without being asked.
    writeFile(userSite / "usercustomize.py", "import planted\n");
    writeFile(planted / "base" / lib / "planted.py", "");
    writeFile(planted / "startup.py", "import planted\n");

    std::vector<std::string> env = baseEnv();
    // The first four are on the launcher's removal list. The others stay in the environment and
    // contradict the expected flags, such as PYTHONOPTIMIZE=2 against optimize 0 and PYTHONUTF8=0
    // against utf8_mode 1.
    env.insert(env.end(), {"PYTHONPATH=" + (planted / "path").string(),
                           "PYTHONHOME=/nonexistent", "PYTHONUSERBASE=" + (planted / "base").string(),
                           "PYTHONSTARTUP=" + (planted / "startup.py").string(),
                           "PYTHONOPTIMIZE=2", "PYTHONVERBOSE=1", "PYTHONINSPECT=1",
                           "PYTHONWARNINGS=error", "PYTHONUTF8=0", "PYTHONNOUSERSITE=",
                           "PYTHONSAFEPATH=", "PYTHONDONTWRITEBYTECODE="});

    const json::Json r = report("kelvaro", {(folder_ / "kelvaro").string()}, env);
    const std::string f = folder_.string();
    // The whole list is compared, so an extra entry added by the runtime fails the test as surely
    // as a missing or reordered one.
    EXPECT_EQ(r["path"].get<std::vector<std::string>>(),
              (std::vector<std::string>{f + "/" + kRuntimeArchive, f + "/.", f + "/site",
                                        f + "/modules"}));
    EXPECT_EQ(r["prefixes"].get<std::vector<std::string>>(), std::vector<std::string>(4, f));
    // The flags mirror the configuration: site_import = 0 shows as no_site 1 and write_bytecode =
    // 0 as dont_write_bytecode 1.
    EXPECT_EQ(r["flags"], json::Json::parse(R"({"isolated": 1, "ignore_environment": 1,
        "no_user_site": 1, "no_site": 1, "dont_write_bytecode": 1, "utf8_mode": 1,
        "optimize": 0, "verbose": 0, "inspect": 0})"));
    EXPECT_EQ(r["warnoptions"], json::Json::array());
    EXPECT_EQ(r["loaded"], json::Json::array());
    EXPECT_FALSE(r["planted_found"].get<bool>());
    EXPECT_TRUE(r["sigpipe_ignored"].get<bool>());  // the runtime installed its handlers
    // Not removed, only not honoured.
    EXPECT_TRUE(contains(r["variables"].get<std::vector<std::string>>(), "PYTHONOPTIMIZE"));
    // No bytecode written beside the modules.
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        EXPECT_NE(entry.path().filename(), "__pycache__") << entry.path();
    }
}

TEST_F(ProgramTest, ModuleExitStatusIsTheProgramsExitStatus) {
    for (const char* program : {"kelvaro", "sundrel"}) {
        // 69 and 74 lie just outside the launcher's own range of 70 to 73, and 255 is the largest
        // status a process can hand to its parent.
        for (const char* code : {"0", "1", "9", "69", "74", "255"}) {
            SCOPED_TRACE(std::string(program) + " " + code);
            const Outcome r = run(program, {"--exit", code});
            EXPECT_EQ(r.status, std::stoi(code));
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(ProgramFailureTest, MissingRuntimeArchiveFailsInitialisationWith73) {
    TempDir temp;
    // Uses a folder of its own, because the shared one must keep its archive for the other tests.
    const fs::path folder = layOutFolder(temp.path() / "runtime", /*withArchive=*/false);
    for (const char* program : {"kelvaro", "sundrel"}) {
        SCOPED_TRACE(program);
        const Outcome r = runProgram(folder / program, {(folder / program).string(), "--root", "x"},
                                 {"PATH=/usr/bin:/bin"}, temp.path());
        EXPECT_EQ(r.status, kExitInitialization);
        EXPECT_EQ(r.out, "");
        // The runtime prints its own path report first; the launcher's line is the last.
        const std::string line = kInitializationFailed;
        // Stops here when the output is shorter than the line, as the subtraction below would wrap
        // around.
        ASSERT_GE(r.err.size(), line.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
        // The first occurrence is also the one at the end, so the line was printed exactly once.
        EXPECT_EQ(r.err.find(line), r.err.size() - line.size()) << r.err;
    }
}

TEST(ProgramFailureTest, MissingModuleIsTheRuntimesFailureNotTheLaunchers) {
    TempDir temp;
    const fs::path folder = layOutFolder(temp.path() / "runtime");
    // With the archive still in place the runtime starts normally, and the failure comes only when
    // it looks for the module. Status 1 and the message are then the interpreter's, and the
    // launcher's line must be absent.
    fs::remove_all(folder / "modules");
    const Outcome r = runProgram(folder / "kelvaro", {(folder / "kelvaro").string()},
                             {"PATH=/usr/bin:/bin"}, temp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No module named 'host'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kInitializationFailed), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::launchers
