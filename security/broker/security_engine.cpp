/*
 * Adapts security::Engine to the server's command port and lets the account owner's calls reach
 * the same engine. The factory builds the engine from the context and wraps it; the wrapper owns
 * it and publishes a bare pointer in the shared OpenedEngine, which the owner adapter reads at
 * each call. That pointer is set when the wrapper is built and cleared when it closes, so owner
 * calls outside that span are refused.
 */
#include "security/broker/security_engine.h"

#include "security/engine.h"
#include "security/journal_rules.h"

namespace velmora::broker {
namespace {

class SecurityEngine final : public CommandEngine {
public:
    SecurityEngine(std::unique_ptr<security::Engine> engine, std::shared_ptr<OpenedEngine> opened)
        : engine_(std::move(engine)), opened_(std::move(opened)) {
        // Null opened is allowed, as it is the factory's default; the engine is then simply not
        // published.
        if (opened_) opened_->Engine = engine_.get();
    }
    ~SecurityEngine() override { Close(); }

    SignedResult Execute(const security::Request& request, ByteView payload) override {
        return engine_->Execute(request, payload);
    }
    SignedResult Result(const security::Request& request, ByteView payload) override {
        return engine_->Result(request, payload);
    }
    void Close() override {
        // Unpublished first, so the pointer is already null while the engine closes. The
        // destructor comes through here too, so an explicit Close is followed by a second one.
        if (opened_) opened_->Engine = nullptr;
        (void)engine_->Close();
    }

private:
    std::unique_ptr<security::Engine> engine_;
    std::shared_ptr<OpenedEngine> opened_;
};

class OpenedOwnerEngine final : public OwnerEngine {
public:
    explicit OpenedOwnerEngine(std::shared_ptr<OpenedEngine> opened) : opened_(std::move(opened)) {}
    Status UnusedInstallationPolicy(const std::string& policyHash) override {
        // Tested at call time because the adapter may be made before the factory has opened an
        // engine. opened_ itself must not be null here.
        if (!opened_->Engine) return reject("account_owner_engine");
        return opened_->Engine->UnusedInstallationPolicy(policyHash);
    }
    Status CommitUnusedAccountPolicy(const std::string& beforeHash, const LocalPolicy& next,
                                     const std::function<Status()>& persist) override {
        if (!opened_->Engine) return reject("account_owner_engine");
        return opened_->Engine->CommitUnusedAccountPolicy(beforeHash, next, persist);
    }

private:
    std::shared_ptr<OpenedEngine> opened_;
};

}  // namespace

std::shared_ptr<OwnerEngine> ownerEngine(std::shared_ptr<OpenedEngine> opened) {
    return std::make_shared<OpenedOwnerEngine>(std::move(opened));
}

EngineFactory securityEngineFactory(std::shared_ptr<OpenedEngine> opened) {
    return [opened](EngineContext c) -> velmora::Result<std::unique_ptr<CommandEngine>> {
        // The lease, fence and task parts are installed as in every engine of this build; no policy
        // Halvesk writes turns them on.
        security::EngineExtensions ext;
        security::installStandardExtensions(ext, c.Handlers);
        auto engine = security::newEngine(c.Ledger, c.JournalKey.view(), c.DeviceKey.view(), c.Source, c.Clock,
                                          c.Handlers, false, std::move(ext));
        if (!engine) return engine.error();
        return std::unique_ptr<CommandEngine>(std::make_unique<SecurityEngine>(std::move(*engine), opened));
    };
}

}  // namespace velmora::broker
