/*
 * Turns the raw params of a tool call into a call for the app, or into an error text. checkCall
 * works inward from the outer shape to the tool name, the argument names, the request id and the
 * account, and returns at the first failure; serviceCall forwards what passed. The values of other
 * arguments are handed on as raw text and not checked here.
 */
#include "cmd/service-tools/service_call.h"

#include <algorithm>
#include <map>

#include "cmd/service-tools/raw_json.h"
#include "cmd/service-tools/tools.h"

namespace velmora::service_tools {
namespace {

bool isRequestId(std::string_view s) {
    if (s.size() < 8 || s.size() > 80) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool isAccount(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the pointer without copying, so text must outlive the result; the callers pass string
// literals.
CheckedCall refuse(const char* text) { return {std::nullopt, text}; }

// The text of a string argument, or nullopt when the value is not a JSON string.
std::optional<std::string> stringArgument(const std::map<std::string, std::string_view>& args, const char* name) {
    // find, unlike operator[], adds no entry. The caller cannot tell an absent argument from a
    // non-string one.
    const auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    return decodeString(it->second);
}

}  // namespace

CheckedCall checkCall(std::optional<std::string_view> params) {
    constexpr const char* badCall = "Некорректный вызов сервисов";
    const auto members = params ? parseObject(*params) : std::nullopt;
    if (!members) return refuse(badCall);

    std::string name;
    // An absent or null name stays empty and is refused later as an unavailable tool; a number or
    // a list makes the whole call malformed.
    if (const auto raw = lastMember(*members, "name")) {
        if (kindOf(*raw) == Kind::String) name = *decodeString(*raw);
        else if (kindOf(*raw) != Kind::Null) return refuse(badCall);
    }
    // Argument names are exact; a repeated one keeps its last value.
    std::map<std::string, std::string_view> args;
    if (const auto raw = lastMember(*members, "arguments"); raw && kindOf(*raw) != Kind::Null) {
        const auto list = parseObject(*raw);
        if (!list) return refuse(badCall);
        // The values are views into the params text, which must stay alive while they are used.
        for (const auto& m : *list) args[m.name] = m.value;
    }

    const Json list = tools();
    const Json* tool = findTool(list, name);
    if (!tool) return refuse("Этот инструмент сервисов недоступен");
    // Relies on the tool names starting with the prefix: "services_read" becomes "read".
    const std::string operation = name.substr(std::string_view("services_").size());

    const Json& schema = tool->at("inputSchema");
    const Json& properties = schema.at("properties");
    // Unknown names are refused before missing ones: {"zzz":1} for services_read reports the
    // unknown argument.
    for (const auto& [argName, value] : args)
        if (!properties.contains(argName)) return refuse("Неизвестные аргументы сервисов");
    for (const auto& required : schema.at("required"))
        if (!args.contains(required.get<std::string>())) return refuse("Не заполнены аргументы сервисов");

    const auto requestId = stringArgument(args, "request_id");
    if (!requestId || !isRequestId(*requestId)) return refuse("Нужен корректный request_id");
    std::string account;
    // status is the one operation without an account; its call carries an empty one.
    if (operation != "status") {
        const auto given = stringArgument(args, "account");
        if (!given || !isAccount(*given)) return refuse("Нужен корректный аккаунт");
        account = *given;
    }

    ForwardedCall call{operation, std::move(account), *requestId, {}};
    // The map walks names in sorted order, so the forwarded order does not depend on how the peer
    // wrote them.
    for (const auto& [argName, value] : args)
        if (argName != "request_id" && argName != "account") call.args.emplace_back(argName, value);
    return {std::move(call), nullptr};
}

CallOutcome serviceCall(std::optional<std::string_view> params, const Environment& env,
                        const ForwardOptions& options) {
    // The checks run before env is handed on, so a refused call causes no lookup.
    const CheckedCall checked = checkCall(params);
    if (!checked.call) return {checked.error, true};
    return forwardCall(*checked.call, env, options);
}

}  // namespace velmora::service_tools
