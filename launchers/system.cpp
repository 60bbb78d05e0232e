// The facilities the launch routine takes from this machine.
#include "launchers/launch.h"

#include <unistd.h>

#include <cstdlib>

namespace velmora::launchers {
namespace {

std::size_t linuxOwnPath(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    const ssize_t n = ::readlink("/proc/self/exe", buffer, size);
    if (n <= 0) return 0;
    if (static_cast<std::size_t>(n) >= size) return size;  // cut: no room for the terminator
    buffer[n] = '\0';
    return static_cast<std::size_t>(n);
}

void linuxRemoveVariable(const char* name) { ::unsetenv(name); }

// The dynamic loader reads its search list once at process start and offers no call to add a
// folder later; extension modules beside the program find their libraries through their own
// run path, so there is nothing to change here.
void linuxSetLibraryFolder(const char*) {}

}  // namespace

LaunchSystem systemLaunch() {
    return LaunchSystem{linuxOwnPath, linuxRemoveVariable, linuxSetLibraryFolder,
                        [](const PyPreConfig* preconfig) { return Py_PreInitialize(preconfig); }};
}

}  // namespace velmora::launchers
