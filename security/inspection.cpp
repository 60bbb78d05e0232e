/*
 * Checks inspection queries and turns an answered one into a view of the original request's
 * outcome. Trust runs from the owner key to a grant, from the grant's subject key to its command,
 * and from the query command's payload hash to the original it names. The query command is opened
 * first because the original is judged against its network, target and resource. The receipt comes
 * last, since it must answer that exact query.
 */
#include "security/inspection.h"

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "security/engine.h"
#include "security/historical_effect.h"

namespace velmora::security {
namespace {

constexpr std::int64_t kMaxTime = static_cast<std::int64_t>(kMaxSafeInteger);
constexpr const char* kInspect = "security.result.inspect";

bool contains(const List<std::string>& xs, const std::string& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

// Compares the signed text itself, so two envelopes with equal content but different encoding
// count as different.
bool sameSigned(const Signed& a, const Signed& b) { return a.Body == b.Body && a.Signature == b.Signature; }

// A policy that knows one network, under root.
LocalPolicy onlyNetwork(const std::string& network, const std::string& root) {
    // Lets callers that hold just a root and a network use archivedRequest, which looks the owner
    // key up in a policy.
    LocalPolicy p;
    NetworkPolicy n;
    n.OwnerKey = root;
    p.Networks[network] = n;
    return p;
}

// The payload names exactly original and is the one the query command signed.
Status payloadNames(ByteView payload, const Request& original, const Command& query) {
    const Rejected mismatch{"inspection_original_mismatch"};
    // The size is tested before parsing, so an oversized payload is never read as JSON.
    if (payload.size() > kMaxInspectionPayload) return mismatch;
    RecoveryQuery q;
    if (!json::Strict(asText(payload), q) || q.Version != 1 || !sameSigned(q.Original.Grant, original.Grant) ||
        !sameSigned(q.Original.Command, original.Command))
        return mismatch;
    // A payload may name the right original and still not be the one that was signed; the hash in
    // the query command settles that.
    if (Hash(asText(payload)) != query.PayloadHash) return mismatch;
    return {};
}

}  // namespace

Result<Verified> archivedRequest(const Request& r, const LocalPolicy& p, const Command& current) {
    auto n = p.Networks.find(current.Network);
    if (n == p.Networks.end()) return reject("recovery_network_denied");
    const Rejected denied{"recovery_original_denied"};

    Grant g;
    VM_TRY(openSigned(r.Grant, n->second.OwnerKey, g));
    // An inspection may come from another subject than the original's.
    const bool subjectOK = current.Action == kInspect || g.Subject == current.Subject;
    const bool grantOK = g.Version == 1 && g.Kind == "grant" && g.Network == current.Network &&
                         g.Target == current.Target && isID(g.Subject) && subjectOK && isID(g.ID) &&
                         g.Revision >= 1 && g.Revision <= kMaxSafeInteger && listOK(g.Actions, true) &&
                         listOK(g.Resources, false) && g.NotBefore > 0 && g.NotBefore < g.Expires &&
                         g.Expires <= kMaxTime;
    if (!grantOK) return denied;

    Command c;
    // The key is taken from the grant just verified under the owner key, so the command is tied to
    // the owner through it.
    VM_TRY(openSigned(r.Command, g.SubjectKey, c));
    // The original must differ from the command that refers to it, and may not itself be a result
    // read or an inspection, so queries cannot be stacked on queries. Both must name the same
    // target and resource. Its window is held to 60 seconds and inside the grant's, as it was when
    // issued: 1000 to 1060 fits a grant running from 900 to 2000.
    const bool commandOK = c.Version == 1 && c.Kind == "command" && isID(c.ID) && c.ID != current.ID &&
                           c.Network == current.Network && c.Subject == g.Subject && c.Target == current.Target &&
                           c.GrantID == g.ID && c.GrantRevision == g.Revision && c.Resource == current.Resource &&
                           isHashID(c.PayloadHash) && isActionID(c.Action) && c.Action != "security.result.read" &&
                           c.Action != kInspect && c.Epoch <= kMaxSafeInteger && c.Issued > 0 &&
                           c.Issued < c.Expires && c.Expires <= kMaxTime && c.Expires - c.Issued <= 60 &&
                           c.Issued >= g.NotBefore && c.Expires <= g.Expires && contains(g.Actions, c.Action) &&
                           contains(g.Resources, c.Resource);
    if (!commandOK) return denied;

    Verified v;
    v.Command = std::move(c);
    v.RequestHash = requestHash(r);
    return v;
}

Status inspectionQuery(const Request& query, ByteView payload, const Request& original, const std::string& root,
                       const std::string& network, const std::string& author, const std::string& key) {
    VM_TRY_ASSIGN(Command c, historicalEffectCommand(query, root, network, author, key));
    if (c.Action != kInspect) return reject("inspection_action_denied");
    // The payload is compared before the original is re-opened, so a query naming another request
    // yields the mismatch code even if original would also be denied.
    VM_TRY(payloadNames(payload, original, c));
    // Only success or failure matters here; the verified original is dropped.
    VM_TRY(archivedRequest(original, onlyNetwork(network, root), c));
    return {};
}

Result<InspectionView> VerifyInspection(const Signed& receipt, const std::string& receiverKey,
                                        const std::string& ownerRoot, const Request& query, ByteView payload,
                                        const Request& original) {
    // The caller supplies no network, subject or key, so they are read from the grant once its
    // signature under ownerRoot holds.
    Grant g;
    VM_TRY(openSigned(query.Grant, ownerRoot, g));
    VM_TRY_ASSIGN(Command c, historicalEffectCommand(query, ownerRoot, g.Network, g.Subject, g.SubjectKey));
    // historicalEffectCommand compares network and subject with the values passed in, which here
    // come from the grant itself, so their form is checked separately.
    if (c.Action != kInspect || !isID(c.Network) || !isID(c.Subject)) return reject("inspection_action_denied");
    VM_TRY_ASSIGN(Verified old, archivedRequest(original, onlyNetwork(c.Network, ownerRoot), c));
    VM_TRY(payloadNames(payload, original, c));

    const std::string queryHash = requestHash(query);
    Receipt r;
    // The receipt is matched to the query command and its hash, not to the original request.
    VM_TRY(VerifyReceipt(receipt, receiverKey, c, queryHash, r));
    const Outcome& o = r.Outcome;
    const std::size_t size = o.Payload ? o.Payload->size() : 0;
    // An "unknown" state is a valid answer and is flagged in the view below; states outside these
    // three are refused.
    if (r.PolicyRevision > kMaxSafeInteger || (o.State != "completed" && o.State != "failed" && o.State != "unknown") ||
        !isID(o.Code) || size > kMaxInspectionPayload)
        return reject("invalid_inspection_outcome");

    InspectionView view;
    view.Version = 1;
    view.Network = c.Network;
    view.Receiver = c.Target;
    view.Inspector = c.Subject;
    view.QueryID = c.ID;
    view.QueryHash = queryHash;
    view.OriginalSubject = old.Command.Subject;
    view.OriginalID = old.Command.ID;
    view.OriginalHash = old.RequestHash;
    view.State = o.State;
    view.Code = o.Code;
    // A missing payload and an empty one look alike in the view: the hash of empty text and size
    // 0.
    view.PayloadHash = o.Payload ? Hash(asText(*o.Payload)) : Hash(std::string());
    view.PayloadSize = static_cast<std::int64_t>(size);
    view.ReceiptVerified = true;
    view.NeedsReceiverCheck = o.State == "unknown";
    // The remaining flags, such as CanRetry and ExecutionAuthorized, keep their false defaults, so
    // even a completed outcome grants nothing.
    view.ContextOnly = true;
    return view;
}

}  // namespace velmora::security
