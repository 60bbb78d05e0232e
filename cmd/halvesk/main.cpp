// Halvesk's entry: runs the mode its flags pick and exits with its code.
#include <csignal>
#include <string>
#include <vector>

#include "cmd/halvesk/program.h"

int main(int argc, char** argv) {
    // A closed standard output is a failed write (exit 1), not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        return velmora::halvesk::run(args, {}, velmora::halvesk::halveskEnvironment());
    } catch (...) {
        // Nothing but bare codes goes to standard error.
        return 1;
    }
}
