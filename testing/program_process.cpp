/*
 * Runs a program with its three standard streams on pipes and exchanges lines with it. Output
 * collects in a buffer from which readLine() cuts one line at a time, and each read of output also
 * empties standard error, so that pipe does not fill up while a test keeps reading. finish() ends
 * the input before it waits, which lets a program that reads until end of input exit. It then
 * clears the process id, so later calls return the stored status.
 */
#include "testing/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

// POSIX leaves this declaration to the program. It is used to hand the test's own environment to
// the child.
extern char** environ;

namespace velmora::testing {

std::string builtProgram(const std::string& name) {
    // An empty variable counts as unset. A set one decides the path without a check that the file
    // exists.
    if (const char* dir = std::getenv("VELMORA_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return std::string(dir) + "/bin/" + name;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return name;
    // Tests sit in <build>/<folder>/, benchmarks in <build>/bin/.
    for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        // For a test at /b/testing/x this tries /b/testing/bin/<name>, then /b/bin/<name>.
        const auto candidate = dir / "bin" / name;
        if (std::filesystem::exists(candidate, ec)) return candidate.string();
        if (std::filesystem::exists(dir / name, ec) && dir.filename() == "bin") return (dir / name).string();
    }
    // posix_spawn does not search PATH, so a bare name is looked up in the current directory.
    return name;
}

// The constructor reports no error itself: when a pipe or the spawn fails, pid_ stays -1 and
// started() is false.
ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec but the duplicates made here are not, so the child keeps
    // only descriptors 0, 1 and 2. If it inherited the write end of its own input, it would never
    // see that input end.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    // The parent gives up its copies of the child's ends. While it held the write end of the
    // output, readLine() could not see end of output after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    errFd_ = err[0];
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

// A child that was not finished is killed first, so the wait in finish() ends even if it ignores
// the end of its input.
ProgramProcess::~ProgramProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)finish();
    }
    if (out_ >= 0) ::close(out_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool ProgramProcess::writeLine(const std::string& text) {
    if (in_ < 0) return false;
    std::string line = text + "\n";
    std::size_t done = 0;
    // A pipe may accept only part of a line, so the loop goes on from done until the line feed is
    // written too.
    while (done < line.size()) {
        const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ProgramProcess::readLine(std::chrono::milliseconds wait) {
    // The deadline is set once, so interrupted calls and partial lines do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Buffered lines come before the deadline check, so a line already received is returned
        // even with a wait of zero. After a read of "a\nb" the caller gets "a", and "b" stays
        // until its line feed arrives.
        if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        drainErrors(false);
    }
}

void ProgramProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Without block, the read fails as soon as the pipe is empty and the loop ends. With block, the
// descriptor is switched to blocking and read to its end.
void ProgramProcess::drainErrors(bool block) {
    if (errFd_ < 0) return;
    if (block) ::fcntl(errFd_, F_SETFL, 0);
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(errFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        err_.append(chunk, static_cast<std::size_t>(n));
    }
}

int ProgramProcess::finish() {
    closeInput();
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    drainErrors(true);
    // An exit code of 3 gives 3; an end by signal gives -1, the same value as a program that never
    // started.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

}  // namespace velmora::testing
