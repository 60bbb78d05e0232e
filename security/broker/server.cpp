#include "security/broker/server.h"

#include <thread>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "base/json/strict.h"

namespace velmora::broker {
namespace {

// Large enough that an oversize file still reaches the strict reader, which names its code.
constexpr std::size_t kMaxPolicyRead = json::kMaxBytes + 1;

Result<LocalPolicy> readPolicyFile(const std::string& directory) {
    auto raw = fs::readRegularFile(fs::joinPath(directory, "policy.json"), kMaxPolicyRead);
    if (!raw) return reject("internal_error");
    LocalPolicy p;
    Status parsed = json::Strict(*raw, p);
    wipe(*raw);
    if (!parsed) return parsed.error();
    return p;
}

}  // namespace

ServerKeys::~ServerKeys() {
    wipe(Owner);
    wipe(Device);
    wipe(Journal);
}

Providers defaultProviders(EngineFactory engine) {
    Providers p;
    p.Engine = std::move(engine);
    p.Profile = [](Server&) { return pendingProfileOperations(); };
    p.Memory = [](Server& s) { return dormantMemoryServices(s); };
    p.Power = [](Server&) { return dormantPowerServices(); };
    p.Clock = [] { return std::chrono::system_clock::now(); };
    p.Sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    return p;
}

Server::Server(std::string directory, LocalPolicy policy, const ServerKeys& keys, Providers providers)
    : directory_(std::move(directory)), policy_(std::move(policy)), providers_(std::move(providers)) {
    keys_.Owner = keys.Owner;
    keys_.Device = keys.Device;
    keys_.Journal = keys.Journal;
}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::assemble(const std::string& directory, LocalPolicy policy,
                                                 const ServerKeys& keys, Providers providers) {
    VM_TRY_ASSIGN(Bytes device, Decode(keys.Device, 64));
    SecureBytes deviceKey(std::move(device));
    VM_TRY_ASSIGN(Bytes journal, Decode(keys.Journal, 32));
    SecureBytes journalKey(std::move(journal));
    if (!providers.Engine) return reject("invalid_engine_context");

    std::unique_ptr<Server> s(new Server(directory, std::move(policy), keys, std::move(providers)));
    s->profile_ = s->providers_.Profile ? s->providers_.Profile(*s) : pendingProfileOperations();
    s->memory_ = s->providers_.Memory ? s->providers_.Memory(*s) : dormantMemoryServices(*s);
    s->power_ = s->providers_.Power ? s->providers_.Power(*s) : dormantPowerServices();

    // One handler per broker action; "agent.approval.answer" serves both approval and question answer.
    HandlerTable handlers;
    Server* self = s.get();
    for (const auto& [intentAction, action] : Actions())
        handlers[action] = [self](const security::Command& c, ByteView payload) {
            return self->profile_->dispatch(c, payload);
        };

    s->source_ = [dir = s->directory_]() { return readPolicyFile(dir); };

    EngineContext context;
    context.Ledger = fs::joinPath(s->directory_, "ledger");
    context.JournalKey = std::move(journalKey);
    context.DeviceKey = std::move(deviceKey);
    context.Source = s->source_;
    context.Clock = [self] { return self->unixNow(); };
    context.Handlers = std::move(handlers);
    auto engine = s->providers_.Engine(std::move(context));
    if (!engine) {
        s->closed_ = true;  // nothing to close; the engine never opened
        return engine.error();
    }
    s->engine_ = std::move(*engine);
    return s;
}

Result<LocalPolicy> Server::livePolicy() const {
    VM_TRY_ASSIGN(LocalPolicy p, readPolicyFile(directory_));
    VM_TRY(p.Validate());
    return p;
}

std::int64_t Server::unixNow() const {
    using namespace std::chrono;
    return duration_cast<seconds>(providers_.Clock().time_since_epoch()).count();
}

void Server::Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    memory_->cancelMaintenance();
    lock.unlock();
    memory_->closeTaskRuntimes();
    if (engine_) engine_->Close();
    memory_->closeStores();
}

}  // namespace velmora::broker
