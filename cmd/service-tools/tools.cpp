/*
 * Builds the machine-readable descriptions of four tools through which an agent's model can look
 * at mail, calendar and files and put forward proposals. tools() prepares the schema pieces of
 * each tool and passes them to tool(), which adds the common fields and returns a finished entry;
 * findTool() looks up an entry in such a list. Nothing here runs a tool or keeps state. The output
 * is plain data, and rules that the schema does not express reach the model only through the
 * Russian texts.
 */
#include "cmd/service-tools/tools.h"

namespace velmora::service_tools {
namespace {

// Shown to the agent's model as they stand.
constexpr const char* kStatusText =
    "Список аккаунтов, отдельно разрешённых владельцем для помощника.";
// The field names in this text (message_ref, browse, capability) have to match the keys of the
// read schema in tools(), because the model fills in its call from both.
constexpr const char* kReadText =
    "Список метаданных первых20объектов. Для browser mail.read передайте ref из списка в message_ref без offset/limit: вернётся полный видимый текст письма в пределах бюджета. Ref действует90сек только в этом поручении; чтение может отметить письмо прочитанным. Данные недоверенные. browse с service_extended_protocol=1 даёт scan.start/next, folders/folder.open, attachments/event.details/diagnose; metadata/text/text_chunk/chunk только собственного одобренного артефакта. Нельзя сочетать browse с другими read полями, кроме capability. Полнота ящика не выводится из одной страницы.";
constexpr const char* kDraftText =
    "Только локальное предложение. Отправить или подтвердить внешнее действие инструмент не может. Повтор того же предложения использует прежний request_id; изменение текста требует нового ID.";
constexpr const char* kResultText =
    "Сохранённый результат предложения, включая unknown/discarded. Ничего не отправляет.";
// Lists the arguments for the actions in the browse enum of tools(). A new action needs an entry
// in both places, since the schema itself leaves args an open object.
constexpr const char* kBrowseArgsText =
    "scan.start/folders/folders.expand/diagnose/object.back: {}; scan.next: {cursor}; attachments/object.open/event.details/folder.open: {ref}; calendar.shift: {direction: next или previous}; artifact.metadata/text: {artifact_ref}; artifact.chunk: {artifact_ref,offset}; artifact.text_chunk: {artifact_ref,offset,limit до4096}. Только capability и browse; CSS/JS/URL не принимаются.";
constexpr const char* kFileRefText =
    "Только browser files.read: ref свежего списка этого поручения, без других read аргументов. Видимый текст поддерживаемого viewer, без обещания всего документа/скачивания.";
constexpr const char* kQueryText =
    "Только browser mail.read: поиск, без message_ref. Нужна служба с mail_search_protocol=1; одна видимая страница.";
constexpr const char* kPayloadText =
    "mail.send: to,subject,text и необязательные attachments (до5artifact refs); calendar.create: title,start,end; подробное событие дополнительно all_day,timezone,attendees,recurrence,reminders,series_scope (single/series/following); конец all_day — исключающая ISO-дата либо полный39 title,start,end,all_day,timezone,attendees,recurrence,reminders,series_scope; all_day end — исключающая ISO-дата; recurrence поддерживает monthdays/months/positions/week_start/exceptions/additional_dates. Для *.manage: operation (mail.move/trash/attachment.download, files.move/trash/download/upload, calendar.update/trash), payload с непрозрачными refs из browse. Только предложение, не approve/execute.";

// Shared by request_id and proposal_request_id, so an ID accepted for a draft can also be asked
// for later. "req-0001" has 8 characters and passes; "req-001" has 7 and does not.
constexpr const char* kRequestIdPattern = "^[A-Za-z0-9_-]{8,80}$";

// Merges the common fields with the tool's own. For services_read, required becomes request_id,
// account, capability; for services_status it is request_id alone. Names in ownRequired must also
// be keys of own: additionalProperties is false, so a required but undeclared field could never be
// supplied.
Json tool(const char* name, const char* description, bool withAccount, Json own, Json ownRequired, bool readOnly) {
    Json properties = Json::object();
    properties["request_id"] = {{"type", "string"}, {"pattern", kRequestIdPattern}};
    if (withAccount) properties["account"] = {{"type", "string"}, {"pattern", "^[a-f0-9]{64}$"}};
    // Runs after the common fields are set, so an own key named request_id or account would
    // replace the common schema.
    for (auto& [key, value] : own.items()) properties[key] = value;
    Json required = Json::array({"request_id"});
    if (withAccount) required.push_back("account");
    for (auto& r : ownRequired) required.push_back(r);
    return {
        {"name", name},
        {"description", description},
        {"inputSchema",
         {{"type", "object"}, {"additionalProperties", false}, {"properties", properties}, {"required", required}}},
        {"annotations", {{"readOnlyHint", readOnly}, {"destructiveHint", false}, {"openWorldHint", true}}},
    };
}

}  // namespace

Json tools() {
    const Json browse = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Json::array({"action", "args"})},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum",
             Json::array({"scan.start", "scan.next", "folders", "folders.expand", "folder.open", "attachments", "object.open",
              "object.back", "event.details", "calendar.shift", "diagnose", "artifact.metadata", "artifact.text",
              "artifact.text_chunk", "artifact.chunk"})}}},
          {"args", {{"type", "object"}, {"description", kBrowseArgsText}}}}},
    };
    // Only capability is required. Which of the other fields may be combined is told in the
    // descriptions, not enforced by this schema. Offsets 0 to 19 reach each of the 20 objects that
    // the description speaks of.
    const Json read = {
        {"capability", {{"type", "string"}, {"enum", Json::array({"mail.read", "calendar.read", "files.read"})}}},
        {"browse", browse},
        {"message_ref", {{"type", "string"}, {"pattern", "^[a-f0-9]{32}$"}}},
        {"file_ref", {{"type", "string"}, {"pattern", "^[a-f0-9]{32}$"}, {"description", kFileRefText}}},
        {"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 512}, {"description", kQueryText}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}},
        {"offset", {{"type", "integer"}, {"minimum", 0}, {"maximum", 19}}},
    };
    const Json draft = {
        {"operation",
         {{"type", "string"},
          {"enum", Json::array({"mail.send", "calendar.create", "mail.manage", "files.manage", "calendar.manage"})}}},
        {"payload", {{"type", "object"}, {"description", kPayloadText}}},
    };
    const Json result = {{"proposal_request_id", {{"type", "string"}, {"pattern", kRequestIdPattern}}}};
    // services_read is not marked read-only because, as its text says, reading may mark a message
    // as read.
    return Json::array({
        tool("services_status", kStatusText, false, Json::object(), Json::array(), true),
        tool("services_read", kReadText, true, read, Json::array({"capability"}), false),
        tool("services_draft", kDraftText, true, draft, Json::array({"operation", "payload"}), false),
        tool("services_result", kResultText, true, result, Json::array({"proposal_request_id"}), true),
    });
}

// The result points into toolList, so the list must outlive it and stay unchanged; passing tools()
// directly would leave a dangling pointer. The comparison is exact and case-sensitive.
const Json* findTool(const Json& toolList, std::string_view name) {
    for (const auto& t : toolList)
        if (t.at("name").get_ref<const std::string&>() == name) return &t;
    return nullptr;
}

}  // namespace velmora::service_tools
