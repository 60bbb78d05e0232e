/*
 * Builds an engine whose text generation is bound to a fenced task, and checks commands against
 * that task's records before they run. The builder validates the provider, adds the generate
 * handler to a copy of the caller's table, installs the extensions and puts its own preflight
 * ahead of the caller's. The handler and the preflight share one memory store, which both keep
 * alive.
 */
#include "security/task_text.h"

#include "base/text/ids.h"
#include "security/task_fence.h"
#include "security/task_preparation.h"
#include "security/task_resources.h"
#include "security/writer_lease.h"

namespace velmora::security {
namespace {

constexpr const char* kGenerate = "agent.text.generate";

}  // namespace

Status taskTextPreflight(const Engine& e, const TaskTextMemory& memory, const Verified& v, ByteView) {
    const Command& c = v.Command;
    const JournalState& s = e.journal().state();
    auto w = s.writers.find(c.Network);
    // A lease taken without a fence is refused just like a missing one, since the lookup below
    // needs the fence's conversation and task.
    if (w == s.writers.end() || !w->second.Task) return reject("task_binding_required");
    if (memory.network() != c.Network) return reject("task_text_provider_binding");
    const TaskFence& fence = *w->second.Task;
    VM_TRY_ASSIGN(std::vector<TaskContinuationView> continuations,
                  memory.continuations(fence.Conversation, fence.Task, w->second.OwnerKey));
    // Every record counts, not only the command's own. If c7 is retried and its own intent
    // matches, a record c3 that needs a receiver check still rejects it. A matching record of c7
    // itself passes even when it needs that check.
    for (const TaskContinuationView& k : continuations) {
        if (k.ID == c.ID) {
            // Only this very command may have recorded its intent under the id, and no result yet.
            const bool same = k.Author == c.Subject && k.Target == c.Target && !k.ReceiptVerified &&
                              k.RequestHash == v.RequestHash && k.PayloadHash == c.PayloadHash;
            if (!same) return reject("task_text_portable_effect_already_recorded");
        } else if (k.NeedsReceiverCheck) {
            return reject("task_text_portable_reconciliation_required");
        }
    }
    return {};
}

velmora::Result<std::unique_ptr<Engine>> NewTaskTextEngine(const std::string& folder, ByteView journalKey,
                                                           ByteView deviceKey, PolicySource policy,
                                                           EngineClock clock, const HandlerTable& handlers,
                                                           std::shared_ptr<TaskTextMemory> memory,
                                                           TaskTextProvider provider, EngineExtensions extensions) {
    if (!memory || !isID(provider.Provider) || !isHashID(provider.RuntimeHash) ||
        (!provider.Propose && !provider.ProposeWithContext))
        return reject("invalid_task_text_provider");
    // Checked first because the assignment below would silently replace the caller's handler.
    if (handlers.count(kGenerate) != 0) return reject("reserved_task_text_handler");

    HandlerTable table = handlers;
    table[kGenerate] = [memory, propose = provider.Propose, withContext = provider.ProposeWithContext](
                           const Command& c, ByteView input) {
        if (withContext) return withContext(c, input, *memory);
        return propose(c, input);
    };

    installWriterLease(extensions);
    // Takes the table, so the generate handler must already be in it.
    installTaskFence(extensions, table);
    installTaskPreparation(extensions);
    installTaskResources(extensions);
    // The earlier preflight is moved into the lambda before the assignment replaces it. It runs
    // only when the task-text check passes.
    extensions.preflight = [memory, after = std::move(extensions.preflight)](const Engine& e, const Verified& v,
                                                                              ByteView payload) -> Status {
        VM_TRY(taskTextPreflight(e, *memory, v, payload));
        if (after) return after(e, v, payload);
        return {};
    };
    return newEngine(folder, journalKey, deviceKey, std::move(policy), std::move(clock), table, true,
                     std::move(extensions));
}

}  // namespace velmora::security
