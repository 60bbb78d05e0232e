#include "cmd/halvesk/engine_link.h"

#include "security/engine.h"

namespace velmora::halvesk {
namespace {

security::Outcome toEngine(broker::Outcome o) { return {std::move(o.State), std::move(o.Code), std::move(o.Payload)}; }

class JournalEngine final : public broker::CommandEngine {
public:
    explicit JournalEngine(std::unique_ptr<security::Engine> e) : engine_(std::move(e)) {}
    ~JournalEngine() override { Close(); }

    broker::SignedResult Execute(const security::Request& request, ByteView payload) override {
        return engine_->Execute(request, payload);
    }
    broker::SignedResult Result(const security::Request& request, ByteView payload) override {
        return engine_->Result(request, payload);
    }
    void Close() override { (void)engine_->Close(); }

private:
    std::unique_ptr<security::Engine> engine_;
};

}  // namespace

broker::EngineFactory journalEngine() {
    return [](broker::EngineContext c) -> Result<std::unique_ptr<broker::CommandEngine>> {
        security::HandlerTable handlers;
        for (auto& [action, handler] : c.Handlers)
            handlers[action] = [h = handler](const security::Command& command, ByteView payload) {
                return toEngine(h(command, payload));
            };
        VM_TRY_ASSIGN(auto engine, security::newEngine(c.Ledger, c.JournalKey.view(), c.DeviceKey.view(), c.Source,
                                                       c.Clock, handlers));
        return std::unique_ptr<broker::CommandEngine>(std::make_unique<JournalEngine>(std::move(engine)));
    };
}

broker::Providers halveskProviders() { return broker::defaultProviders(journalEngine()); }

}  // namespace velmora::halvesk
