// The handlers the request server routes to, grouped by the part of the broker that provides them.
// Each returns the result fields of its reply or a refusal; the server writes the reply form.
// The dormant implementations answer as this broker does while the provider is not present.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "security/broker/conn.h"
#include "security/broker/engine_port.h"
#include "security/broker/intent.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::broker {

class Server;

// The memory-runtime status written under "runtime".
struct MemoryRuntimeStatus {
    std::string Scope;
    std::string Network;
    std::string Phase;
    std::string LastDelivery;
};
VM_JSON_RECORD(MemoryRuntimeStatus, VM_FIELD("scope", Scope), VM_FIELD("network", Network),
               VM_FIELD("phase", Phase), VM_FIELD("last_delivery", LastDelivery))

// A conversation source as the chat, source and prompt-context operations accept it: provider
// and thread identifiers, project 1 to 4096 bytes of valid UTF-8.
bool validSource(const ConversationSource& source);
// SHA-256 hex of the canonical JSON of the source's provider and thread only.
std::string sourceID(const ConversationSource& source);

// What a prompt-context owner read needs of a network's memory configuration.
struct PromptMemory {
    std::string Agent;
    List<std::string> MinimumHeads;
};

// A conversation source as the network's memory knows it ("memory.source.get").
struct SourceLookup {
    bool Bound = false;
    ConversationSource Source;  // the bound source, or the asked one when unbound
    std::optional<std::string> Conversation;
    std::optional<std::uint64_t> RuntimeEpoch;  // runtime bindings only
    std::optional<bool> RuntimeCurrent;
};

// One working-memory read for a prompt: the conversation, the task key, the input hash, the
// query (shared reads only) and the configuration's minimum heads.
struct PromptRead {
    std::string Network;
    std::string Conversation;
    std::string Key;
    std::string Value;
    std::string Query;
    List<std::string> MinimumHeads;
};

struct InvitationLink {
    std::string Link;
    std::int64_t Expires = 0;
};

// Operations of the opened profile: status, the dispatch handler, provider signing, pairing, the
// account owner, peer keys and the signed proofs.
class ProfileOperations {
public:
    virtual ~ProfileOperations() = default;
    // The status object, written without "allowed".
    virtual Reply ownerStatus() = 0;
    // The handler registered for every broker action; runs inside a dispatch exchange.
    virtual Outcome dispatch(const security::Command& command, ByteView payload) = 0;
    virtual Result<Reply> providerDevice(const Wire& request) = 0;
    virtual Result<Reply> providerOwner(const Wire& request) = 0;
    // Complete replies, "allowed" included.
    virtual Reply memoryPairing(const Wire& request) = 0;
    virtual Reply controlPairing(const Wire& request) = 0;
    virtual Result<Reply> accountOwner(const Wire& request) = 0;
    virtual Result<std::string> peerPublic(const std::string& network, const std::string& peer) = 0;
    virtual Result<InvitationLink> invite(const std::string& network) = 0;
    virtual Result<PairPacket> enroll(const PairPacket& packet) = 0;
    virtual Status revokePeer(const std::string& network, const std::string& peer) = 0;
    // The desktop intent a peer signed, opened under its public key.
    virtual Result<Object> openDesktop(const security::Signed& signed_, const std::string& peerKey) = 0;
    virtual Result<security::Signed> signSession(const Object& session, const LocalPolicy& policy,
                                                 const std::string& audience, ByteView deviceKey,
                                                 std::int64_t now) = 0;
};

// Forwards every operation to an inner set; a wrapper overrides only the operations it serves.
class ForwardingProfileOperations : public ProfileOperations {
public:
    explicit ForwardingProfileOperations(std::unique_ptr<ProfileOperations> inner) : inner_(std::move(inner)) {}

    Reply ownerStatus() override { return inner_->ownerStatus(); }
    Outcome dispatch(const security::Command& command, ByteView payload) override {
        return inner_->dispatch(command, payload);
    }
    Result<Reply> providerDevice(const Wire& request) override { return inner_->providerDevice(request); }
    Result<Reply> providerOwner(const Wire& request) override { return inner_->providerOwner(request); }
    Reply memoryPairing(const Wire& request) override { return inner_->memoryPairing(request); }
    Reply controlPairing(const Wire& request) override { return inner_->controlPairing(request); }
    Result<Reply> accountOwner(const Wire& request) override { return inner_->accountOwner(request); }
    Result<std::string> peerPublic(const std::string& network, const std::string& peer) override {
        return inner_->peerPublic(network, peer);
    }
    Result<InvitationLink> invite(const std::string& network) override { return inner_->invite(network); }
    Result<PairPacket> enroll(const PairPacket& packet) override { return inner_->enroll(packet); }
    Status revokePeer(const std::string& network, const std::string& peer) override {
        return inner_->revokePeer(network, peer);
    }
    Result<Object> openDesktop(const security::Signed& signed_, const std::string& peerKey) override {
        return inner_->openDesktop(signed_, peerKey);
    }
    Result<security::Signed> signSession(const Object& session, const LocalPolicy& policy,
                                         const std::string& audience, ByteView deviceKey,
                                         std::int64_t now) override {
        return inner_->signSession(session, policy, audience, deviceKey, now);
    }

protected:
    std::unique_ptr<ProfileOperations> inner_;
};

// Memory, conversation-source and task-runtime operations.
class MemoryServices {
public:
    virtual ~MemoryServices() = default;
    // Marks a request's start; the returned action, run after the broker lock is released, marks its end.
    virtual std::function<void()> beginMemoryForeground(const std::string& op) = 0;
    // Served without the broker lock (each takes the locks it needs).
    virtual Result<MemoryRuntimeStatus> runtimeRequest(const Wire& request) = 0;
    virtual void serveTaskResolveSnapshot(Conn& conn, const Wire& request) = 0;
    virtual Result<Reply> submitChat(const Wire& request) = 0;
    virtual Status prepareTaskRuntime(const Wire& request) = 0;
    // Served under the broker lock.
    virtual Result<Reply> memory(const Wire& request) = 0;
    virtual Result<Reply> memoryAccess(const Wire& request) = 0;
    virtual Result<Reply> memoryIndexStatus(const Wire& request) = 0;
    virtual Result<Reply> chatState(const Wire& request) = 0;
    virtual Result<Reply> stopChat(const Wire& request) = 0;
    virtual Result<Reply> admitNativeTask(const Wire& request) = 0;
    virtual Result<Object> taskRuntimeRequest(const Wire& request) = 0;
    // Under the broker lock, for the dispatch owner's prompt-context reads. The working-memory
    // snapshots are the store's own objects.
    virtual Result<PromptMemory> openPromptMemory(const std::string& network);
    virtual Result<SourceLookup> lookUpSource(const std::string& network, const ConversationSource& source);
    virtual Result<Json> sharedPromptContext(const PromptRead& read);
    virtual Result<Json> promptContext(const PromptRead& read);
    // Closing, in the server's order: under the broker lock, then before and after the engine closes.
    virtual void cancelMaintenance() {}
    virtual void closeTaskRuntimes() {}
    virtual void closeStores() {}
};

// Power, wake, desktop-signing, vault-state and peer-join operations.
class PowerServices {
public:
    virtual ~PowerServices() = default;
    virtual Result<Envelope> prepare(const Intent& intent) = 0;
    virtual Result<security::Signed> prepareDesktop(const Object& desktop) = 0;
    virtual Result<Object> openPower(const Wire& request) = 0;
    virtual Result<std::string> powerIdentity(const std::string& network, const std::string& peer) = 0;
    virtual Result<security::Signed> preparePower(const Object& desktop) = 0;
    virtual Result<security::Signed> signResourceResult(const Map<Json>& result, bool power) = 0;
    virtual Status acceptPowerMembers(const std::string& network, const std::optional<security::Signed>& members) = 0;
    virtual Status enableNetworkPower(const std::string& network, const std::string& value) = 0;
    virtual Result<Reply> powerMembership(const std::string& network) = 0;
    virtual Result<Reply> wakeAMT(const Wire& request) = 0;
    virtual Result<security::Signed> rememberedProof(const Object& remembered) = 0;
    // The stored text, or nothing when the key holds nothing.
    virtual Result<std::optional<std::string>> readState(const std::string& key) = 0;
    virtual Status writeState(const std::string& key, const std::string& value) = 0;
    virtual Result<Reply> join(const Wire& request) = 0;
};

std::unique_ptr<ProfileOperations> pendingProfileOperations();
std::unique_ptr<MemoryServices> dormantMemoryServices(Server& server);
std::unique_ptr<PowerServices> dormantPowerServices();

}  // namespace velmora::broker
