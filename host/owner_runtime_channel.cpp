/*
 * Builds the channel whose single method, "paths", tells the module where its local program and
 * profile belong. The two lookup functions run again on each call, so the answer follows their
 * current results and nothing is cached.
 */
#include "host/owner_runtime_channel.h"

#include "host/host_start.h"
#include "platform/user_folders.h"

namespace velmora::host {

using toolkit::MethodCall;
using toolkit::MethodResult;
using toolkit::Value;

OwnerRuntimeLocations OwnerRuntimeLocations::system() {
    return {[] { return host::executableDirectory(); }, [] { return platform::localAppDataDir(); }};
}

std::string ownerRuntimePlatform() {
#if defined(__x86_64__)
    return "linux-amd64";
#elif defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-unknown";
#endif
}

std::unique_ptr<toolkit::MethodChannel> createOwnerRuntimeChannel(toolkit::BinaryMessenger* messenger,
                                                                  OwnerRuntimeLocations locations) {
    auto channel = std::make_unique<toolkit::MethodChannel>(messenger, kOwnerRuntimeChannel);
    // The handler keeps its own copy of the locations, because it runs after this function has
    // returned.
    channel->setMethodCallHandler([locations](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        if (call.method != "paths") {
            result->notImplemented();
            return;
        }
        // Calling an empty std::function would throw, so a missing lookup is treated like an
        // unknown folder.
        std::string exeDir = locations.executableDirectory ? locations.executableDirectory() : std::string();
        std::optional<std::string> local = locations.localAppData ? locations.localAppData() : std::nullopt;
        // A relative or empty program folder is refused, since an empty one would turn the
        // artifact into a path below the root.
        if (exeDir.empty() || exeDir.front() != '/' || !local || local->empty()) {
            result->error("owner_runtime_unavailable", "Локальный модуль недоступен");
            return;
        }
        // With "/opt/app" as program folder the artifact is "/opt/app/data/owner-runtime/halvesk".
        // The paths are only put together here, not checked for existence.
        result->success(toolkit::makeMap({
            {"protocol", Value(std::int32_t{1})},
            {"platform", Value(ownerRuntimePlatform())},
            {"artifact", Value(exeDir + "/data/owner-runtime/halvesk")},
            {"profile", Value(*local + "/Drevanto/NativeOwnerV1")},
        }));
    });
    return channel;
}

}  // namespace velmora::host
