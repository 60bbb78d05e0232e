// The answering side of the guard: a local socket on which a second start asks the running
// window to come forward. The reply is "1" when the window was brought forward, else "0".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace velmora::host {

class ActivationServer {
public:
    using Activate = std::function<bool()>;
    ActivationServer(std::string socketPath, std::uint64_t profileHash, Activate activate);
    ~ActivationServer();

    // Listens, replacing a stale socket file (the caller holds the guard's lock).
    bool listen();

private:
    void serve();

    std::string path_;
    std::uint64_t hash_;
    Activate activate_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace velmora::host
