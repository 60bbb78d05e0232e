// The launch routine shared by Kelvaro and Sundrel: starts the embedded Python runtime in its
// isolated configuration, pointed only at files in the program's own folder, and runs one module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <functional>

namespace velmora::launchers {

// Size of each path buffer, terminator included.
inline constexpr std::size_t kPathUnits = 32768;

inline constexpr int kExitNoOwnPath = 70;
inline constexpr int kExitPreInitialize = 71;
inline constexpr int kExitConfiguration = 72;
inline constexpr int kExitInitialization = 73;

inline constexpr const char* kInitializationFailed = "kelvaro_initialization_failed\n";

#define VELMORA_LAUNCHER_STR2(x) #x
#define VELMORA_LAUNCHER_STR(x) VELMORA_LAUNCHER_STR2(x)
// The runtime's standard-library archive, named after the linked runtime's version.
inline constexpr const char* kRuntimeArchive =
    "python" VELMORA_LAUNCHER_STR(PY_MAJOR_VERSION) VELMORA_LAUNCHER_STR(PY_MINOR_VERSION) ".zip";
#undef VELMORA_LAUNCHER_STR
#undef VELMORA_LAUNCHER_STR2

// Removed from the process environment before the runtime starts, in this order.
inline constexpr const char* kRemovedVariables[] = {
    "PYTHONPATH", "PYTHONHOME",  "PYTHONSTARTUP",          "PYTHONUSERBASE", "NODE_OPTIONS",
    "NODE_PATH",  "PLAYWRIGHT_NODEJS_PATH", "PWDEBUG", "DEBUG",          "DEBUG_FILE"};

// Module search path entries, each joined to the program's folder, in this order.
inline constexpr const char* kSearchPathNames[] = {kRuntimeArchive, ".", "site", "modules"};

inline constexpr const wchar_t* kKelvaroModule = L"host.browser.entry";
inline constexpr const wchar_t* kSundrelModule = L"host.browser.document_worker";

// What the routine needs of the operating system and of the runtime's pre-initialisation.
struct LaunchSystem {
    // Writes the running executable's full path into buffer (size units) and returns its
    // length; 0 on failure, size when the path was cut.
    std::function<std::size_t(char* buffer, std::size_t size)> ownPath;
    std::function<void(const char* name)> removeVariable;
    std::function<void(const char* folder)> setLibraryFolder;
    std::function<PyStatus(const PyPreConfig* preconfig)> preInitialize;
};

// The facilities of this machine and the runtime's own Py_PreInitialize.
LaunchSystem systemLaunch();

// Joins folder and name into one entry and appends it to the configuration's module search
// paths: 0 on success, -1 when the entry does not fit in kPathUnits or the append fails.
int appendSearchPath(PyConfig* config, const char* folder, const char* name);

// Runs module with the given argument list (argument 0 included, passed on unparsed); returns
// 70 to 73 for a launch failure, else the exit status of the module run.
int launchPythonModule(int argc, char** argv, const wchar_t* module,
                       const LaunchSystem& system = systemLaunch());

}  // namespace velmora::launchers
