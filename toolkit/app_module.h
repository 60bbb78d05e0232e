// The contract between the engine and the application module it runs.
//
// The module exports `velmora_app_main` with C linkage; the engine calls it once on the UI
// thread after the view exists and the event loop runs. The module may export
// `velmora_app_stop`, called before the view and the messenger go.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace velmora::toolkit {

class BinaryMessenger;

inline constexpr int kAppModuleVersion = 1;
inline constexpr const char* kAppEntrySymbol = "velmora_app_main";
inline constexpr const char* kAppStopSymbol = "velmora_app_stop";

struct AppModuleContext {
    int version = kAppModuleVersion;
    BinaryMessenger* messenger = nullptr;  // the engine's messenger, valid until stop
    QWidget* view = nullptr;               // the view the module draws into
    std::vector<std::string> arguments;    // the entry-point arguments, UTF-8
};

using AppEntryFunction = int (*)(AppModuleContext* context);
using AppStopFunction = void (*)();

}  // namespace velmora::toolkit
