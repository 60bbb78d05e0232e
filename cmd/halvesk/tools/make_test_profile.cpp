// halvesk-test-profile <folder> [--plain]: creates a fresh private profile in folder (its parent
// must exist) for trying Halvesk out. A protected profile's credentials line goes to standard
// output, ready to be the first line Halvesk reads; nothing of it is stored. Exit 1 on failure,
// with the code on standard error.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fs/file.h"
#include "cmd/halvesk/test_profile.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool plain = argc == 3 && std::strcmp(argv[2], "--plain") == 0;
    if (argc != 2 && !plain) {
        std::fputs("usage: halvesk-test-profile <folder> [--plain]\n", stderr);
        return 2;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto profile = velmora::halvesk::testing::createTestProfile(argv[1], !plain, now);
    if (!profile) {
        std::fprintf(stderr, "%s\n", profile.code().c_str());
        return 1;
    }
    if (plain) return 0;
    std::string line = velmora::halvesk::testing::credentialsLine(profile->Keys) + "\n";
    const bool ok = velmora::fs::writeAll(STDOUT_FILENO, velmora::asBytes(line));
    velmora::wipe(line);
    return ok ? 0 : 1;
}
