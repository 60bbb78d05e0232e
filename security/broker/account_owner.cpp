/*
 * Binds a fresh installation to an account network in steps, with the progress kept in a sealed
 * record on disk. prepare stores a request and the hash of the starting policy, commit adds the
 * network to the policy through the engine, abort gives up a prepared request, and activate opens
 * memory for a completed one. run loads the record anew for each request, so the stored phase
 * decides what is allowed. Because commit saves its intended policy before writing it, an
 * interrupted commit can be repeated with the same result in view.
 */
#include "security/broker/account_owner.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "base/text/url.h"
#include "security/broker/server.h"
#include "security/envelope.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/halvesk/state_record.h"
#include "security/internal/private_path.h"

namespace velmora::broker {
namespace {

constexpr std::string_view kInstallationPrefix = "installation-";
constexpr std::string_view kLocalOwner = "local-owner";

// Anything but "does not exist" counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    // Both users of this refuse when it is true, so an error such as denied access stops them
    // instead of passing for absence.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool knownPhase(std::string_view p) {
    return p == kPhasePrepared || p == kPhaseCommitting || p == kPhaseCompleted || p == kPhaseAborted;
}

struct OriginFile {
    std::string Audience;
};
VM_JSON_RECORD(OriginFile, VM_FIELD("audience", Audience))

// The request with the four fields the account owner reads cleared encodes as an empty request.
bool onlyOwnerFields(const Wire& request) {
    // Comparing whole encodings avoids a list of forbidden fields: any other encoded field that is
    // set makes the two texts differ.
    Wire rest = request;
    rest.Op.clear();
    rest.Key.clear();
    rest.Value.clear();
    rest.Network.clear();
    return json::canonical(rest) == json::canonical(Wire{});
}

}  // namespace

bool validOrigin(std::string_view audience) {
    auto u = parseUrl(audience);
    // The path must end in a slash, so "/app/" passes while "/app" and an empty path are refused.
    return u && u->scheme == "https" && u->hasAuthority && !u->host.empty() && !u->hasUserInfo && !u->hasQuery &&
           !u->hasFragment && !u->path.empty() && u->path.back() == '/';
}

Reply ownerRecordStatus(const std::string& device, const AccountOwnerRecord& record) {
    Reply r;
    r.set("device", device)
        .set("audience", record.Origin)
        .set("phase", record.Phase)
        .set("request_id", record.Request)
        .set("name_hash", record.NameHash)
        .set("network", record.Network)
        .set("execution_authorized", false);
    return r;
}

// Device, device key and origin are bound to the record, so one sealed for another device or
// origin does not open here.
std::string AccountOwner::aad(const std::string& origin) const {
    const LocalPolicy& p = c_.ServerPolicy();
    return halvesk::stateAad(kAccountOwnerLabel, {p.Device, p.DeviceKey, origin});
}

// The hook is optional. Callers name a step only after the write or engine call it stands for has
// succeeded.
void AccountOwner::step(std::string_view name) const {
    if (c_.Step) c_.Step(name);
}

// A missing file and a bad audience give the same code, so a missing origin is not mistaken for a
// missing owner record.
Result<std::string> AccountOwner::ownerOrigin() const {
    OriginFile origin;
    if (!halvesk::readPrivate(halvesk::profilePath(c_.Directory, kSessionOriginFile), origin) ||
        !validOrigin(origin.Audience))
        return reject("account_owner_origin");
    return origin.Audience;
}

Result<AccountOwnerRecord> AccountOwner::loadOwnerRecord() const {
    const std::string path = halvesk::profilePath(c_.Directory, kAccountOwnerFile);
    // A pending file means that a write did not finish. It is refused before the main file is
    // read, because that file may hold the older state.
    if (exists(path + std::string(halvesk::kPendingSuffix))) return reject("account_owner_recovery_required");
    halvesk::MemoryVault vault;
    // The error is passed on unchanged, since status and prepare treat "not found" as a normal
    // start and anything else as a failure.
    VM_TRY(halvesk::readPrivate(path, vault));
    VM_TRY_ASSIGN(std::string origin, ownerOrigin());
    VM_TRY_ASSIGN(Gcm cipher, halvesk::stateCipher(*c_.Credentials));

    auto nonce = Decode(vault.Nonce, Gcm::kNonceSize);
    auto data = Decode(vault.Data, -1);
    if (!nonce || !data) return reject("account_owner_record_corrupt");
    // openRaw takes a single buffer, with the nonce in front of the ciphertext and tag.
    Bytes raw = std::move(*nonce);
    raw.insert(raw.end(), data->begin(), data->end());
    auto plain = halvesk::openRaw(cipher, aad(origin), raw);
    AccountOwnerRecord r;
    if (!plain || !halvesk::strictSecret(asText(plain->view()), r, halvesk::kPrivateFileMax,
                                         halvesk::kPrivateFileTokens))
        return reject("account_owner_record_corrupt");
    // Opening proves only which key and additional data sealed the record; the fields are still
    // checked, so later steps can rely on a known phase and well-formed hashes.
    if (r.Version != 1 || r.Origin != origin || !isID(r.Request) || !isHashID(r.NameHash) ||
        !isHashID(r.BeforeHash) || !knownPhase(r.Phase))
        return reject("account_owner_record_corrupt");
    return r;
}

Status AccountOwner::saveOwnerRecord(const AccountOwnerRecord& record) const {
    VM_TRY_ASSIGN(Gcm cipher, halvesk::stateCipher(*c_.Credentials));
    // Sealed under the record's own origin, while loadOwnerRecord uses the current one. If the
    // profile's origin changes, the record no longer opens.
    return halvesk::writeStateRecord(halvesk::profilePath(c_.Directory, kAccountOwnerFile), cipher,
                                     aad(record.Origin), record);
}

// Returns the live policy only when it looks untouched since installation: first revision, one
// installation network, one enabled local-owner grant for this device, no traces of later use, and
// the engine's agreement. prepare and commit both call it, so use that begins between them is
// noticed.
Result<LocalPolicy> AccountOwner::freshOwnerPolicy() const {
    VM_TRY_ASSIGN(LocalPolicy live, c_.LivePolicy());
    const LocalPolicy& server = c_.ServerPolicy();
    // The size test must come before begin() is dereferenced below.
    if (live.Revision != 1 || live.Networks.size() != 1 || live.Device != server.Device ||
        live.DeviceKey != server.DeviceKey)
        return reject("account_owner_not_fresh");
    auto decoded = Decode(c_.Credentials->Owner, 64);
    if (!decoded) return decoded.error();
    SecureBytes owner(std::move(*decoded));
    // The last 32 of the 64 bytes are the public half, the form in which a policy stores its owner
    // key.
    const std::string ownerPublic = base64Encode(owner.view().subspan(32));

    const auto& [name, network] = *live.Networks.begin();
    if (!name.starts_with(kInstallationPrefix) || network.Grants.size() != 1 ||
        network.OwnerKey != ownerPublic)
        return reject("account_owner_not_fresh");
    auto grant = network.Grants.find(std::string(kLocalOwner));
    if (grant == network.Grants.end() || !grant->second.Enabled || grant->second.Subject != live.Device)
        return reject("account_owner_not_fresh");

    // These entries appear in the profile once it is in use, so even an empty one, or one that
    // cannot be examined, ends eligibility.
    for (std::string_view entry : {"memory-v1", "peer-join-v1", "invitations"})
        if (exists(halvesk::profilePath(c_.Directory, entry))) return reject("account_owner_installation_used");

    if (!c_.Engine) return reject("account_owner_engine");
    // The engine judges the hash of the very policy that was checked above and is returned below.
    VM_TRY(c_.Engine->UnusedInstallationPolicy(security::policyHash(live)));
    return live;
}

Status AccountOwner::validateAccountOwner(const std::string& network, const AccountOwnerRecord& record) const {
    VM_TRY_ASSIGN(LocalPolicy live, c_.LivePolicy());
    const LocalPolicy& server = c_.ServerPolicy();
    // The stored, live and server policies must agree on the device and its key. Revision and
    // grants are not compared, so later changes to them do not undo a completed binding.
    bool ok = record.Network == network && record.Next && record.Next->Device == live.Device &&
              record.Next->DeviceKey == live.DeviceKey && live.Device == server.Device &&
              live.DeviceKey == server.DeviceKey;
    if (ok) {
        auto liveEntry = live.Networks.find(network);
        auto nextEntry = record.Next->Networks.find(network);
        // The empty test keeps two missing owner keys from counting as a match.
        ok = liveEntry != live.Networks.end() && nextEntry != record.Next->Networks.end() &&
             !nextEntry->second.OwnerKey.empty() && nextEntry->second.OwnerKey == liveEntry->second.OwnerKey;
    }
    return ok ? Status{} : reject("account_owner_network_changed");
}

Result<Reply> AccountOwner::accountOwner(const Wire& request) {
    auto r = run(request);
    // Errors that are not refusal codes (file system, random source) reach the client as such.
    if (!r && privatepath::isOsError(r.error())) return reject("internal_error");
    return r;
}

Result<Reply> AccountOwner::run(const Wire& request) {
    if (!onlyOwnerFields(request)) return reject("account_owner_fields");
    // The result is kept, not returned on error, because status and prepare also work without a
    // record.
    auto loaded = loadOwnerRecord();
    const std::string& op = request.Op;

    if (op == "account.owner.status") {
        if (!request.Key.empty() || !request.Value.empty() || !request.Network.empty())
            return reject("account_owner_fields");
        if (!loaded) {
            if (!privatepath::isNotFound(loaded.error())) return loaded.error();
            // Any failure, whatever its cause, is reported as not eligible; the reason is not
            // passed on.
            bool eligible = freshOwnerPolicy().ok();
            VM_TRY_ASSIGN(std::string origin, ownerOrigin());
            Reply r;
            r.set("device", c_.ServerPolicy().Device)
                .set("phase", "unbound")
                .set("audience", origin)
                .set("eligible", eligible)
                .set("execution_authorized", false);
            return r;
        }
        return ownerRecordStatus(c_.ServerPolicy().Device, *loaded);
    }

    // Status has returned by now; each remaining operation must carry the name hash in Value.
    if (!isHashID(request.Value)) return reject("account_owner_name_binding");
    if (op == "account.owner.prepare") return prepare(request, loaded);

    if (op != "account.owner.commit" && op != "account.owner.abort" && op != "account.owner.activate")
        return reject("account_owner_operation");
    if (!loaded) return loaded.error();
    AccountOwnerRecord record = std::move(*loaded);
    // The request id from prepare and the name hash must both match, so a client holding an
    // earlier, aborted request cannot act on its successor.
    if (request.Key != record.Request || request.Value != record.NameHash)
        return reject("account_owner_request_binding");

    if (op == "account.owner.abort") {
        // Only a prepared record can be aborted. Once it is committing, the new policy may already
        // be on disk.
        if (!request.Network.empty() || record.Phase != kPhasePrepared) return reject("account_owner_abort_denied");
        record.Phase = kPhaseAborted;
        VM_TRY(saveOwnerRecord(record));
        step("record:aborted");
        return ownerRecordStatus(c_.ServerPolicy().Device, record);
    }
    if (op == "account.owner.activate") return activate(request, record);
    return commit(request, std::move(record));
}

// Repeating prepare with the same name hash returns the existing record in whatever phase it has
// reached, so a client that lost the reply can ask again. Another name is refused until the record
// is aborted; after that, a new request replaces it.
Result<Reply> AccountOwner::prepare(const Wire& request, const Result<AccountOwnerRecord>& loaded) {
    if (!request.Key.empty() || !request.Network.empty()) return reject("account_owner_fields");
    if (loaded && loaded->Phase != kPhaseAborted) {
        if (loaded->NameHash != request.Value) return reject("account_owner_already_prepared");
        return ownerRecordStatus(c_.ServerPolicy().Device, *loaded);
    }
    // Only a missing record may be written over. A corrupt or unreadable one could hide a commit
    // under way.
    if (!loaded && !privatepath::isNotFound(loaded.error())) return loaded.error();

    VM_TRY_ASSIGN(LocalPolicy policy, freshOwnerPolicy());
    VM_TRY_ASSIGN(std::string origin, ownerOrigin());
    if (!c_.Random) return reject("internal_error");
    VM_TRY_ASSIGN(Bytes seed, c_.Random(24));
    AccountOwnerRecord record;
    record.Version = 1;
    // 24 random bytes are hashed and 48 digits kept, which gives an id of 6 + 48 = 54 characters.
    record.Request = "owner-" + Hash(seed).substr(0, 48);
    record.NameHash = request.Value;
    record.Origin = origin;
    // commit compares this hash with the live policy to detect a change made after prepare.
    record.BeforeHash = security::policyHash(policy);
    record.Phase = kPhasePrepared;
    VM_TRY(saveOwnerRecord(record));
    step("record:prepared");
    return ownerRecordStatus(c_.ServerPolicy().Device, record);
}

// Where it starts depends on the phase: completed only validates and reports, prepared builds the
// next policy, and committing takes up the stored one after an interruption.
Result<Reply> AccountOwner::commit(const Wire& request, AccountOwnerRecord record) {
    const std::string& network = request.Network;
    if (!accountNetwork(network)) return reject("account_owner_operation");
    if (record.Phase == kPhaseCompleted) {
        VM_TRY(validateAccountOwner(network, record));
        return ownerRecordStatus(c_.ServerPolicy().Device, record);
    }
    if (record.Phase == kPhasePrepared) {
        VM_TRY_ASSIGN(LocalPolicy policy, freshOwnerPolicy());
        if (security::policyHash(policy) != record.BeforeHash) return reject("account_owner_policy_changed");
        LocalPolicy next = policy;
        // The installation's entry is copied, not moved, so its owner key and grant apply to both
        // names. A policy at revision 1 with one network becomes revision 2 with two.
        next.Networks[network] = policy.Networks.begin()->second;
        next.Revision += 1;
        record.Network = network;
        record.Next = std::move(next);
    } else if (record.Phase == kPhaseCommitting) {
        // The stored policy is reused because the live one may already be at revision 2, which
        // freshOwnerPolicy would refuse. The network cannot be switched on a retry.
        if (record.Network != network || !record.Next) return reject("account_owner_network_changed");
    } else {
        return reject("account_owner_network_changed");
    }

    if (!c_.Engine) return reject("account_owner_engine");
    AccountOwnerRecord committing = record;
    committing.Phase = kPhaseCommitting;
    // The record goes first: if the process stops before the policy file is written, the
    // committing phase and Next are there for a retry. In the other order, a changed policy could
    // exist with a record that still says prepared.
    auto persist = [&]() -> Status {
        VM_TRY(saveOwnerRecord(committing));
        step("record:committing");
        VM_TRY(halvesk::privateJSON(halvesk::profilePath(c_.Directory, halvesk::kPolicyFile), *record.Next));
        step("policy_written");
        return {};
    };
    VM_TRY(c_.Engine->CommitUnusedAccountPolicy(record.BeforeHash, *record.Next, persist));
    step("policy_journalled");
    // The running server takes over the new policy only after the engine has accepted it, so a
    // failed commit leaves the cached one in place.
    if (c_.CachePolicy) c_.CachePolicy(*record.Next);

    // Completed is saved last. A stop before this leaves the record committing, and a retry goes
    // through the engine again with the same hash and policy.
    record.Phase = kPhaseCompleted;
    VM_TRY(saveOwnerRecord(record));
    step("record:completed");
    return ownerRecordStatus(c_.ServerPolicy().Device, record);
}

Result<Reply> AccountOwner::activate(const Wire& request, const AccountOwnerRecord& record) {
    const std::string& network = request.Network;
    if (record.Phase != kPhaseCompleted || !accountNetwork(network)) return reject("account_memory_owner_required");
    VM_TRY(validateAccountOwner(network, record));
    AccountMemory* memory = c_.Memory.get();
    if (!memory) return reject("memory_unavailable");
    // This succeeds when a configuration already exists, so activate can be repeated.
    VM_TRY(memory->initializeMemory(network));
    VM_TRY_ASSIGN(AccountMemoryConfig config, memory->openMemory(network));

    const LocalPolicy& server = c_.ServerPolicy();
    auto pin = config.Pins.find(server.Device);
    // at() finds its entry because validateAccountOwner has just required the network in
    // record.Next.
    const auto& nextEntry = record.Next->Networks.at(network);
    // The memory must be writable, pin this device to its current key and belong to the owner that
    // was committed.
    if (config.ReadOnly || pin == config.Pins.end() || pin->second != server.DeviceKey ||
        config.OwnerKey != nextEntry.OwnerKey)
        return reject("account_memory_owner_changed");
    VM_TRY(memory->heads(network));

    Reply r = ownerRecordStatus(server.Device, record);
    r.set("memory_ready", true).set("agent", config.Agent);
    return r;
}

namespace {

// Serves the account owner's operations; everything else goes to inner.
class AccountOwnerOperations final : public ForwardingProfileOperations {
public:
    AccountOwnerOperations(AccountOwnerContext context, std::unique_ptr<ProfileOperations> inner)
        : ForwardingProfileOperations(std::move(inner)), owner_(std::move(context)) {}

    Result<Reply> accountOwner(const Wire& request) override { return owner_.accountOwner(request); }

private:
    AccountOwner owner_;
};

}  // namespace

// The lambdas and the credentials pointer refer to the server without owning it, so it must
// outlive the context and the operations built from it. Engine and memory are shared.
AccountOwnerContext accountOwnerContext(Server& server, std::shared_ptr<OwnerEngine> engine,
                                        std::shared_ptr<AccountMemory> memory) {
    AccountOwnerContext c;
    c.Directory = server.directory();
    c.ServerPolicy = [&server]() -> const LocalPolicy& { return server.policyLocked(); };
    c.CachePolicy = [&server](const LocalPolicy& p) { server.setPolicyLocked(p); };
    c.LivePolicy = [&server] { return server.livePolicy(); };
    c.Credentials = &server.credentials();
    c.Engine = std::move(engine);
    c.Memory = std::move(memory);
    c.Random = systemRandom();
    return c;
}

// Takes ownership of inner.
std::unique_ptr<ProfileOperations> withAccountOwner(AccountOwnerContext context,
                                                    std::unique_ptr<ProfileOperations> inner) {
    return std::make_unique<AccountOwnerOperations>(std::move(context), std::move(inner));
}

}  // namespace velmora::broker
