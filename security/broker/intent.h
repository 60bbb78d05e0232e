// The command intent: what one of the owner's devices asks another to do, its canonical bytes
// (which the sender signs through the command's payload hash), the action table and the wait for a
// command issued slightly ahead of this device's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "security/envelope.h"
#include "security/policy.h"

namespace velmora::broker {

using json::List;
using security::LocalPolicy;

struct QuestionAnswer {
    std::int64_t Version = 0;
    std::string Turn;
    std::string QuestionSetHash;
    std::string AnswersJSON;
};
VM_JSON_RECORD(QuestionAnswer, VM_FIELD("version", Version), VM_FIELD("turn_id", Turn),
               VM_FIELD("question_set_hash", QuestionSetHash), VM_FIELD("answers_json", AnswersJSON))

struct Intent {
    std::optional<broker::QuestionAnswer> QuestionAnswer;
    std::string Type;
    std::string ID;
    std::string Network;
    std::string Sender;
    std::string Target;
    std::string Project;
    std::string Text;
    std::string Action;
    bool FullAccess = false;
    List<std::string> Attachments;  // absent or null is written null, an empty list []
    std::string Model;
    std::string Effort;
    std::string AccountIdentity;
    std::string Conversation;
    std::string Thread;
    std::string Job;
    std::string RequestID;
    std::string Decision;
};
VM_JSON_RECORD(Intent, VM_FIELD_OMIT("question_answer", QuestionAnswer), VM_FIELD("type", Type),
               VM_FIELD("id", ID), VM_FIELD("network", Network), VM_FIELD("sender", Sender),
               VM_FIELD("target", Target), VM_FIELD("project_id", Project), VM_FIELD("text", Text),
               VM_FIELD("action", Action), VM_FIELD("full_access", FullAccess),
               VM_FIELD("attachments", Attachments), VM_FIELD("model", Model), VM_FIELD("effort", Effort),
               VM_FIELD("account_identity", AccountIdentity), VM_FIELD("conversation_id", Conversation),
               VM_FIELD("native_thread_id", Thread), VM_FIELD("job_id", Job), VM_FIELD("request_id", RequestID),
               VM_FIELD("decision", Decision))

// The signed carrier of an intent: the owner's grant and the sender's command, and the intent's
// canonical bytes in standard base64.
struct Envelope {
    security::Request Request;
    std::string Payload;
};
VM_JSON_RECORD(Envelope, VM_FIELD("request", Request), VM_FIELD("payload", Payload))

inline constexpr std::size_t kMaxIntentText = 40000;
inline constexpr std::size_t kMaxAttachments = 5;
inline constexpr std::int64_t kMaxIssuedAhead = 5;  // seconds

// Intent action -> broker action named in the signed command (ten rows).
const std::map<std::string, std::string>& Actions();
// The broker action of an intent action, or nothing.
std::optional<std::string> brokerAction(std::string_view intentAction);
// The distinct broker actions of Actions, sorted by bytes (nine entries).
std::vector<std::string> PermissionActions();

// Whether the intent is acceptable on this device; only the policy's device is consulted.
bool valid(const LocalPolicy& policy, const Intent& intent);
bool validQuestionAnswer(const Intent& intent);

// The policy as stored at this moment.
using PolicySource = std::function<Result<LocalPolicy>()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;
using Wait = std::function<void(std::chrono::nanoseconds)>;

// For a command issued up to five seconds ahead of the clock: verifies the request as at the
// second it was issued and waits until that second begins. A command issued earlier passes at
// once; one issued further ahead is refused with "command_denied". payload is standard base64.
Status waitForIssued(const PolicySource& source, const WallClock& clock, const Wait& wait,
                     const security::Request& request, const std::string& payload);

}  // namespace velmora::broker
