/*
 * Turns a setup line into a device's first policy and a private profile folder bound to its
 * credentials. The whole plan, policy and setup record together, is computed in memory first, so a
 * refused line leaves the disk untouched. If nothing exists at the profile path, the folder and
 * its files are created and the credentials are bound last; if something does, the stored files
 * are compared with the plan and nothing is repaired. The setup record ties the two paths
 * together: creation writes it, and a repeated call must reproduce it exactly.
 */
#include "security/halvesk/setup/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/broker/account_owner.h"
#include "security/broker/intent.h"
#include "security/halvesk/credential_binding.h"
#include "security/halvesk/journal_ledger.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/internal/private_path.h"

namespace velmora::halvesk {
namespace {

using privatepath::osError;
using security::LocalGrant;
using security::LocalPolicy;
using security::NetworkPolicy;

bool installationNetwork(std::string_view n) {
    constexpr std::string_view prefix = "installation-";
    // The length must be exact: 13 characters of prefix and 32 digits, 45 in all. Upper-case
    // digits are refused, so one installation has one spelling.
    if (n.size() != prefix.size() + 32 || !n.starts_with(prefix)) return false;
    for (char c : n.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool contextOK(const JoiningSetup& s) {
    // The length is tested first, so the later checks see at most 2048 bytes. The bounds on
    // Created protect setupPolicy's arithmetic: 2 gives a grant start of 1, and kMaxCreated plus
    // 365 days still ends 86400 below 2^53 - 1.
    return s.Audience.size() <= kMaxAudience && s.Audience.find('#') == std::string::npos && s.Version == 1 &&
           installationNetwork(s.Network) && s.Created >= kMinCreated && s.Created <= kMaxCreated &&
           broker::validOrigin(s.Audience);
}

// Standard base64 of the public half (the last 32 bytes) of a 64-byte private key text; the
// decoded bytes are wiped.
Result<std::string> publicHalf(const std::string& privateKey) {
    auto decoded = Decode(privateKey, 64);
    if (!decoded) return reject("owner_setup_credentials");
    SecureBytes key(std::move(*decoded));
    ByteView v = key.view();
    return base64Encode(v.subspan(32));
}

NetworkPolicy emptyNetwork(const std::string& ownerKey) {
    NetworkPolicy n;
    n.OwnerKey = ownerKey;
    // Marks the map as present while it is still empty; both callers then add one grant.
    n.Grants.setPresent(true);
    return n;
}

template <class T>
Status readSetupJSON(const std::string& path, T& out) {
    auto raw = readPrivateBytes(path);
    if (!raw) return raw.error();
    // Size and node count are both bounded while parsing. confirmProfile replaces any error from
    // here with its own code for the file concerned.
    return json::strictJSONLimits(asText(raw->view()), out, kMaxSetupFile, json::kMaxNodes);
}

// lstat doesn't follow a final symbolic link, so a link to a folder is not a folder here. On
// success st describes the folder for the caller's next check.
bool isFolder(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode); }

Result<CredentialReference> createProfile(const std::string& folder, const broker::PinnedEnrollment* enrollment,
                                          const JoiningSetup& setup, const SetupPlan& plan) {
    const std::string parent = fs::parentOf(folder);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(parent.c_str(), nullptr), &std::free);
    // The parent must already be its own resolved path. With /a/link pointing to /a/real,
    // /a/link/p is refused because realpath gives /a/real; a missing parent fails here too.
    if (!resolved || parent != resolved.get()) return reject("owner_profile_path");
    struct stat st {};
    if (!isFolder(parent, st)) return reject("owner_profile_parent");
    VM_TRY(privatepath::Check(parent, st));

    VM_TRY(makePrivateProfile(folder));
    VM_TRY(validateProfileDirectoryPending(folder, ""));
    VM_TRY(writeSetupFile(folder, kSetupFile, plan.Record));
    VM_TRY(writeSetupFile(folder, kPolicyFile, plan.Policy));
    VM_TRY(writeSetupFile(folder, kSessionOriginFile, SessionOrigin{setup.Audience}));
    if (enrollment) VM_TRY(writeSetupFile(folder, kAccountEnrollmentFile, *enrollment));
    // Binding comes last, after the setup files are on disk. A run that stops earlier leaves its
    // files behind, and the next call goes to confirmProfile, which refuses a profile without its
    // reference.
    VM_TRY(BindProtectedCredentials(folder, setup.Credentials));
    return plan.Record.Reference;
}

// Confirms in a fixed order, each stage with its own code, so the first mismatch decides the
// answer. A file that can't be read counts as one that differs. policy.json is not compared here.
Result<CredentialReference> confirmProfile(const std::string& folder, const JoiningSetup& setup,
                                           const SetupPlan& plan, bool withEnrollment) {
    VM_TRY(validateProfileDirectoryPending(folder, ""));
    SetupRecord stored;
    if (!readSetupJSON(profilePath(folder, kSetupFile), stored) || !(stored == plan.Record))
        return reject("owner_setup_existing");
    SessionOrigin origin;
    if (!readSetupJSON(profilePath(folder, kSessionOriginFile), origin) || origin.Audience != setup.Audience)
        return reject("owner_setup_origin");
    auto pinned = ReadProtectedReference(folder);
    if (!pinned || !(*pinned == plan.Record.Reference)) return reject("owner_setup_incomplete");
    if (withEnrollment) {
        broker::PinnedEnrollment kept;
        // The digest is computed afresh from the stored enrollment, so a file changed after setup
        // is found even though setup.json still matches.
        if (!readSetupJSON(profilePath(folder, kAccountEnrollmentFile), kept) ||
            kept.Digest() != plan.Record.EnrollmentHash)
            return reject("account_setup_enrollment_changed");
    }
    VM_TRY(BindProtectedCredentials(folder, setup.Credentials));
    return *pinned;
}

}  // namespace

Result<SetupPlan> setupPolicy(const JoiningSetup& setup) {
    if (!contextOK(setup)) return reject("owner_setup_context");
    // The line carries only private keys. The device's public key is derived here, then serves
    // both for the identity check and as the policy's DeviceKey.
    VM_TRY_ASSIGN(std::string deviceKey, publicHalf(setup.Credentials.Device));
    if (setup.Credentials.Owner.empty() || !setup.Credentials.ValidateIdentity(deviceKey))
        return reject("owner_setup_credentials");
    VM_TRY_ASSIGN(std::string ownerKey, publicHalf(setup.Credentials.Owner));

    LocalGrant owner;
    owner.Enabled = true;
    owner.Revision = 1;
    owner.Subject = setup.Device;
    for (const auto& action : broker::PermissionActions()) owner.Actions.push_back(action);
    owner.Actions.setPresent(true);
    owner.Resources = {std::string(kLocalOwnerResource)};
    // The grant starts one second before Created: 1700000000 gives a window from 1699999999 to
    // 1731536000.
    owner.NotBefore = setup.Created - 1;
    owner.Expires = setup.Created + kLocalOwnerLife;

    SetupPlan plan;
    LocalPolicy& p = plan.Policy;
    p.Version = 1;
    p.Device = setup.Device;
    p.DeviceKey = deviceKey;
    p.Revision = 1;
    NetworkPolicy n = emptyNetwork(ownerKey);
    n.Grants[std::string(kLocalOwnerGrant)] = owner;
    p.Networks[setup.Network] = n;
    p.Networks.setPresent(true);

    // The reference is computed from the policy, so the policy must be complete by now. A device
    // id such as "device one" passes the earlier checks and is refused here.
    VM_TRY_ASSIGN(CredentialReference reference, ReferenceForCredentials(p, setup.Credentials));
    plan.Record = SetupRecord{1, setup.Network, setup.Audience, setup.Created, reference, ""};
    return plan;
}

Result<SetupPlan> joiningPolicy(const broker::PinnedEnrollment* enrollment, const JoiningSetup& setup,
                                std::int64_t now) {
    VM_TRY_ASSIGN(SetupPlan plan, setupPolicy(setup));
    if (!enrollment) return plan;
    const broker::PinnedEnrollment& e = *enrollment;
    VM_TRY(e.Validate(plan.Policy.Device, plan.Policy.DeviceKey, now));
    // Without this check the assignment to Networks below would replace the installation's own
    // entry and drop its local-owner grant.
    if (e.Network == setup.Network) return reject("account_setup_namespace");

    LocalGrant peer;
    peer.Enabled = true;
    peer.Revision = 1;
    peer.Subject = e.Peer;
    peer.Actions = {"memory.sync"};
    peer.Resources = {"memory"};
    peer.NotBefore = setup.Created - 1;
    // The peer grant gets the largest safe integer as its end. The enrollment's own window was
    // checked against now above.
    peer.Expires = static_cast<std::int64_t>(security::kMaxSafeInteger);
    const std::string digest = e.Digest();
    NetworkPolicy n = emptyNetwork(e.OwnerKey);
    n.EnrollmentPins[e.Peer] = digest;
    n.Grants["peer-" + e.Peer] = peer;
    plan.Policy.Networks[e.Network] = n;
    // The peer id and network name come from the enrollment and were not part of the policy
    // setupPolicy built, so the extended policy is validated again. A peer id of 96 characters
    // fails here.
    VM_TRY(plan.Policy.Validate());
    plan.Record.EnrollmentHash = digest;
    return plan;
}

Status writeSetupBytes(const std::string& directory, std::string_view name, std::string_view json) {
    const std::string path = profilePath(directory, name);
    // O_EXCL makes an existing name an error, and mode 0600 keeps the file to its owner from the
    // moment it appears.
    fs::Fd fd = fs::openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return osError(errno);
    if (!fs::writeAll(fd.get(), asBytes(json)) || !fs::fsyncFd(fd.get())) return osError(errno);
    // close can still report a failed write, so its result counts. release gives up ownership
    // first, so the destructor doesn't close the descriptor a second time.
    if (::close(fd.release()) != 0) return osError(errno);
    return {};
}

Result<CredentialReference> initializeProtectedJoining(const std::string& directory,
                                                       const broker::PinnedEnrollment* enrollment,
                                                       const JoiningSetup& setup, std::int64_t now) {
    VM_TRY_ASSIGN(SetupPlan plan, joiningPolicy(enrollment, setup, now));
    if (!validProfileArgument(directory, directory)) return reject("owner_profile_path");
    struct stat st {};
    // Whatever stands at the path, even a file or a link, goes to confirmation and is not
    // overwritten.
    if (::lstat(directory.c_str(), &st) == 0) return confirmProfile(directory, setup, plan, enrollment != nullptr);
    // Only ENOENT means the path is free. A missing parent gives ENOENT as well and is refused in
    // createProfile.
    if (errno != ENOENT) return osError(errno);
    return createProfile(directory, enrollment, setup, plan);
}

std::int64_t unixNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velmora::halvesk
