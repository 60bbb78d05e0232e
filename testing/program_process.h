// A built program as a child process that a test talks to line by line: write a line to its
// standard input, read a line of its standard output (with a deadline), end its input, and wait
// for its exit code. Standard error is kept for the test to look at.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// <VELMORA_BINARY_DIR>/bin/<name>, else bin/<name> beside the running program's folder.
std::string builtProgram(const std::string& name);

class ProgramProcess {
public:
    ProgramProcess(const std::string& program, const std::vector<std::string>& args);
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess();

    bool started() const { return pid_ > 0; }
    // Writes text and a line feed; false when the input is closed.
    bool writeLine(const std::string& text);
    // One output line without its line feed; nothing at the end of output or past the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(30));
    void closeInput();
    // Closes the input and waits; the exit code, or -1 when the program did not exit normally.
    int finish();
    // What the program wrote on standard error so far (after finish: all of it).
    const std::string& errors() const { return err_; }

private:
    void drainErrors(bool block);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int errFd_ = -1;
    std::string buffer_;
    std::string err_;
    int status_ = -1;
};

}  // namespace velmora::testing
