// The authorization engine: verifies an owner-granted, subject-signed command against the device
// policy, journals an attempt before the action's handler runs, signs a receipt with the device key
// and journals it as the action's terminal row. A command id the journal knows never runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/journal.h"
#include "security/journal_records.h"
#include "security/policy.h"

namespace velmora::security {

inline constexpr std::size_t kMaxEnginePayload = 65536;

// Performs one action. Runs under the engine lock and may block for as long as the action takes;
// it never calls its own engine. An exception escaping it ends as "adapter_panic".
using Handler = std::function<Outcome(const Command&, ByteView payload)>;
using HandlerTable = std::map<std::string, Handler>;
// The device policy as stored at this moment.
using PolicySource = std::function<Result<LocalPolicy>()>;
// Current time in Unix seconds.
using EngineClock = std::function<std::int64_t()>;
using SignedResult = velmora::Result<Signed>;
// Resource id to version hash.
using ResourceVersions = std::map<std::string, std::string>;
// The current versions of a fence's resources, for the verified command; a private copy of the
// fence. Runs under the engine lock and never calls back into the engine.
using TaskResourceSource = std::function<velmora::Result<ResourceVersions>(const Command&, const TaskFence&)>;

class Engine;

// The task-text stop registry of a task-text engine; Halvesk's engine has none.
class TextStopRegistry {
public:
    virtual ~TextStopRegistry() = default;
    // Verifies and carries out an "agent.text.stop" request; takes the registry's own lock.
    virtual SignedResult request(const Request& r, ByteView payload, const PolicySource& source,
                                 std::int64_t now) = 0;
    // Follows the engine's policy; called under the engine lock after the journal's policy step.
    virtual Status policy(const LocalPolicy& p) = 0;
    // Stops every running generation and zeroes the registry's keys.
    virtual void close() = 0;
};

// What the lease, the task fence and task preparation and resources plug into the engine. Each
// runs under the engine lock. Unset parts refuse what they would serve.
struct EngineExtensions {
    using Reserved = std::function<SignedResult(Engine&, const LocalPolicy& p, const Verified& v,
                                                const Request& r, ByteView payload)>;
    Reserved changeWriter;         // "security.writer.acquire", "security.writer.release"
    Reserved readWriter;           // "security.writer.read"
    Reserved readTaskPreparation;  // "security.task.prepare"
    Reserved readTaskResources;    // "security.task.resources"

    // The effect check of a task-fenced network, after Verify: (request, command, network policy,
    // latest writer transition or none, payload). Unset: "task_binding_required".
    std::function<Status(const Request&, const Command&, const NetworkPolicy&, const WriterTransition*, ByteView)>
        verifyTaskEffect;
    // The task-effect key of a command on a task-fenced network: (latest writer transition,
    // verified command, request hash).
    std::function<velmora::Result<TaskEffectKey>(const WriterTransition&, const Verified&)> taskEffectKey;
    // The handler's input inside a task-effect envelope payload.
    std::function<velmora::Result<Bytes>(ByteView payload)> taskEffectInput;

    // Extra check of every ordinary command, run before the attempt row and again after it.
    std::function<Status(const Engine&, const Verified&, ByteView payload)> preflight;
    // Where task preparation, resource reads and the resource preflight get resource versions.
    TaskResourceSource resourceSource;
    // Row rules of the journal's lease, fence and view rows.
    JournalRules journalRules;
    JournalIO journalIO = durableJournalIO();
    std::unique_ptr<TextStopRegistry> textStop;
};

class Engine {
public:
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Verify, journal an attempt, re-verify, run the handler, sign, journal the terminal row. A
    // known command id is answered from the journal: its stored receipt unchanged, or a fresh
    // "unconfirmed_previous_dispatch" receipt while its outcome is unknown, or
    // "action_id_conflict" for another request. Codes: "invalid_context", "engine_closed",
    // "task_text_stop_unsupported", "recovery_requires_result_path", "action_id_conflict",
    // "writer_reconciliation_required", "adapter_unavailable", "task_effect_already_recorded",
    // and those of the policy, Verify and the journal.
    SignedResult Execute(const Request& r, ByteView payload);
    // The receipt of a command the journal knows; never journals or runs a handler.
    // "result_unavailable" for a command id the journal does not know.
    SignedResult Result(const Request& r, ByteView payload);
    // Runs fn under the engine lock when network has no attempt without outcome.
    // "metadata_unavailable", "metadata_unresolved_actions".
    Status WithIdleMetadata(const std::string& network, const std::function<Status()>& fn);
    // Zeroes the device key and closes the journal; a second call does nothing.
    Status Close();

    // Whether the installation is still unused under the policy of policyHash. Never waits for
    // the engine lock ("account_owner_busy").
    Status UnusedInstallationPolicy(const std::string& policyHash);
    // Moves an unused installation to the account policy next (revision 2): persist writes the
    // policy file, then the journal records the new revision. Resumable after a stop at any step.
    Status CommitUnusedAccountPolicy(const std::string& beforeHash, const LocalPolicy& next,
                                     const std::function<Status()>& persist);

    // ---- under the engine lock (inside Execute or the extensions) ----
    // The policy as the source holds it, re-read strictly, validated and matched to the key.
    velmora::Result<LocalPolicy> snapshot() const;
    // The journal's policy step, then the stop registry's.
    Status syncPolicy(const LocalPolicy& p);
    velmora::Result<Verified> verify(const Request& r, const LocalPolicy& p, ByteView payload, std::int64_t now) const;
    SignedResult receipt(const Verified& v, const LocalPolicy& p, const Outcome& o) const;
    Journal& journal() { return *journal_; }
    const Journal& journal() const { return *journal_; }
    std::int64_t now() const { return clock_(); }
    const HandlerTable& handlers() const { return handlers_; }
    const TaskResourceSource& resourceSource() const { return ext_.resourceSource; }
    bool closed() const { return closed_; }

private:
    friend velmora::Result<std::unique_ptr<Engine>> newEngine(const std::string&, ByteView, ByteView, PolicySource,
                                                              EngineClock, const HandlerTable&, bool,
                                                              EngineExtensions);
    Engine() = default;
    SignedResult executeLocked(const Request& r, const Bytes& payload);
    Status reverify(const Request& r, const Verified& v, ByteView payload, LocalPolicy& fresh, Verified& v2);
    Signer signer() const;

    std::mutex mu_;
    std::unique_ptr<Journal> journal_;
    std::optional<Ed25519Key> key_;  // the engine's own copy; wiped by Close
    Bytes publicKey_;
    PolicySource source_;
    EngineClock clock_;
    HandlerTable handlers_;
    EngineExtensions ext_;
    bool closed_ = false;
};

// Builds an engine over the journal folder. deviceKey: 64 bytes, seed then public key. Codes:
// "invalid_engine_context", "invalid_handler", "invalid_signer", and those of snapshot and the
// journal. taskText admits the handler "agent.text.generate".
velmora::Result<std::unique_ptr<Engine>> newEngine(const std::string& folder, ByteView journalKey, ByteView deviceKey,
                                                   PolicySource source, EngineClock clock,
                                                   const HandlerTable& handlers, bool taskText = false,
                                                   EngineExtensions extensions = {});

// Runs a handler; an exception escaping it becomes {"unknown", "adapter_panic"}.
Outcome invoke(const Handler& h, const Command& c, ByteView payload);

// Opens a receipt envelope under the device public key (base64) and checks that it answers c
// with requestHash ("receipt_context_mismatch"). out holds the decoded receipt whenever the
// envelope opened, also on a mismatch; the outcome is not examined.
Status VerifyReceipt(const Signed& envelope, const std::string& deviceKey, const Command& c,
                     const std::string& requestHash, Receipt& out);

}  // namespace velmora::security
