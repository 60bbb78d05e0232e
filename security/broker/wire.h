// The request record: one JSON object per line, read strictly (declared keys only, no duplicates).
// Every field but "op" is left out of its JSON form when empty, so a handler can clear the fields it
// reads and compare the rest with an empty record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/conn.h"
#include "security/broker/intent.h"
#include "security/envelope.h"

namespace velmora::broker {

using json::Json;
using json::Map;

// A JSON object whose record belongs to an operation's own handler; kept as read and read strictly
// by that handler.
struct Object {
    Json Value = Json::object();
    bool operator==(const Object&) const = default;
};

// A value that may hold a record of its own type (the owner read nested in a request).
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    explicit operator bool() const { return p_ != nullptr; }
    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }
    void reset() { p_.reset(); }

private:
    std::unique_ptr<T> p_;
};

// Conversation source of the chat, source and task-resolve operations.
struct ConversationSource {
    std::string Provider;
    std::string Project;
    std::string Thread;
};
VM_JSON_RECORD(ConversationSource, VM_FIELD("provider", Provider), VM_FIELD("project", Project),
               VM_FIELD("thread", Thread))

struct TaskRuntimeRequest {
    std::string Task;
    std::string Conversation;
    std::string ID;
};
VM_JSON_RECORD(TaskRuntimeRequest, VM_FIELD("task", Task), VM_FIELD("conversation", Conversation),
               VM_FIELD("id", ID))

// The envelope of both pairing messages: base64 of a JSON object and its MAC.
struct PairPacket {
    std::string Body;
    std::string Mac;
};
VM_JSON_RECORD(PairPacket, VM_FIELD("body", Body), VM_FIELD("mac", Mac))

struct Wire {
    std::string Query;
    std::optional<Object> Rotation;
    Boxed<Wire> Owner;
    std::optional<Object> Recall;
    std::optional<Object> TaskSubmission;
    std::optional<TaskRuntimeRequest> TaskRuntime;
    List<std::string> MessageIDs;
    std::optional<Object> WOL;
    std::optional<security::Signed> WakeOffer;
    std::int64_t WakePolicyGeneration = 0;
    std::int64_t WakePolicyUntil = 0;
    std::string WakeConfiguration;
    List<std::string> WakePeers;
    std::optional<Object> AMT;
    std::optional<Object> TaskRun;
    std::optional<ConversationSource> Source;
    std::string MessageRef;
    List<Object> Artifacts;
    std::optional<Object> Runtime;
    std::optional<Object> Invitation;
    std::optional<Object> MemoryPayload;
    std::string Conversation;
    std::string EventID;
    std::int64_t Offset = 0;
    std::optional<security::Signed> Signed;
    Map<Json> ResourceResult;
    std::optional<Object> Desktop;
    std::string Key;
    std::string Value;
    std::optional<Object> Remembered;
    std::string Network;
    std::string Peer;
    std::optional<PairPacket> Pair;
    std::string Op;
    std::optional<broker::Intent> Intent;
    std::optional<broker::Envelope> Envelope;
    std::string State;
    std::optional<Object> Session;
};

inline constexpr std::size_t kMaxRequestBytes = 262144;
inline constexpr std::size_t kMaxRequestValues = 4096;
inline constexpr std::size_t kReaderBuffer = 524288;

// Reads one line and reads it strictly into out. A line that cannot be read at all (deadline,
// closed connection, longer than the reader's buffer) is "internal_error".
Status read(LineReader& reader, Wire& out);

}  // namespace velmora::broker

namespace velmora::json {

template <>
struct Codec<broker::Object> {
    static bool shape(const Json& j) { return j.is_object(); }
    static bool read(const Json& j, broker::Object& out) {
        if (!j.is_object()) return false;
        out.Value = j;
        return true;
    }
    static void write(std::string& out, const broker::Object& v) { writeValue(out, v.Value); }
    static bool empty(const broker::Object&) { return false; }
};

template <class T>
struct Codec<broker::Boxed<T>> {
    static bool shape(const Json& j) { return Codec<T>::shape(j); }
    static bool read(const Json& j, broker::Boxed<T>& out) {
        T v{};
        if (!Codec<T>::read(j, v)) return false;
        out = broker::Boxed<T>(v);
        return true;
    }
    static void write(std::string& out, const broker::Boxed<T>& v) {
        if (!v)
            out += "null";
        else
            Codec<T>::write(out, *v);
    }
    static bool empty(const broker::Boxed<T>& v) { return !v; }
};

}  // namespace velmora::json

namespace velmora::broker {

VM_JSON_RECORD(Wire, VM_FIELD_OMIT("query", Query), VM_FIELD_OMIT("rotation", Rotation),
               VM_FIELD_OMIT("owner", Owner), VM_FIELD_OMIT("recall", Recall),
               VM_FIELD_OMIT("task_submission", TaskSubmission), VM_FIELD_OMIT("task_runtime", TaskRuntime),
               VM_FIELD_OMIT("message_ids", MessageIDs), VM_FIELD_OMIT("wol", WOL),
               VM_FIELD_OMIT("wake_offer", WakeOffer), VM_FIELD_OMIT("wake_policy_generation", WakePolicyGeneration),
               VM_FIELD_OMIT("wake_policy_until", WakePolicyUntil),
               VM_FIELD_OMIT("wake_configuration", WakeConfiguration), VM_FIELD_OMIT("wake_peers", WakePeers),
               VM_FIELD_OMIT("amt", AMT), VM_FIELD_OMIT("task_run", TaskRun), VM_FIELD_OMIT("source", Source),
               VM_FIELD_OMIT("message_ref", MessageRef), VM_FIELD_OMIT("artifacts", Artifacts),
               VM_FIELD_OMIT("runtime", Runtime), VM_FIELD_OMIT("invitation", Invitation),
               VM_FIELD_OMIT("memory_payload", MemoryPayload), VM_FIELD_OMIT("conversation", Conversation),
               VM_FIELD_OMIT("event_id", EventID), VM_FIELD_OMIT("offset", Offset), VM_FIELD_OMIT("signed", Signed),
               VM_FIELD_OMIT("resource_result", ResourceResult), VM_FIELD_OMIT("desktop", Desktop),
               VM_FIELD_OMIT("key", Key), VM_FIELD_OMIT("value", Value), VM_FIELD_OMIT("remembered", Remembered),
               VM_FIELD_OMIT("network", Network), VM_FIELD_OMIT("peer", Peer), VM_FIELD_OMIT("pair", Pair),
               VM_FIELD("op", Op), VM_FIELD_OMIT("intent", Intent), VM_FIELD_OMIT("envelope", Envelope),
               VM_FIELD_OMIT("state", State), VM_FIELD_OMIT("session", Session))

}  // namespace velmora::broker
