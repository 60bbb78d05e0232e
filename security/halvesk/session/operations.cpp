/*
 * Holds the list of operation names and answers whether a name is on it. The ordered array is the
 * single source: the lookup set is built from it on first use, so a name added to the array is
 * admitted without a second edit.
 */
#include "security/halvesk/session/operations.h"

#include <set>

namespace velmora::halvesk {

const std::array<std::string_view, kOperationCount>& operationTable() {
    // Keep kOperationCount equal to the number of names. One name too many does not compile, but
    // one too few leaves an empty view at the end, and the empty name would then be admitted.
    static constexpr std::array<std::string_view, kOperationCount> table = {
        "status",
        "provider.device.sign",
        "provider.owner.identity",
        "provider.owner.sign",
        "peer.memory.status",
        "peer.memory.invite",
        "peer.memory.enroll",
        "peer.memory.revoke",
        "peer.control.status",
        "peer.control.invite",
        "peer.control.enroll",
        "peer.control.revoke",
        "account.owner.status",
        "account.owner.prepare",
        "account.owner.commit",
        "account.owner.abort",
        "account.owner.activate",
        "memory.prompt.shared",
        "memory.prompt.shared.source",
        "memory.sharing.get",
        "memory.sharing.set",
        "memory.status",
        "memory.prompt.context",
        "memory.recall",
        "memory.index.status",
        "memory.task.record",
        "memory.task.status",
        "memory.task.text_source",
        "memory.task.effects",
        "memory.task.resolve",
        "memory.task.invocation",
        "memory.conversation",
        "memory.conversations",
        "memory.source.ensure",
        "memory.source.get",
        "memory.source.rotate",
        "memory.context",
        "memory.message",
        "memory.checkpoint",
        "memory.access.status",
        "memory.share.set",
        "memory.runtime.configure",
        "memory.runtime.status",
        "memory.runtime.stop",
        "memory.receive.prepare",
        "memory.receive.cancel",
        "memory.initialize",
        "memory.append",
        "memory.apply",
        "memory.read",
        "memory.notes",
        "memory.outbox",
        "task.chat.stop",
        "task.chat.state",
        "task.chat.submit",
        "task.runtime.admit",
        "task.runtime.start",
        "task.runtime.prepare",
        "task.runtime.status",
    };
    return table;
}

bool admittedOperation(std::string_view op) {
    // Built once, on the first call. The views stay valid because they point at string literals.
    // The match is exact, so "memory.conversation" and "memory.conversations" are separate entries
    // and a prefix such as "memory" is not admitted.
    static const std::set<std::string_view, std::less<>> names(operationTable().begin(), operationTable().end());
    return names.count(op) != 0;
}

}  // namespace velmora::halvesk
