/*
 * Runs one dispatch exchange and answers the owner reads made during it. dispatchCommand checks
 * the intent before it sends anything, reports admission, then loops over the reader's lines until
 * one of them, or a failure, fixes the outcome. Owner lines go through dispatchOwnerRead, which
 * hands them to chatState or promptSource; these compare the request with the intent before they
 * touch memory. Once admission is sent, a broken exchange ends as "unknown" and not "failed",
 * because the app may already have acted.
 */
#include "security/broker/dispatch.h"

#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "security/broker/server.h"

namespace velmora::broker {
namespace {

Outcome outcome(const char* state, const char* code) { return {state, code, std::nullopt}; }

json::Json asObject(const Reply& r) { return json::Json::parse(r.text()); }

json::Json refusal(const std::string& code) { return asObject(Reply::refusal(code)); }

// The intent the payload carries, when it is the one the verified command names.
bool matchesCommand(const Intent& in, const security::Command& c) {
    // brokerAction translates the intent's action into the command's vocabulary, as "run" into
    // "agent.turn.start"; an action without a translation is a mismatch.
    const auto action = brokerAction(in.Action);
    return in.ID == c.ID && in.Network == c.Network && in.Sender == c.Subject && in.Target == c.Target && action &&
           *action == c.Action;
}

std::string trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return std::string(s.substr(first, last - first + 1));
}

// The owner request with op and the named fields cleared carries nothing else.
template <class... Clear>
bool onlyFields(Wire w, Clear... clear) {
    // w is a copy, so the request itself stays intact. Clearing what is allowed and requiring the
    // rest to be empty refuses a newly added Wire field until a caller names it.
    w.Op.clear();
    (clear(w), ...);
    return emptyOwnerWire(w);
}
constexpr auto kNetwork = [](Wire& w) { w.Network.clear(); };
constexpr auto kSource = [](Wire& w) { w.Source.reset(); };
constexpr auto kKey = [](Wire& w) { w.Key.clear(); };
constexpr auto kValue = [](Wire& w) { w.Value.clear(); };
constexpr auto kQuery = [](Wire& w) { w.Query.clear(); };

// The request's network and source belong to the dispatched intent.
bool scopedToIntent(const Wire& owner, const Intent& intent) {
    if (!owner.Source || !validSource(*owner.Source)) return false;
    const ConversationSource& s = *owner.Source;
    // An intent without a thread admits any thread of its project.
    return owner.Network == intent.Network && s.Project == intent.Project &&
           (intent.Thread.empty() || s.Thread == intent.Thread);
}

bool sameSource(const ConversationSource& a, const ConversationSource& b) {
    return a.Provider == b.Provider && a.Project == b.Project && a.Thread == b.Thread;
}

json::Json chatState(Server& server, const Wire& owner, const Intent& intent) {
    if (!onlyFields(owner, kNetwork, kSource) || !scopedToIntent(owner, intent))
        return refusal("dispatch_owner_source");
    auto state = server.memoryLocked().chatState(owner);
    if (!state) return refusal(state.code());
    Reply r = *state;
    return asObject(r.set("allowed", true));
}

json::Json promptSource(Server& server, const Wire& owner, const Intent& intent) {
    const bool shared = owner.Op == "memory.prompt.shared.source";
    const std::string text = trimmed(intent.Text);
    if (!onlyFields(owner, kNetwork, kSource, kKey, kValue, kQuery)) return refusal("dispatch_prompt_source");
    // A shared read must repeat the trimmed prompt as its query; a plain read must carry no query,
    // although the field check above lets it pass.
    if (shared ? owner.Query != text : !owner.Query.empty()) return refusal("dispatch_prompt_source");
    if (intent.Type != "command" || intent.Action != "run" || !intent.Attachments.empty() ||
        !scopedToIntent(owner, intent))
        return refusal("dispatch_prompt_source");
    // The value ties the read to the prompt being dispatched. For the text "  hello  " only the
    // hash of "hello" is accepted.
    if (owner.Value != Hash(text)) return refusal("dispatch_prompt_source");

    MemoryServices& memory = server.memoryLocked();
    const ConversationSource& source = *owner.Source;
    // Opening comes before the lookup, so memory that cannot be opened is answered with its own
    // code.
    auto config = memory.openPromptMemory(owner.Network);
    if (!config) return refusal(config.code());
    auto found = memory.lookUpSource(owner.Network, source);
    if (!found) return refusal(found.code());
    // The lookup may answer for another source; going on would attach that source's conversation
    // to this request.
    if (!sameSource(found->Source, source)) return refusal("dispatch_prompt_unbound");
    const std::string& device = server.policyLocked().Device;

    if (!found->Bound) {
        const std::string label = shared ? sourceID(source) : json::canonical(source);
        // The id depends on agent, device and source alone, so repeated reads of an unbound source
        // get the same one. The prefixes keep plain and shared ids apart: "chat-" plus 40 digits,
        // or "account-" plus 40 digits.
        const std::string conversation =
            (shared ? "chat-" : "account-") + Hash(config->Agent + "|" + device + "|" + label).substr(0, 40);
        PromptRead read{owner.Network, conversation, owner.Key, owner.Value, shared ? owner.Query : "",
                        config->MinimumHeads};
        auto snapshot = shared ? memory.sharedPromptContext(read) : memory.promptContext(read);
        if (!snapshot) return refusal(snapshot.code());
        Reply r;
        r.set("allowed", true)
            .set("network", owner.Network)
            .set("agent", config->Agent)
            .set("device", device)
            .setRecord("source", source)
            .set("conversation", conversation)
            .setObject("snapshot", *snapshot)
            .set("retrieval", shared ? "shared-originals-v1" : "recent-checkpoint-v1")
            .set("context_only", true)
            .set("execution_authorized", false)
            .set("source_bound", false);
        return asObject(r);
    }
    if (!found->Conversation) return refusal("dispatch_prompt_unbound");

    // The bound read is built from a blank request with chosen fields. Its operation is one that
    // the app cannot name directly in an owner line.
    Wire read;
    read.Op = shared ? "memory.prompt.shared" : "memory.prompt.context";
    read.Network = owner.Network;
    read.Conversation = *found->Conversation;
    read.Key = owner.Key;
    read.Value = owner.Value;
    read.Query = owner.Query;
    auto answer = memory.memory(read);
    if (!answer) return refusal(answer.code());
    Reply r = *answer;
    // Absent values are written as null, so both keys appear in every bound answer.
    if (found->RuntimeEpoch)
        r.set("runtime_epoch", json::Json(*found->RuntimeEpoch));
    else
        r.setNull("runtime_epoch");
    if (found->RuntimeCurrent)
        r.set("runtime_current", *found->RuntimeCurrent);
    else
        r.setNull("runtime_current");
    r.setRecord("source", source).set("conversation", *found->Conversation).set("device", device).set("allowed", true);
    return asObject(r);
}

}  // namespace

bool emptyOwnerWire(const Wire& wire) {
    // Comparing encodings means that a field counts as set only if the encoder writes it: an
    // Offset of 0 does not, an Offset of 1 does.
    static const std::string empty = json::canonical(Wire{});
    return json::canonical(wire) == empty;
}

json::Json dispatchOwnerRead(Server& server, const StatusSource& status, const Wire& line, const Intent& intent) {
    // An exception becomes a refusal of this one read, and the exchange goes on.
    try {
        // Apart from op and owner the outer line must be empty; a network placed beside the owner
        // is refused here.
        Wire outer = line;
        outer.Owner.reset();
        outer.Op.clear();
        if (!line.Owner || !emptyOwnerWire(outer)) return refusal("dispatch_owner_fields");
        const Wire& owner = *line.Owner;
        if (owner.Op == "status") {
            if (!onlyFields(owner)) return refusal("dispatch_owner_fields");
            return asObject(status());
        }
        if (owner.Op == "task.chat.state") return chatState(server, owner, intent);
        if (owner.Op == "memory.prompt.source" || owner.Op == "memory.prompt.shared.source")
            return promptSource(server, owner, intent);
        return refusal("dispatch_owner_operation_denied");
    } catch (...) {
        return refusal("internal_error");
    }
}

Outcome dispatchCommand(Server& server, const StatusSource& status, const security::Command& command,
                        ByteView payload) {
    Intent intent;
    // The order matters: the intent is filled by the bounded parse, then held against the policy,
    // then against the command. Nothing has been sent yet, so the outcome can be a definite
    // "failed".
    if (!json::strictJSONLimits(asText(payload), intent, kMaxRequestBytes, kMaxRequestValues) ||
        !valid(server.policyLocked(), intent) || !matchesCommand(intent, command))
        return outcome("failed", "intent_mismatch");

    Conn* conn = server.activeLocked();
    LineReader* reader = server.readerLocked();
    if (!conn || !reader) return outcome("unknown", "dispatcher_disconnected");
    const Reply admitted = Reply()
                               .set("admitted", true)
                               .set("code", "durable_dispatch_admitted")
                               .set("dispatch_owner_protocol", json::Json(kDispatchOwnerProtocol));
    if (!send(*conn, admitted)) return outcome("unknown", "dispatcher_disconnected");

    for (std::size_t answered = 0;;) {
        Wire line;
        if (!read(*reader, line)) return outcome("unknown", "dispatch_unconfirmed");
        if (line.Op == "dispatch.owner") {
            // Refused reads count as well. Reads 1 to 32 are answered; the 33rd ends the exchange
            // without a reply to it.
            if (answered == kMaxOwnerReads) return outcome("unknown", "dispatch_owner_limit");
            const json::Json answer = dispatchOwnerRead(server, status, line, intent);
            const Reply reply = Reply()
                                    .set("dispatch_owner_protocol", json::Json(kDispatchOwnerProtocol))
                                    .setObject("owner_response", answer);
            if (!send(*conn, reply)) return outcome("unknown", "dispatcher_disconnected");
            ++answered;
            continue;
        }
        // A finish line that carries an owner, or a state other than these two, falls through to
        // "unknown".
        if (line.Op == "finish" && !line.Owner) {
            if (line.State == "dispatched") return outcome("completed", "dispatch_acknowledged");
            if (line.State == "failed") return outcome("failed", "dispatch_failed");
        }
        return outcome("unknown", "dispatch_unconfirmed");
    }
}

}  // namespace velmora::broker
