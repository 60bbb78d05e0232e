/*
 * Opens a profile folder as a Server and closes it again. Both public ways in meet in
 * openNativeCredentials, which validates the stored policy, settles whether the keys come from the
 * folder or from the caller, and passes them to assemble. There the keys are decoded, the services
 * are built and the engine is opened last, with handlers and a clock that call back into the
 * Server. Close runs the other way: work is stopped first and the stores are closed at the end.
 */
#include "security/broker/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/broker/profile_operations.h"
#include "security/broker/security_engine.h"
#include "security/halvesk/credential_binding.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"

namespace velmora::broker {
namespace {

// Anything but "does not exist" counts as existing.
bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling symlink counts as existing. A failure such as
    // EACCES does too, which makes the callers refuse the open rather than take the file as
    // absent.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

Providers defaultProviders(EngineFactory engine) {
    // Filled by the real engine when it opens; an engine of another factory leaves it empty.
    auto opened = std::make_shared<OpenedEngine>();
    Providers p;
    // The holder is shared because assemble runs the Profile factory before the Engine factory: at
    // that moment there is no engine to point to yet.
    p.Engine = engine ? std::move(engine) : securityEngineFactory(opened);
    p.Profile = [opened](Server& s) { return brokerProfileOperations(s, ownerEngine(opened)); };
    p.Memory = [](Server& s) { return dormantMemoryServices(s); };
    p.Power = [](Server&) { return dormantPowerServices(); };
    p.Clock = [] { return std::chrono::system_clock::now(); };
    p.Sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    return p;
}

Server::Server(std::string directory, LocalPolicy policy, const halvesk::Credentials& credentials, Providers providers)
    : directory_(std::move(directory)), policy_(std::move(policy)), credentials_(credentials),
      providers_(std::move(providers)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::assemble(const std::string& directory, LocalPolicy policy,
                                                 const halvesk::Credentials& credentials, Providers providers) {
    // The second argument is the required decoded length: 64 bytes for the device key, 32 for the
    // journal key. A 32-byte device key fails here with "invalid_encoding", before a Server
    // exists.
    VM_TRY_ASSIGN(Bytes device, Decode(credentials.Device, 64));
    SecureBytes deviceKey(std::move(device));
    VM_TRY_ASSIGN(Bytes journal, Decode(credentials.Journal, 32));
    SecureBytes journalKey(std::move(journal));
    // The other providers have a fallback below when they are empty; the engine has none.
    if (!providers.Engine) return reject("invalid_engine_context");

    std::unique_ptr<Server> s(new Server(directory, std::move(policy), credentials, std::move(providers)));
    // The factories receive the Server while engine_ is still null, so they may keep the reference
    // but cannot use the engine yet.
    s->profile_ = s->providers_.Profile ? s->providers_.Profile(*s) : pendingProfileOperations();
    s->memory_ = s->providers_.Memory ? s->providers_.Memory(*s) : dormantMemoryServices(*s);
    s->power_ = s->providers_.Power ? s->providers_.Power(*s) : dormantPowerServices();

    // One handler per broker action; "agent.approval.answer" serves both approval and question answer.
    HandlerTable handlers;
    // The handlers and the clock keep this raw pointer. It stays valid because the Server sits on
    // the heap, cannot be copied or moved, and owns the engine that calls them.
    Server* self = s.get();
    for (const auto& [intentAction, action] : Actions())
        handlers[action] = [self](const security::Command& c, ByteView payload) {
            return self->profile_->dispatch(c, payload);
        };

    // Re-read on every call; the engine validates what it gets.
    s->source_ = [dir = s->directory_]() { return halvesk::readProfilePolicy(dir); };

    EngineContext context;
    context.Ledger = fs::joinPath(s->directory_, "ledger");
    context.JournalKey = std::move(journalKey);
    context.DeviceKey = std::move(deviceKey);
    context.Source = s->source_;
    context.Clock = [self] { return self->unixNow(); };
    context.Handlers = std::move(handlers);
    auto engine = s->providers_.Engine(std::move(context));
    if (!engine) {
        s->closed_ = true;  // nothing to close; the engine never opened
        return engine.error();
    }
    s->engine_ = std::move(*engine);
    return s;
}

Result<std::unique_ptr<Server>> Server::Open(const std::string& directory, Providers providers) {
    return openNativeCredentials(directory, nullptr, std::move(providers));
}

Result<std::unique_ptr<Server>> Server::OpenWithCredentials(const std::string& directory,
                                                            const halvesk::Credentials& credentials,
                                                            Providers providers) {
    // Runs before the policy is read, so a folder that still holds plain keys is refused here
    // whatever state its reference is in.
    VM_TRY(halvesk::noPlainCredentials(directory));
    return openNativeCredentials(directory, &credentials, std::move(providers));
}

// A null supplied selects the plain mode, with keys loaded from the folder; otherwise the caller's
// keys must match the stored reference.
Result<std::unique_ptr<Server>> Server::openNativeCredentials(const std::string& directory,
                                                              const halvesk::Credentials* supplied,
                                                              Providers providers) {
    // The policy comes first because the reference and the keys are both checked against it.
    VM_TRY_ASSIGN(LocalPolicy policy, halvesk::readProfilePolicy(directory));
    VM_TRY(policy.Validate());
    const std::string reference = halvesk::profilePath(directory, halvesk::kReferenceFile);
    if (exists(reference + std::string(halvesk::kPendingSuffix)))
        return reject("protected_credentials_reference_pending");

    if (supplied) {
        // Every read failure is reported as a missing reference, not just an absent file.
        auto raw = halvesk::readPrivateBytes(reference);
        if (!raw) return reject("protected_credentials_reference_missing");
        halvesk::CredentialReference stored;
        if (!json::strictJSONLimits(asText(raw->view()), stored, json::kMaxBytes, json::kMaxNodes))
            return reject("protected_credentials_reference_invalid");
        if (!stored.ValidatePolicy(policy)) return reject("protected_credentials_reference_invalid");
        // The reference is recomputed from the policy and the supplied keys and compared as a
        // whole, so a different journal key is a conflict even when the device key is right.
        VM_TRY_ASSIGN(halvesk::CredentialReference expected, halvesk::ReferenceForCredentials(policy, *supplied));
        if (!(stored == expected)) return reject("protected_credentials_reference_conflict");
        VM_TRY(supplied->ValidateIdentity(policy.DeviceKey));
        return assemble(directory, std::move(policy), *supplied, std::move(providers));
    }

    if (exists(reference)) return reject("protected_credentials_require_vault");
    // The plain keys are checked against the policy's device key here too, so a key of another
    // device is refused at open rather than at its first receipt.
    VM_TRY_ASSIGN(halvesk::Credentials plain, halvesk::loadPlainCredentials(directory, policy));
    return assemble(directory, std::move(policy), plain, std::move(providers));
}

Result<LocalPolicy> Server::livePolicy() const {
    VM_TRY_ASSIGN(LocalPolicy p, halvesk::readProfilePolicy(directory_));
    VM_TRY(p.Validate());
    return p;
}

std::int64_t Server::unixNow() const {
    using namespace std::chrono;
    // The cast drops the fraction: 1700000000.9 s becomes 1700000000.
    return duration_cast<seconds>(providers_.Clock().time_since_epoch()).count();
}

// The flag is set under the lock, so a second caller returns at once, possibly while the first is
// still closing. The lock is dropped before the longer steps, so code that needs it meanwhile can
// take it and find closed_ set. The stores go last, after the task runtimes and the engine.
void Server::Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    memory_->cancelMaintenance();
    lock.unlock();
    memory_->closeTaskRuntimes();
    if (engine_) engine_->Close();
    memory_->closeStores();
}

}  // namespace velmora::broker
