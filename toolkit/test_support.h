// Helpers for tests of channels: a headless application and a blocking method call.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "toolkit/method_channel.h"

namespace velmora::toolkit::testing {

// The process's QApplication, created on first use on the offscreen platform.
inline QApplication& application() {
    static QApplication* app = [] {
        if (!std::getenv("QT_QPA_PLATFORM")) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        static int argc = 1;
        static char name[] = "velmora-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until done() or the wait ends; true when done() held.
template <class Done>
bool spinUntil(Done done, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > wait.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Calls a method over the messenger as the application module would and waits for the reply.
inline MethodReply call(BinaryMessenger& messenger, const std::string& channel, const std::string& method,
                        Value arguments = {}) {
    std::optional<MethodReply> reply;
    MethodChannel client(&messenger, channel);
    client.invokeMethod(method, std::move(arguments), [&](MethodReply r) { reply = std::move(r); });
    if (!spinUntil([&] { return reply.has_value(); })) {
        return MethodReply::error("test_timeout", "no reply");
    }
    return *reply;
}

}  // namespace velmora::toolkit::testing
