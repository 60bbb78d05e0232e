/*
 * Decides whether an intent may be acted on, translates its action into the engine's name for it,
 * and holds back a request whose issue time has not yet come. valid is the entry for the first
 * part and passes question answers on to validQuestionAnswer; brokerAction and PermissionActions
 * both read the one table in Actions. waitForIssued stands apart and works on the signed request.
 * Policy, clock and waiting come in as arguments, and the only lasting data are constant tables.
 */
#include "security/broker/intent.h"

#include <algorithm>
#include <set>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "base/text/ids.h"
#include "base/text/utf8.h"

namespace velmora::broker {
namespace {

struct AnswerEntry {
    List<std::string> Answers;
};
VM_JSON_RECORD(AnswerEntry, VM_FIELD("answers", Answers))

constexpr std::size_t kMaxAnswersJSON = 16000;
constexpr std::size_t kMaxQuestionKey = 160;
constexpr std::size_t kMaxAnswer = 8000;
constexpr std::size_t kMaxRequestID = 160;

// Length of the white-space character at the start of s (Unicode White_Space), or 0.
std::size_t spaceAt(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    std::size_t n = utf8SequenceLength(s, 0);
    // One-byte white space was settled above, and the table holds only sequences of two or three
    // bytes.
    if (n < 2) return 0;
    std::string_view seq = s.substr(0, n);
    static const std::string_view kSpaces[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80"};
    for (auto sp : kSpaces)
        if (seq == sp) return n;
    return 0;
}

// Whether anything but white space remains of s.
bool blank(std::string_view s) {
    // Strips one white-space character per round and stops at the first other one; an empty text
    // counts as blank.
    while (!s.empty()) {
        std::size_t n = spaceAt(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

// Upper-case digits are refused, so a digest has one spelling only.
bool hexDigest(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Ten intent actions lead to nine engine actions, as approval and question_answer share one. The
// table lives until the program ends, so the reference stays valid.
const std::map<std::string, std::string>& Actions() {
    static const std::map<std::string, std::string> table = {
        {"run", "agent.turn.start"},
        {"select_project", "agent.project.select"},
        {"set_model", "agent.model.set"},
        {"account_switch", "account.session.switch"},
        {"account_browser", "account.session.browser"},
        {"account_cancel", "account.session.cancel"},
        {"account_confirm", "account.session.confirm"},
        {"stop", "agent.turn.stop"},
        {"approval", "agent.approval.answer"},
        {"question_answer", "agent.approval.answer"},
    };
    return table;
}

std::optional<std::string> brokerAction(std::string_view intentAction) {
    const auto& table = Actions();
    auto it = table.find(std::string(intentAction));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The set drops the shared action's second entry and returns the names in sorted order.
std::vector<std::string> PermissionActions() {
    std::set<std::string> distinct;
    for (const auto& [intentAction, action] : Actions()) distinct.insert(action);
    return {distinct.begin(), distinct.end()};
}

bool validQuestionAnswer(const Intent& in) {
    if (!in.QuestionAnswer) return false;
    const QuestionAnswer& qa = *in.QuestionAnswer;
    if (qa.Version != 1 || !isID(qa.Turn) || !hexDigest(qa.QuestionSetHash)) return false;
    if (!isID(in.Job) || !isID(in.Conversation) || !isID(in.Thread) || !isID(in.Project)) return false;
    if (in.RequestID.empty() || in.RequestID.size() > kMaxRequestID) return false;
    // Fields that belong to other actions must be unset, so an answer cannot carry a decision,
    // text or model along with it.
    if (!in.Decision.empty() || !in.Text.empty() || !in.Model.empty() || !in.Effort.empty() ||
        !in.AccountIdentity.empty() || in.FullAccess || !in.Attachments.empty())
        return false;
    // Checked before parsing, which bounds the work done on an oversized text.
    if (qa.AnswersJSON.size() > kMaxAnswersJSON) return false;
    // Maps each question to its entry, for example {"q1":{"answers":["yes"]}}.
    json::Map<AnswerEntry> answers;
    if (!json::Strict(qa.AnswersJSON, answers)) return false;
    if (answers.empty() || answers.size() > 8) return false;
    for (const auto& [question, entry] : answers) {
        if (question.empty() || question.size() > kMaxQuestionKey) return false;
        // Exactly one answer per question; this also makes front() below valid.
        if (entry.Answers.size() != 1) return false;
        const std::string& answer = entry.Answers.front();
        if (answer.size() > kMaxAnswer || blank(answer)) return false;
    }
    return true;
}

bool valid(const LocalPolicy& policy, const Intent& in) {
    if (in.Action == "question_answer")
        return in.Type == "question_answer" && in.Target == policy.Device && !in.Network.empty() &&
               validQuestionAnswer(in);
    // Answers attached to any other action make the intent invalid instead of being ignored.
    if (in.QuestionAnswer) return false;
    if (!brokerAction(in.Action) || in.Network.empty() || in.Target != policy.Device) return false;
    if (in.Text.size() > kMaxIntentText || in.Attachments.size() > kMaxAttachments) return false;
    // stop and approval need their own name as type: stop sent as a command falls through and
    // fails below.
    if (in.Type == "command" && in.Action != "stop" && in.Action != "approval") return true;
    return in.Type == in.Action && (in.Action == "stop" || in.Action == "approval");
}

Status waitForIssued(const PolicySource& source, const WallClock& clock, const Wait& wait,
                     const security::Request& request, const std::string& payload) {
    VM_TRY_ASSIGN(Bytes body, Decode(request.Command.Body, -1));
    security::Command command;
    VM_TRY(json::Strict(asText(body), command));

    using namespace std::chrono;
    const system_clock::time_point now = clock();
    // duration_cast cuts toward zero, so times before 1970 need one less to round down: -1.5 s
    // becomes -1, then -2, while 10.7 s stays 10.
    const std::int64_t second = duration_cast<seconds>(now.time_since_epoch()).count() -
                                (now.time_since_epoch() % seconds(1) < system_clock::duration::zero() ? 1 : 0);
    // An issue time already reached returns at once, without verification here.
    if (command.Issued <= second) return {};
    if (command.Issued - second > kMaxIssuedAhead) return reject("command_denied");

    VM_TRY_ASSIGN(LocalPolicy policy, source());
    VM_TRY_ASSIGN(Bytes bytes, Decode(payload, -1));
    // Verified before the wait, so a request that fails is not waited for. The time given is the
    // issue second, since the present one lies before it.
    VM_TRY(security::Verify(request, policy, bytes, command.Issued));

    const system_clock::time_point start{seconds(command.Issued)};
    // Waits only for the remainder: at 10.7 s, a command issued at 11 waits 0.3 s.
    if (start > now) wait(duration_cast<nanoseconds>(start - now));
    return {};
}

}  // namespace velmora::broker
