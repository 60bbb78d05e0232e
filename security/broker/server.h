// The broker's state for one open profile folder and its request server. Locks, always in this
// order: the session's (a whole exchange), the broker lock of Server (every locked operation and a
// whole dispatch exchange), the engine's, the task-text stop registry's. No path takes one twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "security/broker/conn.h"
#include "security/broker/engine_port.h"
#include "security/broker/intent.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::broker {

// What a server is made of; the parts other than the profile's own are replaceable for tests and
// for the broker's later providers.
struct Providers {
    EngineFactory Engine;
    std::function<std::unique_ptr<ProfileOperations>(Server&)> Profile;
    std::function<std::unique_ptr<MemoryServices>(Server&)> Memory;
    std::function<std::unique_ptr<PowerServices>(Server&)> Power;
    WallClock Clock;  // wall time; also gives the engine its Unix seconds
    Wait Sleep;       // the wait for a command issued ahead
};
// The providers of this build: the authorization engine over the profile's journal (or the given
// factory), the broker's profile operations, the dormant memory and power services, the system
// clock and a plain sleep. The account owner reaches the engine only when it is the real one.
Providers defaultProviders(EngineFactory engine = {});

inline constexpr std::chrono::seconds kExchangeDeadline{90};

class Server {
public:
    // Opens a profile whose keys are in credentials.json.
    static Result<std::unique_ptr<Server>> Open(const std::string& directory, Providers providers);
    // Opens a protected profile with keys the caller supplies.
    static Result<std::unique_ptr<Server>> OpenWithCredentials(const std::string& directory,
                                                               const halvesk::Credentials& credentials,
                                                               Providers providers);
    // The last steps of opening: keys decoded, handler table, policy source, clock and engine.
    static Result<std::unique_ptr<Server>> assemble(const std::string& directory, LocalPolicy policy,
                                                    const halvesk::Credentials& credentials, Providers providers);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Every operation name the request server routes.
    static std::vector<std::string> routedOperations();

    // Serves one request on the connection and closes it.
    void Serve(const std::shared_ptr<Conn>& conn);
    // Releases everything, once; waits for a running locked exchange.
    void Close();
    // The device policy as stored at this moment.
    Result<LocalPolicy> livePolicy() const;

    // For the broker's own handlers.
    std::mutex& brokerLock() { return mu_; }
    const std::string& directory() const { return directory_; }
    const halvesk::Credentials& credentials() const { return credentials_; }
    // Under the broker lock.
    bool closedLocked() const { return closed_; }
    const LocalPolicy& policyLocked() const { return policy_; }
    void setPolicyLocked(LocalPolicy p) { policy_ = std::move(p); }
    // The connection and reader of the dispatch in progress; set only while the engine runs it.
    Conn* activeLocked() const { return active_; }
    LineReader* readerLocked() const { return reader_; }
    const PolicySource& policySource() const { return source_; }
    MemoryServices& memoryLocked() { return *memory_; }
    const WallClock& clock() const { return providers_.Clock; }

private:
    Server(std::string directory, LocalPolicy policy, const halvesk::Credentials& credentials, Providers providers);

    using Route = Reply (*)(Server&, const Wire&);
    using RouteTable = std::map<std::string, Route>;
    static const RouteTable& routes();

    void route(Conn& conn, LineReader& reader, const Wire& request);
    void serveDispatch(Conn& conn, LineReader& reader, const Wire& request);
    Reply powerNetworkRoot(const Wire& request);
    Reply desktopOpen(const Wire& request);
    Reply sessionProof(const Wire& request);
    std::int64_t unixNow() const;
    static Result<std::unique_ptr<Server>> openNativeCredentials(const std::string& directory,
                                                                 const halvesk::Credentials* supplied,
                                                                 Providers providers);

    mutable std::mutex mu_;
    bool closed_ = false;
    Conn* active_ = nullptr;
    LineReader* reader_ = nullptr;
    std::string directory_;
    LocalPolicy policy_;
    halvesk::Credentials credentials_;
    Providers providers_;
    PolicySource source_;
    std::unique_ptr<CommandEngine> engine_;
    std::unique_ptr<ProfileOperations> profile_;
    std::unique_ptr<MemoryServices> memory_;
    std::unique_ptr<PowerServices> power_;
};

}  // namespace velmora::broker
