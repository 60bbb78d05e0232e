// Kelvaro and Sundrel: one source, built twice; VELMORA_LAUNCHER_MODULE picks the module.
#include "launchers/launch.h"

int main(int argc, char** argv) {
    return velmora::launchers::launchPythonModule(argc, argv, VELMORA_LAUNCHER_MODULE);
}
