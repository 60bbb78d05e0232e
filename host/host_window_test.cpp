/*
 * Opens real windows on the built module and checks what they show, register, paint and release,
 * then runs the program start on folders it must refuse. The fixture supplies fakes for theme,
 * title bar, microphone and message box through one services bundle. A test sets the fake theme or
 * calls a channel, then reads the effect from the recorded painter calls, the messages, the file
 * system or the window itself.
 */
#include "host/host_window.h"

#include <filesystem>
#include <fstream>

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include "host/desktop_channel.h"
#include "host/device_vault_channel.h"
#include "host/drevanto.h"
#include "host/host_start.h"
#include "host/test_env.h"
#include "toolkit/test_support.h"

namespace velmora::host {
namespace {

using toolkit::MethodReply;
using toolkit::testing::call;

// An empty light value stands for a preference that cannot be read. A test changes light and then
// calls changed by hand, as setting the value alone notifies nobody. A later watch replaces the
// earlier callback.
struct FakeTheme : ThemePreference {
    std::optional<bool> light;
    std::function<void()> changed;
    std::optional<bool> appsUseLightTheme() override { return light; }
    void watch(std::function<void()> c) override { changed = std::move(c); }
};

// Keeps the requests in order, so a test can check both their number and their values; true means
// a dark title bar.
struct FakePainter : TitleBarPainter {
    std::vector<bool> calls;
    void setDarkTitleBar(QWidget*, bool dark) override { calls.push_back(dark); }
};

// Starts successfully but never calls the sample callback, so a recording counts as running while
// it stays at zero samples.
struct SilentInput : AudioInput {
    bool on = false;
    bool open() override { return true; }
    bool start(std::function<void(ByteView)>) override { return on = true; }
    void stop() override { on = false; }
    bool capturing() const override { return on; }
    void close() override {}
};

// The tests that open a window successfully need the module to be built into this folder
// beforehand.
std::string builtDataFolder() { return std::string(VELMORA_BINARY_DIR) + "/bin/data"; }

class HostWindowTest : public ::testing::Test {
protected:
    void SetUp() override { toolkit::testing::application(); }
    // Bundles made by separate calls share the fixture's theme and painter, so two windows in one
    // test report to the same painter. The message box lambda holds the fixture's address, so a
    // bundle must not be used after the fixture is gone.
    HostServices services() {
        HostServices s;
        s.theme = theme;
        s.titleBar = painter;
        s.audio = [] { return std::make_unique<SilentInput>(); };
        s.tempFolder = home.path("tmp");
        s.ownerRuntime = OwnerRuntimeLocations::system();
        s.messageBox = [this](const std::string& text, MessageIcon) { messages.push_back(text); };
        return s;
    }
    testing::TestHome home;
    std::shared_ptr<FakeTheme> theme = std::make_shared<FakeTheme>();
    std::shared_ptr<FakePainter> painter = std::make_shared<FakePainter>();
    std::vector<std::string> messages;
};

TEST_F(HostWindowTest, OpensWithTheViewAndTheFourChannels) {
    HostWindow window(toolkit::EngineProject::fromDataFolder(builtDataFolder()), false, services());
    ASSERT_TRUE(window.openWindow("Velmora Network", 10, 10, 1320, 900));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Velmora Network");
    // The offscreen screen is smaller than the window: it fills the work area.
    QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    // Each side is limited on its own: a work area of 1600 x 800 gives a window of 1320 x 800.
    if (work.width() < 1320 || work.height() < 900) {
        EXPECT_EQ(window.geometry().size(), QSize(std::min(1320, work.width()), std::min(900, work.height())));
    }
    toolkit::EngineMessenger* m = window.messenger();
    ASSERT_NE(m, nullptr);
    for (const char* name : {kVoiceChannel, kDesktopChannel, kDeviceVaultChannel, kOwnerRuntimeChannel}) {
        EXPECT_TRUE(m->hasHandler(name)) << name;
    }
    EXPECT_EQ(window.viewController()->view()->parentWidget(), &window);
    // The entry result is read only once the engine reports that it has started, so the wait has
    // to come first.
    ASSERT_TRUE(toolkit::testing::spinUntil([&] { return window.viewController()->engine()->started(); }));
    EXPECT_EQ(window.viewController()->engine()->entryResult(), 0);
    EXPECT_EQ(call(*m, kOwnerRuntimeChannel, "paths").kind, MethodReply::Kind::Success);
    // The method name exists on another channel, but nothing handles this channel name, so the
    // reply is "not implemented" and not an error.
    EXPECT_EQ(call(*m, "zarnith_pult/other", "paths").kind, MethodReply::Kind::NotImplemented);
}

TEST_F(HostWindowTest, BackgroundWindowIsNeverShownButFullyCreated) {
    HostWindow window(toolkit::EngineProject::fromDataFolder(builtDataFolder()), true, services());
    // Opening still reports success for a background window, so the result says that the content
    // exists and not that anything is visible.
    ASSERT_TRUE(window.openWindow("Velmora Network", 10, 10, 1320, 900));
    EXPECT_FALSE(window.isVisible());
    ASSERT_NE(window.messenger(), nullptr);
    EXPECT_TRUE(window.messenger()->hasHandler(kDeviceVaultChannel));
}

TEST_F(HostWindowTest, TitleBarFollowsTheAppTheme) {
    // Set before opening, because the first paint takes the preference as it is then. The painter
    // gets the opposite value: light false becomes dark true.
    theme->light = false;
    HostWindow dark(toolkit::EngineProject::fromDataFolder(builtDataFolder()), true, services());
    ASSERT_TRUE(dark.openWindow("t", 10, 10, 1320, 900));
    EXPECT_EQ(painter->calls, (std::vector<bool>{true}));
    theme->light = true;
    ASSERT_TRUE(theme->changed);
    theme->changed();
    EXPECT_EQ(painter->calls, (std::vector<bool>{true, false}));
    // The event repaints even though the preference has not changed since the last call. sendEvent
    // delivers before it returns, so the third call can be counted at once.
    QEvent change(QEvent::ThemeChange);
    QCoreApplication::sendEvent(&dark, &change);
    EXPECT_EQ(painter->calls.size(), 3u);

    // The first window is still alive and its calls are in the shared painter, so they are cleared
    // before the second window is judged.
    painter->calls.clear();
    theme->light.reset();  // unreadable: nothing changes
    HostWindow plain(toolkit::EngineProject::fromDataFolder(builtDataFolder()), true, services());
    ASSERT_TRUE(plain.openWindow("t", 10, 10, 1320, 900));
    EXPECT_TRUE(painter->calls.empty());
}

TEST_F(HostWindowTest, ClosingDiscardsTheRecordingAndDropsEverything) {
    HostWindow window(toolkit::EngineProject::fromDataFolder(builtDataFolder()), false, services());
    ASSERT_TRUE(window.openWindow("t", 10, 10, 1320, 900));
    // Starting creates the temporary file at once, so it exists although the silent input delivers
    // no samples.
    ASSERT_EQ(call(*window.messenger(), kVoiceChannel, "start"), MethodReply::success());
    // Copied into a string of its own, because closing drops the voice channel that holds the
    // path.
    std::string recording = window.voiceChannel()->session().path();
    ASSERT_TRUE(std::filesystem::exists(recording));
    window.close();
    // The window object is still alive here, so the content was dropped by the close and not by
    // the destructor.
    EXPECT_TRUE(window.contentReleased());
    EXPECT_FALSE(std::filesystem::exists(recording));
}

TEST_F(HostWindowTest, MissingModuleFailsToOpen) {
    // The folder exists but is empty, so the failure comes from the missing module and not from a
    // missing folder.
    std::filesystem::create_directories(home.path("empty/data"));
    HostWindow window(toolkit::EngineProject::fromDataFolder(home.path("empty/data")), false, services());
    EXPECT_FALSE(window.openWindow("t", 10, 10, 1320, 900));
    EXPECT_TRUE(window.contentReleased());
    EXPECT_EQ(runDrevanto(home.path("empty"), {}, services()), 1);
    EXPECT_TRUE(messages.empty());  // no message box for a window that did not open
}

TEST_F(HostWindowTest, StartUpRefusalsShowTheirMessages) {
    EXPECT_EQ(runDrevanto("", {}, services()), 1);
    EXPECT_EQ(runDrevanto(home.path("no-such-folder"), {}, services()), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{kFolderMessage, kFolderMessage}));

    messages.clear();
    // The flag file is empty; its presence together with the background switch is enough for the
    // refusal.
    std::filesystem::create_directories(home.path("console/data"));
    std::ofstream(home.path("console/data/pult-client.flag")).flush();
    EXPECT_EQ(runDrevanto(home.path("console"), {"--background-node"}, services()), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{kNodeMessage}));
}

TEST_F(HostWindowTest, ActivationOnlyForAMarkedWindow) {
    HostWindow window(toolkit::EngineProject::fromDataFolder(builtDataFolder()), false, services());
    ASSERT_TRUE(window.openWindow("t", 10, 10, 1320, 900));
    // Being open and visible is not enough: without the mark the request is refused.
    EXPECT_FALSE(window.activateFromSecondStart());
    // Minimized first, so that the last check proves a real restore and not just a window that was
    // never hidden.
    window.showMinimized();
    window.markControlWindow(42);
    EXPECT_EQ(window.property(kControlProfileProperty).toULongLong(), 42u);
    EXPECT_TRUE(window.activateFromSecondStart());
    EXPECT_FALSE(window.isMinimized());
}

}  // namespace
}  // namespace velmora::host
