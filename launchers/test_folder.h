// Test support: lays out a launcher's program folder and runs the program in it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "launchers/launch.h"

namespace velmora::launchers::fixture {

namespace fs = std::filesystem;

// Owns a newly made folder and deletes it with its contents at the end of its life. Copying is
// disabled because two owners would both remove the same folder.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the string must be writable and path_
        // is taken only after the call.
        std::string pattern = (fs::temp_directory_path() / "launchers-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program folder: copies of both programs, the standard library under the runtime's archive
// name (unless left out) and the test modules in "modules". Returns the folder.
inline fs::path layOutFolder(const fs::path& folder, bool withArchive = true) {
    fs::create_directories(folder);
    // Real copies are needed: the launcher finds its folder through /proc/self/exe, which would
    // resolve a symbolic link back to the build's own folder. copy_file throws when the target
    // exists, so each layout needs a fresh folder.
    fs::copy_file(LAUNCHERS_KELVARO, folder / "kelvaro");
    fs::copy_file(LAUNCHERS_SUNDREL, folder / "sundrel");
    if (withArchive) fs::copy_file(LAUNCHERS_STDLIB_ZIP, folder / kRuntimeArchive);
    fs::copy(LAUNCHERS_TEST_MODULES, folder / "modules", fs::copy_options::recursive);
    return folder;
}

// A child killed by signal 6 gives 134. The initial -1 cannot be mistaken for either kind of
// ending.
struct Outcome {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Runs program with exactly argv (argument 0 included) and env; standard input is empty.
inline Outcome runProgram(const fs::path& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const fs::path& scratch) {
    // Files, unlike pipes, cannot fill up and block the child while the parent waits. Later runs
    // may reuse the scratch folder because the files are truncated, but two runs at once would
    // overwrite each other.
    const fs::path outPath = scratch / "stdout";
    const fs::path errPath = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    // posix_spawn wants non-const pointers; they refer to the caller's strings, which outlive the
    // call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), vars.data());
    // Released before the result is checked, so the failure path frees it too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    int wstatus = 0;
    // A signal may interrupt the wait, in which case it is simply repeated.
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    Outcome run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // Read only after the child has ended, when its output is complete.
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

}  // namespace velmora::launchers::fixture
