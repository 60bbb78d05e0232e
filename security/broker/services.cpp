/*
 * Answers the broker's profile, memory and power operations with refusals, and defines the
 * validity check and the identifier of a conversation source. The three refusing classes sit in an
 * unnamed namespace and are handed out through factory functions as their abstract interfaces. The
 * profile and power classes hold no state, while the memory class still counts foreground requests
 * under the server's broker lock. How a refusal is expressed follows from the return type: a
 * rejected Result or Status, a refusal Reply, or a failed Outcome.
 */
#include "security/broker/services.h"

#include <chrono>
#include <mutex>

#include "base/crypto/hash.h"
#include "base/text/ids.h"
#include "base/text/utf8.h"
#include "security/broker/server.h"

namespace velmora::broker {
namespace {

// Until their providers are present, the profile operations are refused as operations this broker
// does not serve.
class PendingProfileOperations final : public ProfileOperations {
public:
    Reply ownerStatus() override { return Reply::refusal(kDenied); }
    // An Outcome has no rejected state, so the failure travels as ordinary values with an empty
    // last member. Its code also differs from the one the other operations here give.
    Outcome dispatch(const security::Command&, ByteView) override { return {"failed", "adapter_unavailable", {}}; }
    Result<Reply> providerDevice(const Wire&) override { return reject(kDenied); }
    Result<Reply> providerOwner(const Wire&) override { return reject(kDenied); }
    Reply memoryPairing(const Wire&) override { return Reply::refusal(kDenied); }
    Reply controlPairing(const Wire&) override { return Reply::refusal(kDenied); }
    Result<Reply> accountOwner(const Wire&) override { return reject(kDenied); }
    Result<std::string> peerPublic(const std::string&, const std::string&) override { return reject(kDenied); }
    Result<InvitationLink> invite(const std::string&) override { return reject(kDenied); }
    Result<PairPacket> enroll(const PairPacket&) override { return reject(kDenied); }
    Status revokePeer(const std::string&, const std::string&) override { return reject(kDenied); }
    Result<Object> openDesktop(const security::Signed&, const std::string&) override { return reject(kDenied); }
    Result<security::Signed> signSession(const Object&, const LocalPolicy&, const std::string&, ByteView,
                                         std::int64_t) override {
        return reject(kDenied);
    }

private:
    static constexpr const char* kDenied = "operation_denied";
};

// This broker opens without a memory runtime, native task admission, task chat or task runtime.
class DormantMemoryServices final : public MemoryServices {
public:
    // Keeps a reference and owns nothing, so the server must outlive this object; touch() reaches
    // the broker lock through it.
    explicit DormantMemoryServices(Server& server) : server_(server) {}

    // Matches op exactly against a fixed list, counts a match as started and returns the action
    // that counts it as ended. Run that action once: a second run would take the counter one too
    // low, and dropping it would leave the request counted forever. It captures this, so it must
    // not outlive the object.
    std::function<void()> beginMemoryForeground(const std::string& op) override {
        static const char* const kForeground[] = {"dispatch",         "memory.recall",      "memory.initialize",
                                                  "memory.runtime.stop", "task.chat.stop",   "task.chat.submit",
                                                  "task.runtime.admit",  "task.runtime.start", "task.runtime.prepare"};
        bool foreground = false;
        for (const char* name : kForeground) foreground = foreground || op == name;
        // Other operations still get a callable, so the caller can run the result without testing
        // it for emptiness.
        if (!foreground) return [] {};
        // touch() takes the broker lock itself, so the caller must not already hold it here or
        // when running the returned action.
        touch(+1);
        return [this] { touch(-1); };
    }

    Result<MemoryRuntimeStatus> runtimeRequest(const Wire&) override { return reject("memory_runtime_unavailable"); }
    // Returns nothing, so the refusal is written straight to the connection and the result of the
    // send is deliberately dropped.
    void serveTaskResolveSnapshot(Conn& conn, const Wire&) override {
        (void)send(conn, Reply::refusal(memoryCode()));
    }
    Result<Reply> submitChat(const Wire&) override { return reject("native_chat_not_configured"); }
    Status prepareTaskRuntime(const Wire&) override { return reject("task_runtime_not_configured"); }
    Result<Reply> memory(const Wire&) override { return reject(memoryCode()); }
    // Separates unknown operations from known ones that cannot be served yet. "memory.share.set"
    // is answered with memory_not_initialized, while a name outside these four gets
    // memory_access_operation_denied.
    Result<Reply> memoryAccess(const Wire& request) override {
        if (request.Op != "memory.share.set" && request.Op != "memory.access.status" &&
            request.Op != "memory.receive.prepare" && request.Op != "memory.receive.cancel")
            return reject("memory_access_operation_denied");
        return reject(memoryCode());
    }
    Result<Reply> memoryIndexStatus(const Wire&) override { return reject(memoryCode()); }
    Result<Reply> chatState(const Wire&) override { return reject(memoryCode()); }
    Result<Reply> stopChat(const Wire&) override { return reject(memoryCode()); }
    Result<Reply> admitNativeTask(const Wire&) override { return reject("native_admission_not_enabled"); }
    Result<Object> taskRuntimeRequest(const Wire&) override { return reject("task_runtime_not_configured"); }

private:
    // No network's memory is initialized while the memory store is not part of this broker.
    static const char* memoryCode() { return "memory_not_initialized"; }

    // Changes the three fields together under the broker lock. The epoch moves only on a start,
    // whereas the activity time moves on starts and ends alike. Two overlapping requests take
    // foreground_ through 1, 2, 1, 0 and leave epoch_ raised by 2.
    void touch(int delta) {
        std::lock_guard lock(server_.brokerLock());
        foreground_ += delta;
        if (delta > 0) ++epoch_;
        lastActivity_ = std::chrono::steady_clock::now();
    }

    Server& server_;
    // Requests started and not yet ended; signed because touch() adds a delta of either sign.
    std::int64_t foreground_ = 0;
    std::uint64_t epoch_ = 0;
    // Holds the clock's zero point until the first foreground request, not the time of
    // construction.
    std::chrono::steady_clock::time_point lastActivity_{};
};

// Halvesk's operation table admits none of these; they are refused.
class DormantPowerServices final : public PowerServices {
public:
    Result<Envelope> prepare(const Intent&) override { return reject(kDenied); }
    Result<security::Signed> prepareDesktop(const Object&) override { return reject(kDenied); }
    Result<Object> openPower(const Wire&) override { return reject(kDenied); }
    Result<std::string> powerIdentity(const std::string&, const std::string&) override { return reject(kDenied); }
    Result<security::Signed> preparePower(const Object&) override { return reject(kDenied); }
    Result<security::Signed> signResourceResult(const Map<Json>&, bool) override { return reject(kDenied); }
    Status acceptPowerMembers(const std::string&, const std::optional<security::Signed>&) override {
        return reject(kDenied);
    }
    Status enableNetworkPower(const std::string&, const std::string&) override { return reject(kDenied); }
    Result<Reply> powerMembership(const std::string&) override { return reject(kDenied); }
    Result<Reply> wakeAMT(const Wire&) override { return reject(kDenied); }
    Result<security::Signed> rememberedProof(const Object&) override { return reject(kDenied); }
    // Refuses instead of returning an empty optional, which would tell the caller that the key
    // exists to be read and holds nothing.
    Result<std::optional<std::string>> readState(const std::string&) override { return reject(kDenied); }
    Status writeState(const std::string&, const std::string&) override { return reject(kDenied); }
    Result<Reply> join(const Wire&) override { return reject(kDenied); }

private:
    static constexpr const char* kDenied = "operation_denied";
};

}  // namespace

// The limit counts bytes, not characters: 2048 two-byte characters just fit. Testing the size
// before the encoding means the UTF-8 scan runs over at most 4096 bytes.
bool validSource(const ConversationSource& source) {
    return isID(source.Provider) && isID(source.Thread) && !source.Project.empty() &&
           source.Project.size() <= 4096 && validUtf8(source.Project);
}

namespace {
// The exact input of the source hash. Adding a field or renaming a JSON key here changes the
// identifiers sourceID() produces.
struct SourceKey {
    std::string Provider;
    std::string Thread;
};
VM_JSON_RECORD(SourceKey, VM_FIELD("provider", Provider), VM_FIELD("thread", Thread))
}  // namespace

// Sources that differ only in project share an identifier. Hashing JSON rather than joined text
// keeps the field boundary, so provider "a" with thread "bc" differs from "ab" with "c". The
// source is not validated here; that is validSource()'s part.
std::string sourceID(const ConversationSource& source) {
    return Hash(json::canonical(SourceKey{source.Provider, source.Thread}));
}

// No network's memory is initialized while the memory store is not part of this broker.
Result<PromptMemory> MemoryServices::openPromptMemory(const std::string&) { return reject("memory_not_initialized"); }
// Like its neighbours, a base-class default that DormantMemoryServices inherits, since it does not
// override it. It rejects rather than returning a SourceLookup with Bound false, which would claim
// that the memory had been consulted.
Result<SourceLookup> MemoryServices::lookUpSource(const std::string&, const ConversationSource&) {
    return reject("memory_not_initialized");
}
Result<Json> MemoryServices::sharedPromptContext(const PromptRead&) { return reject("memory_not_initialized"); }
Result<Json> MemoryServices::promptContext(const PromptRead&) { return reject("memory_not_initialized"); }

// Can serve as the inner set of a ForwardingProfileOperations, whose operations then keep these
// refusals until a wrapper overrides them.
std::unique_ptr<ProfileOperations> pendingProfileOperations() { return std::make_unique<PendingProfileOperations>(); }
std::unique_ptr<MemoryServices> dormantMemoryServices(Server& server) {
    return std::make_unique<DormantMemoryServices>(server);
}
std::unique_ptr<PowerServices> dormantPowerServices() { return std::make_unique<DormantPowerServices>(); }

}  // namespace velmora::broker
