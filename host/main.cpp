#include <QApplication>

#include "host/drevanto.h"
#include "host/host_start.h"

int main(int argc, char** argv) {
    // Qt takes its own switches out of argv; the module gets the arguments as given.
    std::vector<std::string> arguments = velmora::host::argumentsUtf8(argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return velmora::host::runDrevanto(velmora::host::executableDirectory(), std::move(arguments),
                                      velmora::host::HostServices::system());
}
