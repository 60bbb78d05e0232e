/*
 * Builds the broker's status reply from the device policy, two switches and a table of protocol
 * versions. The versions come from a JSON block embedded in the program between two text markers;
 * capabilityRegion() exposes its bytes and readProtocols() turns them into a map. ownerStatus()
 * writes policy values and fixed entries first and the parsed versions last, so the block wins
 * where names coincide. A block that cannot be read yields an empty map and leaves the fixed
 * entries standing.
 */
#include "security/broker/status.h"

#include "base/json/value.h"

namespace velmora::broker {

// Kept in the program file's read-only data as one contiguous region, and only there.
extern const char kCapabilityRegion[];
// The adjacent literals join into one string with no separators, so the commas and braces inside
// them must form valid JSON by themselves. An edit that alters the length must also update
// kCapabilityRegionSize.
[[gnu::used]] const char kCapabilityRegion[] =
    "QLV_OWNER_CAPS_V1_BEGIN|"
    "{\"shared_memory_protocol\":1,\"question_reply_protocol\":1,\"memory_projection_protocol\":1,"
    "\"conversation_protocol\":2,\"conversation_rollover_protocol\":1,\"conversation_source_protocol\":1,"
    "\"provider_invocation_protocol\":2,\"task_journal_admission_protocol\":2,\"task_journal_protocol\":1,"
    "\"task_transcript_protocol\":1,\"terminal_recovery_proof_protocol\":1,"
    "\"task_local_withdrawal_protocol\":1}"
    "|QLV_OWNER_CAPS_V1_END";
// sizeof counts the terminating null, so the array has 424 bytes for a region of 423.
static_assert(sizeof(kCapabilityRegion) - 1 == kCapabilityRegionSize);

namespace {

// Names reported as version 1 unless the capability block says otherwise. Two of them,
// task_local_withdrawal_protocol and conversation_rollover_protocol, are also in the block, which
// therefore adds ten new names, not twelve.
constexpr const char* kFixedProtocols[] = {
    "session_protocol",
    "dispatch_owner_protocol",
    "dispatch_prompt_context_protocol",
    "memory_protocol",
    "native_join_protocol",
    "task_local_withdrawal_protocol",
    "task_fence_protocol",
    "task_data_protocol",
    "task_resource_protocol",
    "task_runtime_controller_protocol",
    "task_runtime_bootstrap_protocol",
    "task_preparation_protocol",
    "task_runtime_prepare_protocol",
    "native_task_admission_protocol",
    "native_task_chat_protocol",
    "native_task_stop_protocol",
    "native_working_memory_protocol",
    "memory_recall_protocol",
    "prompt_context_protocol",
    "memory_embedding_protocol",
    "resource_lease_acquisition_protocol",
    "continuation_lease_recovery_protocol",
    "continuation_memory_protocol",
    "task_effect_protocol",
    "task_inspection_protocol",
    "conversation_rollover_protocol",
    "provider_owner_protocol",
    "account_owner_protocol",
    "account_memory_protocol",
    "remembered_protocol",
    "power_membership_protocol",
    "wake_amt_protocol",
    "file_protocol",
    "resource_protocol",
};

}  // namespace

std::string_view capabilityRegion() {
    // Through a volatile read of the address, so the bytes are always those stored in the file.
    const char* const volatile region = kCapabilityRegion;
    // The explicit length leaves out the terminating null, which would otherwise stop the end
    // marker from matching.
    return {region, kCapabilityRegionSize};
}

Protocols readProtocols(std::string_view region) {
    // The markers are removed independently, so a region carrying just one of them is still
    // readable.
    if (region.starts_with(kCapabilityBegin)) region.remove_prefix(kCapabilityBegin.size());
    if (region.size() >= kCapabilityEnd.size() && region.ends_with(kCapabilityEnd))
        region.remove_suffix(kCapabilityEnd.size());
    // With exceptions turned off, malformed or empty text gives a discarded value, which the next
    // line turns into an empty map.
    const json::Json parsed = json::Json::parse(region, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {};
    Protocols out;
    for (const auto& [name, value] : parsed.items()) {
        // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
        // those too. This branch therefore takes the negative ones, and the next takes unsigned
        // values that fit a signed 64-bit integer.
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            out[name] = value.get<std::int64_t>();
        } else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX) {
            out[name] = static_cast<std::int64_t>(value.get<std::uint64_t>());
        } else {
            // One unusable value discards the entries already collected, so callers get the full
            // set or none: {"a":1,"b":1.5} gives an empty map.
            return {};
        }
    }
    return out;
}

Protocols UpdateProtocols() { return readProtocols(capabilityRegion()); }

Reply ownerStatus(const security::LocalPolicy& policy, const Protocols& protocols, StatusSwitches switches) {
    Reply r;
    r.set("version", "linux-ingress-2")
        .set("device", policy.Device)
        .set("device_key", policy.DeviceKey)
        .set("policy_revision", json::Json(policy.Revision))
        .set("authority", "local-user-pilot")
        .set("admission", "signature-required");
    // Created as an array so that a policy without networks reports [] and not null.
    json::Json networks = json::Json::array();
    for (const auto& [id, network] : policy.Networks) networks.push_back(id);
    r.set("networks", networks)
        .set("memory_runtime_protocol", json::Json(switches.memoryRuntime ? 1 : 0))
        .set("native_task_admission_enabled", switches.nativeTaskAdmission)
        .set("desktop_signing", true)
        .set("wake_protocol", json::Json(2));
    for (const char* name : kFixedProtocols) r.set(name, json::Json(1));
    // Must follow the fixed entries, since a later set() of the same name replaces the earlier
    // value.
    for (const auto& [name, version] : protocols) r.set(name, json::Json(version));
    return r;
}

Reply ownerStatus(const security::LocalPolicy& policy, StatusSwitches switches) {
    return ownerStatus(policy, UpdateProtocols(), switches);
}

}  // namespace velmora::broker
