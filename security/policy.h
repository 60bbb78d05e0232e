// The device policy: whom this device obeys, per network.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "base/result.h"

namespace velmora::security {

using json::List;
using json::Map;

// Up to here each whole number survives a JSON reader that keeps numbers as doubles; 2^53 + 1
// would come back as 2^53.
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1

struct Writer {
    std::string Subject;
    std::uint64_t Epoch = 0;
    std::int64_t Expires = 0;
};
// json::canonical writes the fields in this order, so reordering them changes the bytes of a
// policy.
VM_JSON_RECORD(Writer, VM_FIELD("subject", Subject), VM_FIELD("epoch", Epoch), VM_FIELD("expires", Expires))

struct LocalGrant {
    // Plays no part in Validate: a disabled grant passes or fails on its other fields.
    bool Enabled = false;
    std::uint64_t Revision = 0;
    std::string Subject;
    List<std::string> Actions;
    List<std::string> Resources;
    // At least 1 and below Expires, so 1 and 2 form the earliest window that passes.
    std::int64_t NotBefore = 0;
    std::int64_t Expires = 0;
};
VM_JSON_RECORD(LocalGrant, VM_FIELD("enabled", Enabled), VM_FIELD("revision", Revision),
               VM_FIELD("subject", Subject), VM_FIELD("actions", Actions), VM_FIELD("resources", Resources),
               VM_FIELD("not_before", NotBefore), VM_FIELD("expires", Expires))

struct NetworkPolicy {
    Map<std::string> EnrollmentPins;
    bool TaskFencing = false;
    // Identifier to hash. TaskFencing needs 1 to 16 entries here, but each entry is checked
    // whether fencing is on or off.
    Map<std::string> TaskProviders;
    bool ManagedWriter = false;
    std::string OwnerKey;
    Map<LocalGrant> Grants;
    // Qualified because the member has the same name as its type.
    security::Writer Writer;
    // May be empty; otherwise it must pass listOK as action names.
    List<std::string> WriterActions;
};
VM_JSON_RECORD(NetworkPolicy, VM_FIELD_OMIT("enrollment_pins", EnrollmentPins),
               VM_FIELD_OMIT("task_fencing", TaskFencing), VM_FIELD_OMIT("task_providers", TaskProviders),
               VM_FIELD_OMIT("managed_writer", ManagedWriter), VM_FIELD("owner_key", OwnerKey),
               VM_FIELD("grants", Grants), VM_FIELD("writer", Writer), VM_FIELD("writer_actions", WriterActions))

struct LocalPolicy {
    std::int64_t Version = 0;
    std::string Device;
    std::string DeviceKey;
    std::uint64_t Revision = 0;
    Map<NetworkPolicy> Networks;

    // The one gate every policy passes before use; the first failure decides the code.
    Status Validate() const;
};
VM_JSON_RECORD(LocalPolicy, VM_FIELD("version", Version), VM_FIELD("device", Device),
               VM_FIELD("device_key", DeviceKey), VM_FIELD("revision", Revision), VM_FIELD("networks", Networks))

// 1 to 128 distinct entries, each an action name (actions) or an identifier.
bool listOK(const List<std::string>& xs, bool actions);

}  // namespace velmora::security
