/*
 * Tests the desktop channel, and briefly the owner runtime channel, by sending method calls
 * through a messenger and comparing whole replies. FakeDialogs and FakeOpener stand in for the
 * real services: a test sets the outcome they return, makes the call, then reads back the
 * arguments they recorded. No dialog is shown and nothing is opened. The fixture builds a fresh
 * window, messenger and channel for each desktop test.
 */
#include "host/desktop_channel.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/owner_runtime_channel.h"
#include "host/test_env.h"
#include "toolkit/test_support.h"

namespace velmora::host {
namespace {

using toolkit::MethodReply;
using toolkit::Value;
using toolkit::testing::call;

// Returns the outcome in next and records the arguments of the latest call. next stays in force
// until a test replaces it, so one setting can serve several calls.
struct FakeDialogs : DesktopDialogs {
    DialogOutcome next = DialogOutcome::cancelled();
    std::string lastTitle;
    std::string lastName;
    bool lastFolders = false;
    QWidget* lastOwner = nullptr;
    DialogOutcome chooseSaveDestination(QWidget* owner, const std::string& title, const std::string& name) override {
        lastOwner = owner;
        lastTitle = title;
        lastName = name;
        return next;
    }
    DialogOutcome chooseExisting(QWidget* owner, const std::string& title, bool folders) override {
        lastOwner = owner;
        lastTitle = title;
        lastFolders = folders;
        return next;
    }
};

// The prefix of each entry in opened shows which method was called, so one list checks both the
// kind and the order of the calls. Attempts are recorded even when succeed is false.
struct FakeOpener : ShellOpener {
    bool succeed = true;
    std::vector<std::string> opened;
    bool openUrl(const std::string& a) override {
        opened.push_back("url:" + a);
        return succeed;
    }
    bool openDirectory(const std::string& f) override {
        opened.push_back("dir:" + f);
        return succeed;
    }
    bool openMicrophoneSettings() override { return succeed; }
};

class DesktopChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because Qt needs an application object before a QWidget can be built.
        toolkit::testing::application();
        window = std::make_unique<QWidget>();
        channel = createDesktopChannel(&messenger, window.get(), dialogs, opener);
    }
    // Without arg an empty Value is sent, which the tests use for a missing argument.
    MethodReply desktop(const std::string& method, Value arg = {}) {
        return call(messenger, kDesktopChannel, method, std::move(arg));
    }
    testing::TestHome home;
    toolkit::EngineMessenger messenger;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::unique_ptr<QWidget> window;
    // Declared last and so destroyed first, while the messenger it was created with still exists.
    std::unique_ptr<toolkit::MethodChannel> channel;
};

// Covers the prefix check, the argument check and a failing opener, which give three different
// errors.
TEST_F(DesktopChannelTest, OpenUrlAcceptsExactlyTheAllowedForms) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.org/login", true},
        {"http://127.0.0.1:8080/callback", true},
        {"http://127.0.0.1/callback", true},
        {"http://127.0.0.1", false},
        {"http://localhost:8080/", false},
        {"HTTPS://example.org", false},
        {"http://example.org", false},
        {"mailto:a@b.c", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) {
        MethodReply r = desktop("openUrl", Value(url));
        if (ok) {
            EXPECT_EQ(r, MethodReply::success()) << url;
        } else {
            EXPECT_EQ(r, MethodReply::error("argument", "Unsupported target")) << url;
        }
    }
    // Three of the ten cases are allowed, so this count shows that no refused address reached the
    // opener.
    EXPECT_EQ(opener->opened.size(), 3u);
    // The explicit length 11 keeps the NUL and the b after it. Without it the string would end at
    // the NUL, and the rest would be an allowed address.
    EXPECT_EQ(desktop("openUrl", Value(std::string("https://a\0b", 11))),
              MethodReply::error("argument", "Expected a target"));
    EXPECT_EQ(desktop("openUrl", Value(std::int32_t{1})), MethodReply::error("argument", "Expected a target"));
    EXPECT_EQ(desktop("openUrl"), MethodReply::error("argument", "Expected a target"));
    // From here the address passes the checks, so the error can only come from the opener.
    opener->succeed = false;
    EXPECT_EQ(desktop("openUrl", Value("https://example.org")),
              MethodReply::error("open", "Windows could not open target"));
}

TEST_F(DesktopChannelTest, OpenDirectoryNeedsAnExistingFolder) {
    std::filesystem::create_directories(home.path("folder"));
    std::ofstream(home.path("file")) << "x";
    std::filesystem::create_directory_symlink(home.path("folder"), home.path("link"));
    EXPECT_EQ(desktop("openDirectory", Value(home.path("folder"))), MethodReply::success());
    EXPECT_EQ(desktop("openDirectory", Value(home.path("link"))), MethodReply::success());
    EXPECT_EQ(desktop("openDirectory", Value(home.path("file"))), MethodReply::error("argument", "Unsupported target"));
    EXPECT_EQ(desktop("openDirectory", Value(home.path("gone"))), MethodReply::error("argument", "Unsupported target"));
    // The link is passed on under its own path, not resolved to its folder, and neither the file
    // nor the missing path reached the opener.
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"dir:" + home.path("folder"), "dir:" + home.path("link")}));
}

TEST_F(DesktopChannelTest, DocumentNameRules) {
    // 360 two-byte letters exactly fill the 720-byte limit, so only the limit of 180 UTF-16 units
    // can refuse this name.
    std::string name720;
    while (name720.size() < 720) {
        name720 += "я";  // two bytes, one UTF-16 unit
    }
    std::string ascii180(180, 'a');
    // The pair of 180 and 181 letters marks the edge of the length limit. The last name holds no
    // forbidden character and fails only because it is not valid UTF-8.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"report.pdf", true},
        {ascii180, true},
        {ascii180 + "a", false},
        {name720, false},  // 720 bytes but 360 units
        {"a/b.pdf", false},
        {"a\\b", false},
        {"name\n", false},
        {"c:d", false},
        {"a*b", false},
        {"\"q\"", false},
        {"", false},
        {std::string("a\0b", 3), false},
        {"\xff", false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(validDocumentName(name), ok) << name;
    }
    // From here the name goes through the channel, which shows that the handler applies the same
    // rules and passes title, name and owner on.
    dialogs->next = DialogOutcome::chosen("/home/u/report.pdf");
    EXPECT_EQ(desktop("chooseDocumentDestination", Value("report.pdf")),
              MethodReply::success(Value("/home/u/report.pdf")));
    EXPECT_EQ(dialogs->lastTitle, "Сохранить документ из сервиса");
    EXPECT_EQ(dialogs->lastName, "report.pdf");
    EXPECT_EQ(dialogs->lastOwner, window.get());
    // The fake would still return a chosen path, so an error here proves that the name is checked
    // before a dialog is asked for.
    EXPECT_EQ(desktop("chooseDocumentDestination", Value("a/b")),
              MethodReply::error("argument", "Недопустимое имя документа"));
    EXPECT_EQ(desktop("chooseDocumentDestination"), MethodReply::error("argument", "Недопустимое имя документа"));
}

// Maps each kind of outcome to its reply. The chosen but empty path must give the same error as an
// unreadable one.
TEST_F(DesktopChannelTest, DialogOutcomes) {
    struct Case {
        std::string method;
        DialogOutcome outcome;
        MethodReply want;
    };
    const std::vector<Case> cases = {
        {"chooseFile", DialogOutcome::cancelled(), MethodReply::success()},
        {"chooseFile", DialogOutcome::chosen("/f"), MethodReply::success(Value("/f"))},
        {"chooseFile", {DialogOutcome::Status::CannotOpen, {}}, MethodReply::error("dialog", "Cannot open file chooser")},
        {"chooseFolder", {DialogOutcome::Status::CannotRead, {}}, MethodReply::error("dialog", "Cannot read selected file")},
        {"chooseFolder", DialogOutcome::chosen(""), MethodReply::error("dialog", "Cannot read selected file")},
        {"chooseDocumentDestination", DialogOutcome::cancelled(), MethodReply::success()},
        {"chooseDocumentDestination", {DialogOutcome::Status::CannotOpen, {}},
         MethodReply::error("dialog", "Не удалось открыть сохранение")},
        {"chooseDocumentDestination", {DialogOutcome::Status::CannotRead, {}},
         MethodReply::error("dialog", "Не удалось прочитать выбранный путь")},
    };
    for (const Case& c : cases) {
        dialogs->next = c.outcome;
        // chooseDocumentDestination needs a valid name to reach the dialog; the other two methods
        // ignore the argument.
        EXPECT_EQ(desktop(c.method, Value("doc.txt")), c.want) << c.method;
    }
    // The reply does not matter here, only the title and folder flag that the fake recorded.
    desktop("chooseFolder");
    EXPECT_TRUE(dialogs->lastFolders);
    EXPECT_EQ(dialogs->lastTitle, "Разрешить просмотр папки ZARNITH");
    desktop("chooseFile");
    EXPECT_FALSE(dialogs->lastFolders);
    EXPECT_EQ(dialogs->lastTitle, "Выберите файл для телефона");
    // Method names are case-sensitive, so this spelling is unknown to the channel.
    EXPECT_EQ(desktop("openurl", Value("https://x")).kind, MethodReply::Kind::NotImplemented);
}

TEST(OwnerRuntimeChannel, PathsAnswerTheSameMapEveryTime) {
    toolkit::testing::application();
    toolkit::EngineMessenger messenger;
    // The two functions supply the base directories; the expected artifact and profile paths below
    // are these with fixed parts appended.
    auto channel = createOwnerRuntimeChannel(
        &messenger, {[] { return std::string("/opt/velmora"); }, [] { return std::optional<std::string>("/home/u/.local/share"); }});
    Value want = toolkit::makeMap({
        {"protocol", Value(std::int32_t{1})},
        {"platform", Value(ownerRuntimePlatform())},
        {"artifact", Value("/opt/velmora/data/owner-runtime/halvesk")},
        {"profile", Value("/home/u/.local/share/Drevanto/NativeOwnerV1")},
    });
    EXPECT_EQ(call(messenger, kOwnerRuntimeChannel, "paths"), MethodReply::success(want));
    EXPECT_EQ(call(messenger, kOwnerRuntimeChannel, "paths", Value("ignored")), MethodReply::success(want));
    EXPECT_EQ(call(messenger, kOwnerRuntimeChannel, "other").kind, MethodReply::Kind::NotImplemented);

    // Registers a second channel under the same name while the first is still alive, and the call
    // below expects the newer one to answer. Both functions now yield nothing, so the test does
    // not tell which of them causes the error.
    auto broken = createOwnerRuntimeChannel(&messenger, {[] { return std::string(); }, [] { return std::nullopt; }});
    EXPECT_EQ(call(messenger, kOwnerRuntimeChannel, "paths"),
              MethodReply::error("owner_runtime_unavailable", "Локальный модуль недоступен"));
}

}  // namespace
}  // namespace velmora::host
