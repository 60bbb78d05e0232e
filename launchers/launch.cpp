/*
 * Turns a process start into one run of a Python module. The executable's own path is found first
 * and cut to its folder, and those two strings then feed every path the runtime is given. The
 * order is fixed: the variables are removed before the runtime could read them, and
 * pre-initialisation settles the encoding in which later byte strings are decoded. The first stage
 * to fail ends the launch with that stage's exit code.
 */
#include "launchers/launch.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VELMORA_LAUNCHER_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LAUNCHER_LSAN 1
#endif

#ifdef VELMORA_LAUNCHER_LSAN
// The runtime does not free everything it allocated when it finalises; in sanitizer builds
// those allocations are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace velmora::launchers {
namespace {

using PathBuffer = std::array<char, kPathUnits>;

// Sets every string member the runtime would otherwise compute from its surroundings.
bool setStringMembers(PyConfig* config, const char* ownPath, const char* folder) {
    wchar_t** const fromOwnPath[] = {&config->program_name, &config->executable,
                                     &config->base_executable};
    wchar_t** const fromFolder[] = {&config->home, &config->prefix, &config->exec_prefix,
                                    &config->base_prefix, &config->base_exec_prefix};
    for (wchar_t** member : fromOwnPath) {
        if (PyStatus_Exception(PyConfig_SetBytesString(config, member, ownPath))) return false;
    }
    for (wchar_t** member : fromFolder) {
        if (PyStatus_Exception(PyConfig_SetBytesString(config, member, folder))) return false;
    }
    return true;
}

}  // namespace

int appendSearchPath(PyConfig* config, const char* folder, const char* name) {
    auto entry = std::make_unique<PathBuffer>();
    const int n = std::snprintf(entry->data(), entry->size(), "%s/%s", folder, name);
    // snprintf returns the length it wanted, without the terminator, so n equal to the size is
    // already a cut: 32,767 fits, 32,768 does not.
    if (n < 0 || static_cast<std::size_t>(n) >= entry->size()) return -1;
    // After pre-initialisation in UTF-8 mode this is UTF-8 with undecodable bytes escaped, the
    // same rule the runtime uses to turn the entry back into a file name.
    wchar_t* wide = Py_DecodeLocale(entry->data(), nullptr);
    if (wide == nullptr) return -1;
    const PyStatus status = PyWideStringList_Append(&config->module_search_paths, wide);
    // The list keeps its own copy, so the decoded string is released whether or not the append
    // succeeded.
    PyMem_RawFree(wide);
    return PyStatus_Exception(status) ? -1 : 0;
}

int launchPythonModule(int argc, char** argv, const wchar_t* module, const LaunchSystem& system) {
    auto ownPath = std::make_unique<PathBuffer>();
    const std::size_t length = system.ownPath(ownPath->data(), ownPath->size());
    if (length == 0 || length >= ownPath->size()) return kExitNoOwnPath;
    (*ownPath)[length] = '\0';

    // The copy is cut at its last slash: "/opt/runtime/kelvaro" becomes "/opt/runtime", while
    // ownPath stays whole for the executable members.
    auto folder = std::make_unique<PathBuffer>(*ownPath);
    char* lastSeparator = std::strrchr(folder->data(), '/');
    if (lastSeparator == nullptr) return kExitNoOwnPath;
    *lastSeparator = '\0';

    for (const char* name : kRemovedVariables) system.removeVariable(name);
    system.setLibraryFolder(folder->data());

    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    if (PyStatus_Exception(system.preInitialize(&preconfig))) return kExitPreInitialize;

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // Options such as -c or -m in the argument list belong to the module, not to the interpreter.
    config.parse_argv = 0;
    config.site_import = 0;
    config.user_site_directory = 0;
    config.write_bytecode = 0;
    config.install_signal_handlers = 1;
    // Makes the runtime take the list as filled below, instead of computing one.
    config.module_search_paths_set = 1;

    if (!setStringMembers(&config, ownPath->data(), folder->data())) {
        PyConfig_Clear(&config);
        return kExitConfiguration;
    }
    for (const char* name : kSearchPathNames) {
        if (appendSearchPath(&config, folder->data(), name) != 0) {
            PyConfig_Clear(&config);
            return kExitConfiguration;
        }
    }

    // Each step runs only if the one before succeeded, so status keeps the first failure and the
    // configuration is cleared once on either outcome.
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) status = PyConfig_SetString(&config, &config.run_module, module);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fputs(kInitializationFailed, stderr);
        std::fflush(stderr);
        return kExitInitialization;
    }
    return Py_RunMain();
}

}  // namespace velmora::launchers
