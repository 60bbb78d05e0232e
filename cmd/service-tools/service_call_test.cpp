/*
 * Pins the argument checks and their order, then how an accepted call is taken apart and when the
 * environment is consulted. Params are built as JSON text, since checkCall reads raw text; a table
 * pairs inputs with the error they must give, and separate tests look at the resulting fields.
 */
#include "cmd/service-tools/service_call.h"

#include <gtest/gtest.h>

namespace velmora::service_tools {
namespace {

// Fits the account rule: 64 characters, lower-case hex.
const std::string kAccount(64, 'f');

struct CheckCase {
    const char* name;
    // nullopt stands for a request without params, as opposed to the JSON text "null".
    std::optional<std::string> params;
    const char* error;  // nullptr: the checks pass
};

// arguments goes in as raw JSON, so nulls and numbers reach checkCall as written. tool is not
// escaped, so it must be a name that needs no escaping.
std::string call(const std::string& tool, const std::string& arguments) {
    return R"({"name":")" + tool + R"(","arguments":)" + arguments + "}";
}

// A case with two faults shows which check runs first: services_send with an unknown argument
// reports the unavailable tool, and a one-character request_id beside the account "A" reports the
// id.
TEST(CheckCall, ChecksInOrder) {
    constexpr const char* badCall = "Некорректный вызов сервисов";
    constexpr const char* noTool = "Этот инструмент сервисов недоступен";
    constexpr const char* unknown = "Неизвестные аргументы сервисов";
    constexpr const char* missing = "Не заполнены аргументы сервисов";
    constexpr const char* badId = "Нужен корректный request_id";
    constexpr const char* badAccount = "Нужен корректный аккаунт";
    // Opens with a quote because it closes the request_id string written before it; the text after
    // it then has to start with a comma or a closing brace.
    const std::string acc = R"(","account":")" + kAccount + "\"";
    // Limit 50, a numeric operation and a null payload pass, as checkCall tests the names and
    // presence of such arguments, not their values. The id lengths 7 and 81 lie just outside the
    // allowed 8 to 80.
    const std::vector<CheckCase> cases = {
        {"status", call("services_status", R"({"request_id":"abcdefgh"})"), nullptr},
        {"read with limit out of range", call("services_read", R"({"request_id":"abcdefgh)" + acc + R"(,"capability":"mail.read","limit":50})"), nullptr},
        {"result", call("services_result", R"({"request_id":"abcdefgh)" + acc + R"(,"proposal_request_id":"x"})"), nullptr},
        {"draft with null payload", call("services_draft", R"({"request_id":"abcdefgh)" + acc + R"(,"operation":1,"payload":null})"), nullptr},
        {"params absent", std::nullopt, badCall},
        {"params null", "null", badCall},
        {"params a list", "[]", badCall},
        {"name a number", R"({"name":5,"arguments":{}})", badCall},
        {"arguments a list", R"({"name":"services_status","arguments":[]})", badCall},
        {"arguments text", R"({"name":"services_status","arguments":"{}"})", badCall},
        {"name without prefix", call("status", R"({"request_id":"abcdefgh"})"), noTool},
        {"name in other case", call("Services_Status", R"({"request_id":"abcdefgh"})"), noTool},
        {"no name", R"({"arguments":{"request_id":"abcdefgh"}})", noTool},
        {"unknown tool before bad arguments", call("services_send", R"({"x":1})"), noTool},
        {"status with account", call("services_status", R"({"request_id":"abcdefgh)" + acc + "}"), unknown},
        {"extra argument", call("services_result", R"({"request_id":"abcdefgh)" + acc + R"(,"proposal_request_id":"x","y":1})"), unknown},
        {"argument names are exact", call("services_status", R"({"Request_ID":"abcdefgh"})"), unknown},
        {"unknown before missing", call("services_read", R"({"zzz":1})"), unknown},
        {"missing arguments", R"({"name":"services_status"})", missing},
        {"arguments null", R"({"name":"services_status","arguments":null})", missing},
        {"missing capability", call("services_read", R"({"request_id":"abcdefgh)" + acc + "}"), missing},
        {"missing account", call("services_read", R"({"request_id":"abcdefgh","capability":"mail.read"})"), missing},
        {"missing before bad id", call("services_draft", R"({"request_id":"x)" + acc + R"(,"operation":"mail.send"})"), missing},
        {"id of 7", call("services_status", R"({"request_id":"abcdefg"})"), badId},
        {"id of 81", call("services_status", R"({"request_id":")" + std::string(81, 'a') + "\"}"), badId},
        {"id with a dot", call("services_status", R"({"request_id":"abcd.efgh"})"), badId},
        {"id a number", call("services_status", R"({"request_id":12345678})"), badId},
        {"id null", call("services_status", R"({"request_id":null})"), badId},
        {"bad id before bad account", call("services_result", R"({"request_id":"a","account":"A","proposal_request_id":"x"})"), badId},
        {"upper-case account", call("services_result", R"({"request_id":"abcdefgh","account":")" + std::string(64, 'F') + R"(","proposal_request_id":"x"})"), badAccount},
        {"short account", call("services_result", R"({"request_id":"abcdefgh","account":")" + std::string(63, 'f') + R"(","proposal_request_id":"x"})"), badAccount},
        {"account a number", call("services_result", R"({"request_id":"abcdefgh","account":1,"proposal_request_id":"x"})"), badAccount},
    };
    for (const auto& c : cases) {
        // The view refers to the string held in cases, which outlives the call; an empty optional
        // is passed on as empty rather than dereferenced.
        const CheckedCall got = checkCall(c.params ? std::optional<std::string_view>(*c.params) : std::nullopt);
        if (c.error) {
            EXPECT_FALSE(got.call) << c.name;
            EXPECT_STREQ(got.error, c.error) << c.name;
        } else {
            // An unexpected refusal prints its error text; the guard is needed because error is
            // null when the checks pass.
            EXPECT_TRUE(got.call) << c.name << ": " << (got.error ? got.error : "");
        }
    }
}

TEST(CheckCall, SplitsTheIdentifiersFromTheArguments) {
    const std::string params = R"({"NAME":"services_read","name":"services_read","Arguments":{"request_id":"req-\u0041_123",)"
                               R"("account":")" + kAccount +
                               R"(","limit":2,"limit":  3 ,"capability":"mail.read","browse":{"action":"folders","args":{}}}})";
    const CheckedCall got = checkCall(params);
    ASSERT_TRUE(got.call);
    EXPECT_EQ(got.call->operation, "read");
    EXPECT_EQ(got.call->account, kAccount);
    EXPECT_EQ(got.call->requestId, "req-A_123");
    // Copied into pairs of strings so that the whole list can be compared at once.
    std::vector<std::pair<std::string, std::string>> args(got.call->args.begin(), got.call->args.end());
    // The order is by name, not as written. "mail.read" keeps its quotes because values stay raw,
    // while the spaces around 3 are not part of the value.
    EXPECT_EQ(args, (std::vector<std::pair<std::string, std::string>>{
                        {"browse", R"({"action":"folders","args":{}})"}, {"capability", "\"mail.read\""}, {"limit", "3"}}));
}

TEST(CheckCall, StatusHasAnEmptyAccount) {
    const CheckedCall got = checkCall(call("services_status", R"({"request_id":"abcdefgh"})"));
    ASSERT_TRUE(got.call);
    EXPECT_EQ(got.call->operation, "status");
    EXPECT_EQ(got.call->account, "");
    // request_id was the sole argument and is carried in its own field, so nothing is left here.
    EXPECT_TRUE(got.call->args.empty());
}

TEST(ServiceCall, ReadsTheEnvironmentOnlyAfterTheChecks) {
    int lookups = 0;
    const Environment env = [&](const std::string&) {
        ++lookups;
        return std::string();
    };
    // The name has no services_ prefix, so checkCall refuses it and the environment function is
    // not called.
    EXPECT_EQ(serviceCall(call("status", "{}"), env), (CallOutcome{"Этот инструмент сервисов недоступен", true}));
    EXPECT_EQ(lookups, 0);
    // This call passes the checks, so the error comes from the forwarding step, which found empty
    // settings.
    EXPECT_EQ(serviceCall(call("services_status", R"({"request_id":"abcdefgh"})"), env),
              (CallOutcome{"Нет текущего допуска к сервисам", true}));
    EXPECT_GT(lookups, 0);
}

}  // namespace
}  // namespace velmora::service_tools
