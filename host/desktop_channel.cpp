/*
 * Serves method calls that ask for a file dialog or for opening a web address or folder. The
 * handler picks a branch by method name, checks the argument, calls DesktopDialogs or ShellOpener
 * and turns the outcome into one reply. answerDialog() always sends that reply and target() does
 * so when it returns null, so a branch must not answer again after them. Dialog calls are
 * synchronous: the reply goes out once the dialog has returned.
 */
#include "host/desktop_channel.h"

#include <sys/stat.h>

#include "toolkit/utf8.h"

namespace velmora::host {

using toolkit::MethodCall;
using toolkit::MethodResult;
using toolkit::Value;

bool validDocumentName(const std::string& name) {
    if (name.empty() || name.size() > 720) {
        return false;
    }
    // Checking single bytes is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or
    // higher, so none can equal one of these ASCII characters.
    for (char c : name) {
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            case '\r': case '\n': case '\0':
                return false;
            default:
                break;
        }
    }
    std::optional<QString> wide = toolkit::utf8ToQString(name);
    // A UTF-16 unit takes at most 3 bytes of UTF-8, so 180 units fit in 540 bytes. The 720-byte
    // limit above thus never refuses a name that this one would accept; it spares converting long
    // input.
    return wide && !wide->isEmpty() && wide->size() <= 180;
}

bool allowedUrlTarget(const std::string& target) {
    auto starts = [&](std::string_view p) { return target.compare(0, p.size(), p) == 0; };
    return starts("https://") || starts("http://127.0.0.1:") || starts("http://127.0.0.1/");
}

namespace {

void answerDialog(MethodResult& result, const DialogOutcome& outcome, const char* openMessage,
                  const char* readMessage) {
    switch (outcome.status) {
        case DialogOutcome::Status::Cancelled:
            // Success without a value tells the caller that the user cancelled, which is not an
            // error.
            result.success();
            return;
        case DialogOutcome::Status::CannotOpen:
            result.error("dialog", openMessage);
            return;
        case DialogOutcome::Status::Chosen:
            if (!outcome.path.empty()) {
                result.success(Value(outcome.path));
                return;
            }
            // A choice without a path is reported like one that could not be read.
            [[fallthrough]];
        case DialogOutcome::Status::CannotRead:
            result.error("dialog", readMessage);
            return;
    }
}

// The target of openUrl and openDirectory, or nothing after the argument error was answered.
const std::string* target(const MethodCall& call, MethodResult& result) {
    const std::string* s = call.arguments.string();
    // A NUL would cut the string short in C calls such as the stat() in isDirectory().
    if (!s || s->find('\0') != std::string::npos) {
        result.error("argument", "Expected a target");
        return nullptr;
    }
    if (s->empty() || !toolkit::isValidUtf8(*s)) {
        result.error("argument", "Unsupported target");
        return nullptr;
    }
    return s;
}

// stat() follows symbolic links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::unique_ptr<toolkit::MethodChannel> createDesktopChannel(toolkit::BinaryMessenger* messenger, QWidget* window,
                                                             std::shared_ptr<DesktopDialogs> dialogs,
                                                             std::shared_ptr<ShellOpener> opener) {
    auto channel = std::make_unique<toolkit::MethodChannel>(messenger, kDesktopChannel);
    // Turns null when the window is destroyed, so a later call passes no dangling owner to the
    // dialogs.
    QPointer<QWidget> owner(window);
    channel->setMethodCallHandler([owner, dialogs, opener](const MethodCall& call,
                                                           std::unique_ptr<MethodResult> result) {
        const std::string& m = call.method;
        if (m == "chooseDocumentDestination") {
            const std::string* name = call.arguments.string();
            if (!name || !validDocumentName(*name)) {
                result->error("argument", "Недопустимое имя документа");
                return;
            }
            answerDialog(*result, dialogs->chooseSaveDestination(owner.data(), "Сохранить документ из сервиса", *name),
                         "Не удалось открыть сохранение", "Не удалось прочитать выбранный путь");
        } else if (m == "chooseFile" || m == "chooseFolder") {
            bool folders = m == "chooseFolder";
            const char* title = folders ? "Разрешить просмотр папки ZARNITH" : "Выберите файл для телефона";
            answerDialog(*result, dialogs->chooseExisting(owner.data(), title, folders), "Cannot open file chooser",
                         "Cannot read selected file");
        } else if (m == "openUrl" || m == "openDirectory") {
            const std::string* t = target(call, *result);
            if (!t) {
                return;
            }
            bool url = m == "openUrl";
            if (url ? !allowedUrlTarget(*t) : !isDirectory(*t)) {
                result->error("argument", "Unsupported target");
                return;
            }
            if (!(url ? opener->openUrl(*t) : opener->openDirectory(*t))) {
                result->error("open", "Windows could not open target");
                return;
            }
            result->success();
        } else {
            result->notImplemented();
        }
    });
    return channel;
}

}  // namespace velmora::host
