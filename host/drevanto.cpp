/*
 * Runs the program from start-up to exit. It enters the executable's folder, plans the mode from
 * the marker file and the arguments, takes the instance guard in the remote-console build, then
 * opens the window and enters the event loop. Each step may end the run early with an exit code,
 * some with a message box. After the loop, parts are taken down in the reverse of their making.
 */
#include "host/drevanto.h"

#include <unistd.h>

#include <QApplication>

#include "host/activation_server.h"
#include "host/host_start.h"
#include "host/host_window.h"

namespace velmora::host {

int runDrevanto(const std::string& executableDir, std::vector<std::string> arguments, HostServices services,
                const GuardTiming& timing) {
    // Reads services by reference, so it may only be called until services is moved into the
    // window.
    auto message = [&](const char* text, MessageIcon icon) {
        if (services.messageBox) {
            services.messageBox(text, icon);
        }
    };
    if (executableDir.empty() || ::chdir(executableDir.c_str()) != 0) {
        message(kFolderMessage, MessageIcon::Error);
        return 1;
    }
    toolkit::EngineProject project = toolkit::EngineProject::fromDataFolder(executableDir + "/data");
    bool remoteBuild = hasRemoteClientFlag(executableDir);
    StartupPlan plan = planStartup(remoteBuild, std::move(arguments));
    if (plan.refused) {
        message(kNodeMessage, MessageIcon::Information);
        return 1;
    }
    ControlInstanceGuard guard;
    if (remoteBuild) {
        int acquired = guard.acquire(ControlInstanceGuard::dataFolder(), timing);
        // A running console has been brought forward, so this start ends as a success and opens no
        // window.
        if (acquired == ControlInstanceGuard::kActivated) {
            return 0;
        }
        if (acquired != ControlInstanceGuard::kOwner) {
            message(kGuardMessage, MessageIcon::Information);
            return 1;
        }
    }
    project.entrypointArguments = plan.arguments;

    auto window = std::make_unique<HostWindow>(project, plan.background, std::move(services));
    if (!window->openWindow(plan.remote ? kRemoteTitle : kDesktopTitle, 10, 10, 1320, 900)) {
        return 1;
    }
    std::unique_ptr<ActivationServer> activation;
    if (remoteBuild) {
        // Marked before the server listens, because activateFromSecondStart returns false on an
        // unmarked window.
        window->markControlWindow(guard.profileHash());
        HostWindow* w = window.get();
        activation = std::make_unique<ActivationServer>(guard.socketPath(), guard.profileHash(),
                                                        [w] { return w->activateFromSecondStart(); });
        activation->listen();
    }
    window->setExitOnClose(true);
    QApplication::exec();
    // The server goes first, since its callback holds a bare pointer to the window. The guard goes
    // last, after the window is gone.
    activation.reset();
    window.reset();
    guard.release();
    return 0;
}

}  // namespace velmora::host
