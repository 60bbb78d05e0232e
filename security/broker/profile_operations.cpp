/*
 * Assembles the broker's profile operations as layers around one server. The innermost object
 * answers status, dispatch and pairing itself and refuses the rest with a single code. Provider
 * signing is wrapped around it and the account owner around that, so a refusal here is the answer
 * only where no outer layer serves the operation.
 */
#include "security/broker/profile_operations.h"

#include "security/broker/account_memory.h"
#include "security/broker/dispatch.h"
#include "security/broker/pairing_operations.h"
#include "security/broker/provider_owner.h"
#include "security/broker/server.h"
#include "security/broker/status.h"

namespace velmora::broker {
namespace {

constexpr const char* kDenied = "operation_denied";

// Keeps a reference to the server, as does the status callback given to dispatch, so the server
// must outlive this object.
class CoreProfileOperations final : public ProfileOperations {
public:
    explicit CoreProfileOperations(Server& server) : server_(server), pairing_(server) {}

    Reply ownerStatus() override { return broker::ownerStatus(server_.policyLocked()); }
    Outcome dispatch(const security::Command& command, ByteView payload) override {
        // Status is handed over as a callable and not as a finished reply, so it is built from the
        // policy at the time dispatchCommand asks for it.
        return dispatchCommand(server_, [this] { return ownerStatus(); }, command, payload);
    }

    Reply memoryPairing(const Wire& w) override { return pairing_.memoryPairing(w); }
    Reply controlPairing(const Wire& w) override { return pairing_.controlPairing(w); }
    Result<std::string> peerPublic(const std::string& n, const std::string& p) override {
        return pairing_.peerPublic(n, p);
    }
    Result<InvitationLink> invite(const std::string& n) override { return pairing_.invite(n); }
    Result<PairPacket> enroll(const PairPacket& packet) override { return pairing_.enroll(packet); }
    Status revokePeer(const std::string& n, const std::string& p) override { return pairing_.revokePeer(n, p); }

    // Served by the layers around these operations, when present.
    Result<Reply> providerDevice(const Wire&) override { return reject(kDenied); }
    Result<Reply> providerOwner(const Wire&) override { return reject(kDenied); }
    Result<Reply> accountOwner(const Wire&) override { return reject(kDenied); }
    // Not part of this broker.
    Result<Object> openDesktop(const security::Signed&, const std::string&) override { return reject(kDenied); }
    Result<security::Signed> signSession(const Object&, const LocalPolicy&, const std::string&, ByteView,
                                         std::int64_t) override {
        return reject(kDenied);
    }

private:
    Server& server_;
    ServerPairing pairing_;
};

}  // namespace

std::unique_ptr<ProfileOperations> coreProfileOperations(Server& server) {
    return std::make_unique<CoreProfileOperations>(server);
}

// The order of wrapping matters: the account owner ends up outermost and holds the signing layer,
// which holds the core. The engine is moved into the owner context and must not be used here
// afterwards.
std::unique_ptr<ProfileOperations> brokerProfileOperations(Server& server, std::shared_ptr<OwnerEngine> engine) {
    auto signing = withProviderSigning(server, coreProfileOperations(server));
    auto owner = accountOwnerContext(server, std::move(engine), memoryConfigurations(server));
    return withAccountOwner(std::move(owner), std::move(signing));
}

}  // namespace velmora::broker
