// Test helper: the built programs as child processes, fed on standard input and read on
// standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace velmora::halvesk::testing {

// The environment variable wins when it is set and not empty, then the directory compiled in, then
// the working directory: with neither, "halvesk" becomes "./bin/halvesk".
inline std::string programPath(const std::string& name) {
    const char* dir = std::getenv("VELMORA_BINARY_DIR");
#ifdef VELMORA_BINARY_DIR
    const std::string fallback = VELMORA_BINARY_DIR;
#else
    const std::string fallback = ".";
#endif
    return std::string(dir != nullptr && *dir != '\0' ? dir : fallback) + "/bin/" + name;
}

// A running program with pipes on its three standard streams.
class Child {
public:
    // stdoutFile: a path opened as standard output instead of a pipe ("/dev/full").
    Child(const std::string& path, const std::vector<std::string>& args, const char* stdoutFile = nullptr) {
        // Applies to the whole test process: writing to a child that has gone then fails in write
        // instead of ending the tests.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        // Close-on-exec keeps the original pipe ends out of the child, while the copies made by
        // dup2 stay open. If the child kept the writing end of its own input, it would never see
        // that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        if (stdoutFile)
            posix_spawn_file_actions_addopen(&fa, 1, stdoutFile, O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        // posix_spawn returns an error number, and -1 then marks the child as not started for the
        // other methods.
        if (rc != 0) pid_ = -1;
    }
    // A child not yet collected is killed and then waited for, so that a test that stops early
    // leaves no process behind.
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    bool started() const { return pid_ > 0; }

    // Goes on after partial writes. It blocks while the pipe is full, so large input needs someone
    // reading the child's output meanwhile.
    bool write(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // One line of standard output with its line feed, or nothing at its end or after timeoutMs.
    std::optional<std::string> readLine(int timeoutMs = 10000) {
        for (;;) {
            // Buffered bytes come first, since one read can bring several lines. The rest stays
            // for the next call or for finish.
            if (auto lf = outBuf_.find('\n'); lf != std::string::npos) {
                std::string line = outBuf_.substr(0, lf + 1);
                outBuf_.erase(0, lf + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            // The timeout starts anew for each wait, so a line that arrives in pieces may take
            // longer in total.
            if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            outBuf_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads both outputs to their end, then the exit code (-1 for a signal).
    int finish(std::string& out, std::string& err) {
        out = std::move(outBuf_);
        outBuf_.clear();
        // Both outputs are polled together, because a child blocked on a full error pipe would
        // never finish its standard output.
        std::vector<pollfd> fds{{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        std::string* sinks[] = {&out, &err};
        int open = 2;
        while (open > 0) {
            if (::poll(fds.data(), fds.size(), 30000) <= 0) break;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[65536];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll skips negative descriptors, so an ended stream is no longer reported
                    // while the other is drained.
                    fds[i].fd = -1;
                    --open;
                } else {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        return wait();
    }

    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Forgets the collected process, so a second call returns -1 and the destructor does not
        // signal a number that may have been reused.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuf_;
};

// The code stays -1 when the program could not be started, the same value as for a death by
// signal.
struct Exit {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program with all of input on standard input, closed afterwards.
inline Exit runProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                       const char* stdoutFile = nullptr) {
    Child child(path, args, stdoutFile);
    Exit r;
    if (!child.started()) return r;
    // Input is fed while finish drains the outputs; done in turn, a program that answers as it
    // reads could fill its output pipe and stall both sides.
    std::thread feeder([&] {
        (void)child.write(input);
        child.closeInput();
    });
    r.code = child.finish(r.out, r.err);
    // The feeder refers to locals of this function, so it must end before they go.
    feeder.join();
    return r;
}

}  // namespace velmora::halvesk::testing
