// Binding a fresh installation to an owner account's network: a two-phase commit of five
// operations ("account.owner.status", ".prepare", ".commit", ".abort", ".activate") whose
// progress lives in one encrypted record, account-owner.enc, so every step can be repeated after
// a stop. Prepare pins the untouched installation policy and the account name's hash; commit
// moves the installation's network policy to the account network at the next revision and has
// the engine journal it; activate creates and opens the account network's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "security/broker/pairing.h"
#include "security/broker/reply.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"
#include "security/halvesk/credentials.h"
#include "security/policy.h"

namespace velmora::broker {

class Server;

inline constexpr std::string_view kAccountOwnerFile = "account-owner.enc";
inline constexpr std::string_view kSessionOriginFile = "session-origin.json";
// The owner record's kind label in its additional data.
inline constexpr std::string_view kAccountOwnerLabel = "account-owner-v1|";
static_assert(kAccountOwnerLabel.size() == 17);

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseCommitting = "committing";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseAborted = "aborted";

struct AccountOwnerRecord {
    std::int64_t Version = 0;
    std::string Request;     // "owner-" and 48 lowercase hexadecimal digits
    std::string NameHash;    // SHA-256 of the account name, hexadecimal
    std::string Origin;      // session-origin.json's audience when the record was made
    std::string BeforeHash;  // Hash of the fresh installation policy
    std::string Phase;
    std::string Network;  // set by the first commit
    std::optional<LocalPolicy> Next;
};
VM_JSON_RECORD(AccountOwnerRecord, VM_FIELD("version", Version), VM_FIELD("request", Request),
               VM_FIELD("name_hash", NameHash), VM_FIELD("origin", Origin), VM_FIELD("before_hash", BeforeHash),
               VM_FIELD("phase", Phase), VM_FIELD_OMIT("network", Network), VM_FIELD_OMIT("next", Next))

// An https base address: a host, no user information, query or fragment, a path ending in "/".
bool validOrigin(std::string_view audience);

// What activate reads of a network's memory configuration.
struct AccountMemoryConfig {
    bool ReadOnly = false;
    json::Map<std::string> Pins;  // device id -> device key
    std::string OwnerKey;
    std::string Agent;
};

// The memory services activate goes through.
class AccountMemory {
public:
    virtual ~AccountMemory() = default;
    // Creates the network's memory configuration when it has none.
    virtual Status initializeMemory(const std::string& network) = 0;
    // Opens (or finds open) the network's store and returns its configuration.
    virtual Result<AccountMemoryConfig> openMemory(const std::string& network) = 0;
    // Proves the open store usable ("memory_unavailable").
    virtual Status heads(const std::string& network) = 0;
};

// The two engine calls of the account owner.
class OwnerEngine {
public:
    virtual ~OwnerEngine() = default;
    virtual Status UnusedInstallationPolicy(const std::string& policyHash) = 0;
    virtual Status CommitUnusedAccountPolicy(const std::string& beforeHash, const LocalPolicy& next,
                                             const std::function<Status()>& persist) = 0;
};

struct AccountOwnerContext {
    std::string Directory;
    // The server's own policy, as opened (device and device key bind the record).
    std::function<const LocalPolicy&()> ServerPolicy;
    // Makes a policy just written the server's.
    std::function<void(const LocalPolicy&)> CachePolicy;
    // policy.json as stored now, validated.
    PolicySource LivePolicy;
    const halvesk::Credentials* Credentials = nullptr;
    // None answers "account_owner_engine".
    std::shared_ptr<OwnerEngine> Engine;
    // None answers "memory_unavailable".
    std::shared_ptr<AccountMemory> Memory;
    RandomSource Random;
    // Called after each durable step ("record:<phase>", "policy_written", "policy_journalled").
    std::function<void(std::string_view)> Step;
};

class AccountOwner {
public:
    explicit AccountOwner(AccountOwnerContext context) : c_(std::move(context)) {}

    // The five operations: the reply fields ("allowed" is the request server's) or a refusal.
    Result<Reply> accountOwner(const Wire& request);

    Result<std::string> ownerOrigin() const;
    // "account_owner_recovery_required" while a ".new" twin exists; a missing record is the
    // file system's "os_not_found"; "account_owner_record_corrupt".
    Result<AccountOwnerRecord> loadOwnerRecord() const;
    Status saveOwnerRecord(const AccountOwnerRecord& record) const;
    // The untouched policy of first setup, while the installation is unused.
    Result<LocalPolicy> freshOwnerPolicy() const;
    Status validateAccountOwner(const std::string& network, const AccountOwnerRecord& record) const;

private:
    Result<Reply> run(const Wire& request);
    Result<Reply> prepare(const Wire& request, const Result<AccountOwnerRecord>& loaded);
    Result<Reply> commit(const Wire& request, AccountOwnerRecord record);
    Result<Reply> activate(const Wire& request, const AccountOwnerRecord& record);
    std::string aad(const std::string& origin) const;
    void step(std::string_view name) const;

    AccountOwnerContext c_;
};

// The reply of a record's status.
Reply ownerRecordStatus(const std::string& device, const AccountOwnerRecord& record);

// The context of the server's profile, policy and credentials.
AccountOwnerContext accountOwnerContext(Server& server, std::shared_ptr<OwnerEngine> engine,
                                        std::shared_ptr<AccountMemory> memory);

// The profile operations of inner with the account owner's five operations served in context.
std::unique_ptr<ProfileOperations> withAccountOwner(AccountOwnerContext context,
                                                    std::unique_ptr<ProfileOperations> inner);

}  // namespace velmora::broker
