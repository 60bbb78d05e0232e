// First setup and joining: the setup line, the device's first policy, the private profile folder
// with its setup files, and the binding of the credentials. A repeated call with the same line
// confirms a finished profile instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/join_records.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::halvesk {

inline constexpr std::string_view kSetupFile = "setup.json";
inline constexpr std::string_view kSessionOriginFile = "session-origin.json";
inline constexpr std::string_view kAccountEnrollmentFile = broker::kAccountEnrollmentFile;

inline constexpr std::size_t kMaxAudience = 2048;
inline constexpr std::int64_t kMinCreated = 2;
inline constexpr std::int64_t kMaxCreated = 9007199223118591;  // 2^53 - 1 less 366 days
inline constexpr std::int64_t kLocalOwnerLife = 31536000;      // 365 days
inline constexpr std::size_t kMaxSetupFile = 262144;
inline constexpr std::string_view kLocalOwnerGrant = "local-owner";
inline constexpr std::string_view kLocalOwnerResource = "ai-workspace";

// The setup line of initialize-joining-stdio.
struct JoiningSetup {
    std::int64_t Version = 0;
    std::string Device;
    std::string Network;   // "installation-" and 32 lowercase hexadecimal digits
    std::string Audience;  // the account service's base address
    std::int64_t Created = 0;  // Unix seconds
    halvesk::Credentials Credentials;
};
VM_JSON_RECORD(JoiningSetup, VM_FIELD("version", Version), VM_FIELD("device", Device), VM_FIELD("network", Network),
               VM_FIELD("audience", Audience), VM_FIELD("created", Created), VM_FIELD("credentials", Credentials))

// The line of initialize-account-joining-stdio.
struct AccountJoiningSetup {
    JoiningSetup Setup;
    broker::PinnedEnrollment Enrollment;
};
VM_JSON_RECORD(AccountJoiningSetup, VM_FIELD("setup", Setup), VM_FIELD("enrollment", Enrollment))

// setup.json.
struct SetupRecord {
    std::int64_t Version = 0;
    std::string Network;
    std::string Audience;
    std::int64_t Created = 0;
    CredentialReference Reference;
    std::string EnrollmentHash;  // account joining only

    bool operator==(const SetupRecord&) const = default;
};
VM_JSON_RECORD(SetupRecord, VM_FIELD("version", Version), VM_FIELD("network", Network),
               VM_FIELD("audience", Audience), VM_FIELD("created", Created), VM_FIELD("reference", Reference),
               VM_FIELD_OMIT("enrollment_hash", EnrollmentHash))

// session-origin.json.
struct SessionOrigin {
    std::string Audience;
};
VM_JSON_RECORD(SessionOrigin, VM_FIELD("audience", Audience))

struct SetupPlan {
    security::LocalPolicy Policy;
    SetupRecord Record;
};

// The first policy and setup record of a setup line. Codes "owner_setup_context",
// "owner_setup_credentials" and those of ReferenceForCredentials.
Result<SetupPlan> setupPolicy(const JoiningSetup& setup);

// setupPolicy, and for an account-joining device the enrollment's network with its pinned peer
// grant. now: Unix seconds, for the enrollment grant's window. Codes of setupPolicy, of the
// enrollment's Validate, "account_setup_namespace" and the policy validation's.
Result<SetupPlan> joiningPolicy(const broker::PinnedEnrollment* enrollment, const JoiningSetup& setup,
                                std::int64_t now);

// Creates directory/name exclusively with the JSON of value and flushes it to disk; setup files
// are never replaced. OS codes.
Status writeSetupBytes(const std::string& directory, std::string_view name, std::string_view json);
template <class T>
Status writeSetupFile(const std::string& directory, std::string_view name, const T& value) {
    return writeSetupBytes(directory, name, json::canonical(value));
}

// The whole setup of the profile folder directory (absolute and clean) with or without an
// enrollment, or the confirmation of a finished one made from the same line. Codes of
// joiningPolicy, "owner_profile_path", "owner_profile_parent", "owner_setup_existing",
// "owner_setup_origin", "owner_setup_incomplete", "account_setup_enrollment_changed", and those
// of the private-path check, the profile walk and the binding.
Result<CredentialReference> initializeProtectedJoining(const std::string& directory,
                                                       const broker::PinnedEnrollment* enrollment,
                                                       const JoiningSetup& setup, std::int64_t now);

// Current Unix seconds.
std::int64_t unixNow();

}  // namespace velmora::halvesk
