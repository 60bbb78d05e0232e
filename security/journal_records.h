// The records an action journal row carries: the row on disk, its sealed record, and the receipt,
// lease transition and task-effect members that rows embed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json/record.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::security {

// What a handler reports; the payload is written as null when there is none.
struct Outcome {
    std::string State;  // "completed", "failed" or "unknown"
    std::string Code;
    std::optional<Bytes> Payload;
};
VM_JSON_RECORD(Outcome, VM_FIELD("state", State), VM_FIELD("code", Code), VM_FIELD("payload", Payload))

// The body of a device-signed receipt.
struct Receipt {
    std::int64_t Version = 0;
    std::string Kind;
    std::string Network;
    std::string Device;
    std::string Subject;
    std::string ID;
    std::string RequestHash;
    std::uint64_t PolicyRevision = 0;
    security::Outcome Outcome;
};
VM_JSON_RECORD(Receipt, VM_FIELD("version", Version), VM_FIELD("kind", Kind), VM_FIELD("network", Network),
               VM_FIELD("device", Device), VM_FIELD("subject", Subject), VM_FIELD("id", ID),
               VM_FIELD("request_hash", RequestHash), VM_FIELD("policy_revision", PolicyRevision),
               VM_FIELD("outcome", Outcome))

// The task binding of a writer lease.
struct TaskFence {
    std::int64_t Version = 0;
    std::string Task;
    std::string Conversation;
    std::string GoalHash;
    std::string Attempt;
    std::string Provider;
    std::string RuntimeHash;
    std::string CheckpointHash;
    List<std::string> Actions;
    List<std::string> Resources;
};
VM_JSON_RECORD(TaskFence, VM_FIELD("version", Version), VM_FIELD("task", Task),
               VM_FIELD("conversation", Conversation), VM_FIELD("goal_hash", GoalHash),
               VM_FIELD("attempt", Attempt), VM_FIELD("provider", Provider),
               VM_FIELD("runtime_hash", RuntimeHash), VM_FIELD("checkpoint_hash", CheckpointHash),
               VM_FIELD("actions", Actions), VM_FIELD("resources", Resources))

// One committed change of a managed writer lease.
struct WriterTransition {
    std::string Network;
    std::string OwnerKey;
    Writer Before;
    Writer After;
    std::int64_t At = 0;
    std::optional<TaskFence> Task;
};
VM_JSON_RECORD(WriterTransition, VM_FIELD("network", Network), VM_FIELD("owner_key", OwnerKey),
               VM_FIELD("before", Before), VM_FIELD("after", After), VM_FIELD("at", At),
               VM_FIELD_OMIT("task", Task))

// The task effect an attempt row of a task-fenced network records.
struct TaskEffectKey {
    std::string Network;
    std::string Task;
    std::string ID;
    std::string Subject;
    std::string RequestHash;
    std::string FenceHash;
};
VM_JSON_RECORD(TaskEffectKey, VM_FIELD("network", Network), VM_FIELD("task", Task), VM_FIELD("id", ID),
               VM_FIELD("subject", Subject), VM_FIELD("request_hash", RequestHash),
               VM_FIELD("fence_hash", FenceHash))

// The sealed plaintext of one row. Every member but the kind is left out when empty.
struct JournalRecord {
    std::string Kind;
    std::string Device;
    std::string DeviceKey;
    std::uint64_t Revision = 0;
    std::string PolicyHash;
    std::string ID;      // the action key
    std::string Digest;  // the request hash
    std::optional<Signed> Receipt;
    std::optional<WriterTransition> Writer;
    std::optional<TaskEffectKey> TaskEffect;
};
VM_JSON_RECORD(JournalRecord, VM_FIELD("kind", Kind), VM_FIELD_OMIT("device", Device),
               VM_FIELD_OMIT("device_key", DeviceKey), VM_FIELD_OMIT("revision", Revision),
               VM_FIELD_OMIT("policy_hash", PolicyHash), VM_FIELD_OMIT("id", ID), VM_FIELD_OMIT("digest", Digest),
               VM_FIELD_OMIT("receipt", Receipt), VM_FIELD_OMIT("writer", Writer),
               VM_FIELD_OMIT("task_effect", TaskEffect))

// One line of actions.log.
struct DiskRow {
    std::uint64_t Sequence = 0;
    std::string Previous;  // lowercase hex SHA-256 of the previous line with its line feed; "" first
    std::string Nonce;     // standard base64 of 12 bytes
    std::string Data;      // standard base64 of the AES-256-GCM sealing, tag last
};
VM_JSON_RECORD(DiskRow, VM_FIELD("sequence", Sequence), VM_FIELD("previous", Previous),
               VM_FIELD("nonce", Nonce), VM_FIELD("data", Data))

// The additional data a row is sealed with.
struct RowAAD {
    std::uint64_t Sequence = 0;
    std::string Previous;
};
VM_JSON_RECORD(RowAAD, VM_FIELD("sequence", Sequence), VM_FIELD("previous", Previous))

}  // namespace velmora::security
