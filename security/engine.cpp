/*
 * Turns a signed request into a signed receipt by way of the journal. Execute and Result share one
 * opening path: snapshot the policy, sync it into the journal, verify the request, then look the
 * command up by its action key. A new ordinary command goes on through an attempt row, a second
 * verification, the handler and a terminal row; that order is what lets a stop at any step be told
 * apart later. The engine mutex covers all of this, handler included, except stop requests, which
 * go to their own registry. After Close, Execute and Result refuse.
 */
#include "security/engine.h"

#include <exception>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "base/text/ids.h"

namespace velmora::security {
namespace {

// Handler keys the table may not hold: the engine answers them itself.
constexpr const char* kRefusedHandlers[] = {
    "security.writer.acquire", "security.writer.release", "security.writer.read",    "security.task.resources",
    "security.task.prepare",   "security.result.inspect", "agent.text.stop",
};

bool refusedHandler(const std::string& action) {
    for (const char* a : kRefusedHandlers)
        if (action == a) return true;
    return false;
}

// The seven reserved security actions, which a task fence never covers.
bool reservedSecurityAction(const std::string& action) {
    // rfind with position 0 is a prefix test, so "agent.text.stop" is not covered here whatever
    // isReservedAction says of it.
    return action.rfind("security.", 0) == 0 && isReservedAction(action);
}

// All three must be unset: a writer without a subject but with epoch 3 is not empty.
bool writerEmpty(const Writer& w) { return w.Subject.empty() && w.Epoch == 0 && w.Expires == 0; }

Outcome outcomeOf(std::string state, std::string code) {
    return Outcome{std::move(state), std::move(code), std::nullopt};
}

Outcome failedFrom(const Rejected& r) { return outcomeOf("failed", r.code.empty() ? "internal_error" : r.code); }

// Absent payloads pass, and one of exactly 65536 bytes still fits.
bool outcomeOK(const Outcome& o) {
    return (o.State == "completed" || o.State == "failed" || o.State == "unknown") && isID(o.Code) &&
           (!o.Payload || o.Payload->size() <= kMaxEnginePayload);
}

// Only decodes and parses; no signature or grant has been checked, so the result serves for
// routing and for finding the network until Verify has passed.
velmora::Result<Command> readCommand(const Request& r) {
    VM_TRY_ASSIGN(Bytes body, Decode(r.Command.Body, -1));
    Command c;
    VM_TRY(json::Strict(asText(body), c));
    return c;
}

// Null when the network has had no transition. The pointer looks into the journal's own map, so
// use it within the same locked step and do not keep it.
const WriterTransition* latestWriter(const JournalState& s, const std::string& network) {
    auto it = s.writers.find(network);
    return it == s.writers.end() ? nullptr : &it->second;
}

}  // namespace

Outcome invoke(const Handler& h, const Command& c, ByteView payload) {
    try {
        return h(c, payload);
    } catch (...) {
        // The handler may have acted before it threw, so the outcome is "unknown" and not
        // "failed".
        return outcomeOf("unknown", "adapter_panic");
    }
}

velmora::Result<std::unique_ptr<Engine>> newEngine(const std::string& folder, ByteView journalKey, ByteView deviceKey,
                                                   PolicySource source, EngineClock clock,
                                                   const HandlerTable& handlers, bool taskText,
                                                   EngineExtensions extensions) {
    // Arguments, handlers and key are all checked before the journal folder is opened. An empty
    // device key is a context error, while one of 63 bytes is "invalid_signer".
    if (deviceKey.empty() || !source || !clock) return reject("invalid_engine_context");
    HandlerTable table;
    for (const auto& [action, handler] : handlers) {
        // One bad entry refuses the whole table; nothing is dropped silently.
        if (!isActionID(action) || !handler || refusedHandler(action) || (action == "agent.text.generate" && !taskText))
            return reject("invalid_handler");
        table.emplace(action, handler);
    }
    if (deviceKey.size() != 64) return reject("invalid_signer");
    auto key = Ed25519Key::fromSeed(deviceKey.first(32));
    // A public half that is not the seed's would sign receipts no one can verify.
    if (!key || !std::equal(key->publicKey().begin(), key->publicKey().end(), deviceKey.begin() + 32))
        return reject("invalid_signer");

    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<Engine> e(new Engine());
    e->key_.emplace(std::move(*key));
    e->publicKey_.assign(e->key_->publicKey().begin(), e->key_->publicKey().end());
    e->source_ = std::move(source);
    e->clock_ = std::move(clock);
    e->handlers_ = std::move(table);
    e->ext_ = std::move(extensions);
    // snapshot reads source_ and compares the policy with publicKey_, so both must be set by now.
    VM_TRY_ASSIGN(LocalPolicy p, e->snapshot());
    JournalOptions options;
    options.rules = e->ext_.journalRules;
    options.io = e->ext_.journalIO;
    VM_TRY_ASSIGN(e->journal_, openJournal(folder, journalKey, std::move(options)));
    // On failure the engine goes, closing the journal and wiping the key.
    VM_TRY(e->journal_->policy(p, policyHash(p)));
    return e;
}

// A destructor cannot report a failed close; callers who need the status call Close first, after
// which this call returns at once.
Engine::~Engine() { (void)Close(); }

// The returned signer points at the key inside this engine, so it must be used before Close resets
// that key. With no key, a wiped key or a throwing sign it yields no signature.
Signer Engine::signer() const {
    const Ed25519Key* key = key_ ? &*key_ : nullptr;
    return Signer{publicKey_, [key](ByteView message) -> std::optional<Bytes> {
                      if (key == nullptr || key->wiped()) return std::nullopt;
                      try {
                          auto sig = key->sign(message);
                          return Bytes(sig.begin(), sig.end());
                      } catch (const std::exception&) {
                          return std::nullopt;
                      }
                  }};
}

velmora::Result<LocalPolicy> Engine::snapshot() const {
    auto source = source_();
    if (!source) return reject("local_policy_unavailable");
    // A copy read back strictly: later changes to the source's value cannot reach it.
    LocalPolicy p;
    if (!json::Strict(json::canonical(*source), p)) return reject("invalid_local_policy");
    VM_TRY(p.Validate());
    // Every network is checked, so a conflict in one refuses commands for all of them.
    for (const auto& [name, n] : p.Networks)
        if (n.ManagedWriter && !writerEmpty(n.Writer)) return reject("managed_writer_config_conflict");
    if (publicKey_.size() != 32 || base64Encode(publicKey_) != p.DeviceKey) return reject("device_signer_mismatch");
    return p;
}

// The registry follows only once the journal has accepted the policy; a journal refusal leaves it
// on the one it had.
Status Engine::syncPolicy(const LocalPolicy& p) {
    VM_TRY(journal_->policy(p, policyHash(p)));
    if (ext_.textStop) return ext_.textStop->policy(p);
    return {};
}

velmora::Result<Verified> Engine::verify(const Request& r, const LocalPolicy& p, ByteView payload,
                                         std::int64_t now) const {
    VM_TRY_ASSIGN(Command c, readCommand(r));
    NetworkPolicy n;
    if (auto it = p.Networks.find(c.Network); it != p.Networks.end()) n = it->second;
    const JournalState& s = journal_->state();
    const WriterTransition* w = latestWriter(s, c.Network);
    // Once the journal lists a network as task-fenced, a policy that turns fencing off is refused;
    // the next check does the same for a managed writer and its owner key.
    if (s.taskNetworks.count(c.Network) != 0 && !n.TaskFencing) return reject("task_fencing_policy_changed");
    if (w && (!n.ManagedWriter || n.OwnerKey != w->OwnerKey)) return reject("managed_writer_policy_changed");
    // A clock behind the last transition is refused: with At 5000, a now of 4999 fails and 5000
    // goes on.
    if (w && now < w->At) return reject("writer_clock_or_request_changed");
    // Hashed before the lease is filled in, so a change of writer does not change the policy hash
    // the journal compares.
    const std::string hash = policyHash(p);

    const LocalPolicy* checked = &p;
    LocalPolicy withLease;
    if (n.ManagedWriter) {
        // The writer of such a network lives in the journal, never in the policy.
        if (!writerEmpty(n.Writer)) return reject("managed_writer_config_conflict");
        if (w) n.Writer = w->After;
        // The lease goes into a copy, leaving the caller's policy as the source gave it.
        withLease = p;
        withLease.Networks[c.Network] = n;
        checked = &withLease;
    }
    VM_TRY_ASSIGN(Verified v, Verify(r, *checked, payload, now));
    // Decided on the command Verify returned, not on the one parsed above. The writer passed on
    // may be null.
    if (n.TaskFencing && !reservedSecurityAction(v.Command.Action)) {
        if (!ext_.verifyTaskEffect) return reject("task_binding_required");
        VM_TRY(ext_.verifyTaskEffect(r, v.Command, n, w, payload));
    }
    v.PolicyHash = hash;
    return v;
}

// Identity and request hash come from the verified command, device and revision from p, so the
// caller's choice of p decides which revision is signed.
SignedResult Engine::receipt(const Verified& v, const LocalPolicy& p, const Outcome& o) const {
    Receipt body;
    body.Version = 1;
    body.Kind = "receipt";
    body.Network = v.Command.Network;
    body.Device = p.Device;
    body.Subject = v.Command.Subject;
    body.ID = v.Command.ID;
    body.RequestHash = v.RequestHash;
    body.PolicyRevision = p.Revision;
    body.Outcome = o;
    return SignWith(body, signer());
}

SignedResult Engine::Execute(const Request& r, ByteView payload) {
    if (payload.size() > kMaxEnginePayload) return reject("invalid_context");
    // The engine's own copy; never kept after the call.
    Bytes own(payload.begin(), payload.end());
    // Declared after the copy, so it is destroyed first and wipes the bytes on every return path
    // while they still exist.
    struct Wiper {
        Bytes& b;
        ~Wiper() { wipe(b); }
    } wiper{own};

    // Stop requests go to the stop registry, without the engine lock. A body that does not read
    // is reported by the verification below.
    if (auto c = readCommand(r); c && c->Action == "agent.text.stop") {
        if (!ext_.textStop) return reject("task_text_stop_unsupported");
        // A running handler holds the engine lock until it ends, so a stop that waited for the
        // lock could not interrupt it.
        return ext_.textStop->request(r, own, source_, clock_());
    }
    std::lock_guard lock(mu_);
    if (closed_) return reject("engine_closed");
    return executeLocked(r, own);
}

SignedResult Engine::executeLocked(const Request& r, const Bytes& payload) {
    VM_TRY_ASSIGN(LocalPolicy p, snapshot());
    VM_TRY(syncPolicy(p));
    VM_TRY_ASSIGN(Verified v, verify(r, p, payload, clock_()));
    const Command& c = v.Command;
    // Refused after verification but before any row is written.
    if (c.Action == "security.result.read" || c.Action == "security.result.inspect")
        return reject("recovery_requires_result_path");
    VM_TRY(journal_->policy(p, v.PolicyHash));

    const std::string key = actionKey(c);
    const JournalState& s = journal_->state();
    if (auto it = s.states.find(key); it != s.states.end()) {
        // The same id with another request hash is a conflict: if cmd-1 ran with one request, a
        // different request under cmd-1 gets no receipt, while the identical one gets the stored
        // receipt.
        if (it->second.Digest != v.RequestHash) return reject("action_id_conflict");
        if (it->second.Receipt) return *it->second.Receipt;
        // An attempt without a receipt may have taken effect, so it is reported as unknown and not
        // run again.
        return receipt(v, p, outcomeOf("unknown", "unconfirmed_previous_dispatch"));
    }

    const EngineExtensions::Reserved* reserved = nullptr;
    if (c.Action == "security.writer.acquire" || c.Action == "security.writer.release") reserved = &ext_.changeWriter;
    if (c.Action == "security.writer.read") reserved = &ext_.readWriter;
    if (c.Action == "security.task.prepare") reserved = &ext_.readTaskPreparation;
    if (c.Action == "security.task.resources") reserved = &ext_.readTaskResources;
    // Reserved actions leave here, before the handler lookup, the preflight and the attempt row.
    if (reserved != nullptr) {
        if (!*reserved) return reject("adapter_unavailable");
        return (*reserved)(*this, p, v, r, payload);
    }

    const NetworkPolicy* n = nullptr;
    if (auto it = p.Networks.find(c.Network); it != p.Networks.end()) n = &it->second;
    // On a managed network one attempt without an outcome holds back new ordinary commands. Known
    // ids were answered above, so the open one can still be queried.
    if (n && n->ManagedWriter && journal_->unresolved(c.Network)) return reject("writer_reconciliation_required");
    auto handler = handlers_.find(c.Action);
    // Looked up before the attempt is journaled, so an unsupported action leaves no row behind.
    if (handler == handlers_.end()) return reject("adapter_unavailable");
    if (ext_.preflight) VM_TRY(ext_.preflight(*this, v, payload));

    JournalRecord attempt;
    attempt.Kind = "attempt";
    attempt.ID = key;
    attempt.Digest = v.RequestHash;
    const bool fenced = n && n->TaskFencing;
    if (fenced) {
        const WriterTransition* w = latestWriter(s, c.Network);
        if (!w || !ext_.taskEffectKey) return reject("task_binding_required");
        VM_TRY_ASSIGN(TaskEffectKey effect, ext_.taskEffectKey(*w, v));
        // Keyed by network, task and command id, apart from the action key checked earlier.
        if (s.taskEffects.count(actionKey(c.Network, effect.Task, c.ID)) != 0)
            return reject("task_effect_already_recorded");
        attempt.TaskEffect = std::move(effect);
    }
    // Durable before the handler runs.
    VM_TRY(journal_->append(attempt));

    Outcome outcome;
    LocalPolicy fresh;
    Verified v2;
    if (Status again = reverify(r, v, payload, fresh, v2); !again) {
        // The handler has not run, so this is a definite failure; it still gets a terminal row,
        // which settles the attempt. The receipt then carries the first snapshot's revision.
        outcome = failedFrom(again.error());
    } else {
        // From here the receipt carries the revision of the policy the second check passed under.
        p = std::move(fresh);
        Bytes input;
        ByteView given = payload;
        if (fenced) {
            if (!ext_.taskEffectInput) return reject("task_binding_required");
            VM_TRY_ASSIGN(input, ext_.taskEffectInput(payload));
            given = input;
        }
        outcome = security::invoke(handler->second, c, given);
        wipe(input);
        // The handler did run, so a malformed outcome cannot be called failed.
        if (!outcomeOK(outcome)) outcome = outcomeOf("unknown", "invalid_adapter_outcome");
    }
    VM_TRY_ASSIGN(Signed signedReceipt, receipt(v, p, outcome));
    // No terminal row is written, so the attempt stays open: repeating the request yields
    // "unconfirmed_previous_dispatch", and a managed network stays held back.
    if (outcome.State == "unknown") return signedReceipt;

    JournalRecord terminal;
    terminal.Kind = "terminal";
    terminal.ID = key;
    terminal.Digest = v.RequestHash;
    terminal.Receipt = signedReceipt;
    // The receipt is handed out only after its row has been appended.
    VM_TRY(journal_->append(terminal));
    return signedReceipt;
}

// The checks again, now that the attempt is durable: a grant revoked meanwhile stops the handler.
Status Engine::reverify(const Request& r, const Verified& v, ByteView payload, LocalPolicy& fresh, Verified& v2) {
    if (ext_.preflight) VM_TRY(ext_.preflight(*this, v, payload));
    // fresh is filled before the later checks, so its content counts only when the whole call
    // succeeds.
    VM_TRY_ASSIGN(fresh, snapshot());
    VM_TRY(syncPolicy(fresh));
    VM_TRY_ASSIGN(v2, verify(r, fresh, payload, clock_()));
    return journal_->policy(fresh, v2.PolicyHash);
}

// Verifies under the policy in force now, and waits for a handler that is still running.
SignedResult Engine::Result(const Request& r, ByteView payload) {
    std::lock_guard lock(mu_);
    if (closed_) return reject("engine_closed");
    VM_TRY_ASSIGN(LocalPolicy p, snapshot());
    VM_TRY(syncPolicy(p));
    VM_TRY_ASSIGN(Verified v, verify(r, p, payload, clock_()));
    VM_TRY(journal_->policy(p, v.PolicyHash));
    const JournalState& s = journal_->state();
    auto it = s.states.find(actionKey(v.Command));
    if (it == s.states.end()) return reject("result_unavailable");
    if (it->second.Digest != v.RequestHash) return reject("action_id_conflict");
    if (it->second.Receipt) return *it->second.Receipt;
    return receipt(v, p, outcomeOf("unknown", "unconfirmed_previous_dispatch"));
}

Status Engine::WithIdleMetadata(const std::string& network, const std::function<Status()>& fn) {
    std::lock_guard lock(mu_);
    if (closed_ || journal_->held() || !fn || !isID(network)) return reject("metadata_unavailable");
    if (journal_->unresolved(network)) return reject("metadata_unresolved_actions");
    // fn runs with the mutex held, and the mutex is not recursive: calling Execute, Result or
    // Close from it would deadlock.
    return fn();
}

Status Engine::Close() {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (ext_.textStop) ext_.textStop->close();
    if (key_) {
        key_->wipe();
        key_.reset();
    }
    // There is no journal when newEngine gave up before opening one and the half-built engine is
    // destroyed.
    if (!journal_) return {};
    return journal_->Close();
}

Status VerifyReceipt(const Signed& envelope, const std::string& deviceKey, const Command& c,
                     const std::string& requestHash, Receipt& out) {
    VM_TRY(openSigned(envelope, deviceKey, out));
    // The signature alone proves only which device signed; these comparisons tie the receipt to
    // this command and request. A zero policy revision is refused too.
    bool ok = out.Version == 1 && out.Kind == "receipt" && out.Network == c.Network && out.Device == c.Target &&
              out.Subject == c.Subject && out.ID == c.ID && out.RequestHash == requestHash &&
              out.PolicyRevision != 0;
    if (!ok) return reject("receipt_context_mismatch");
    return {};
}

}  // namespace velmora::security
