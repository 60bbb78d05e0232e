/*
 * Drives a real VoiceChannel through its messenger, with a hand-fed microphone in place of the
 * audio device and real files in a temporary home. Calls made with v() go through the channel's
 * own handler, while mic.feed() plays the device delivering samples. The fake's state sits in the
 * fixture, outside the input objects the factory creates, so a test can arrange failures before a
 * start and inspect the device after a stop or a drop.
 */
#include "host/voice_channel.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "host/test_env.h"
#include "toolkit/test_support.h"

namespace velmora::host {
namespace {

using toolkit::MethodReply;
using toolkit::Value;
using toolkit::testing::call;

// A microphone the test feeds by hand.
struct FakeMicrophone {
    bool deviceAvailable = true;
    bool formatSupported = true;
    bool capturing = false;
    int opened = 0;
    std::function<void(ByteView)> sink;

    // Byte i holds i modulo 256, so a test can tell from a value where in the block it was. The
    // block is dropped silently unless capture is running and a sink is set.
    void feed(std::size_t bytes) {
        Bytes b(bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            b[i] = static_cast<std::uint8_t>(i);
        }
        if (capturing && sink) {
            sink(b);
        }
    }
};

// Holds only a reference, so the FakeMicrophone must outlive each input made for it.
class FakeInput : public AudioInput {
public:
    explicit FakeInput(FakeMicrophone& m) : m_(m) {}
    bool open() override {
        ++m_.opened;
        return m_.deviceAvailable;
    }
    bool start(std::function<void(ByteView)> sink) override {
        if (!m_.formatSupported) {
            return false;
        }
        m_.sink = std::move(sink);
        m_.capturing = true;
        return true;
    }
    // Lowers the flag and leaves the sink to close(), so a stop made from within the sink does not
    // destroy the function being run.
    void stop() override { m_.capturing = false; }
    bool capturing() const override { return m_.capturing; }
    void close() override { m_.sink = nullptr; }

private:
    FakeMicrophone& m_;
};

struct SettingsOpener : ShellOpener {
    bool ok = true;
    bool openUrl(const std::string&) override { return false; }
    bool openDirectory(const std::string&) override { return false; }
    bool openMicrophoneSettings() override { return ok; }
};

// The reason follows ready alone, so a recording in progress is expected to carry the idle reason.
// The level is expected to be 0 in each state compared.
Value stateMap(bool recording, bool ready, int seconds) {
    return toolkit::makeMap({
        {"recording", Value(recording)},
        {"ready", Value(ready)},
        {"seconds", Value(std::int32_t{seconds})},
        {"level", Value(std::int32_t{0})},
        {"reason", Value(ready ? kReadyReason : kIdleReason)},
    });
}

class VoiceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        toolkit::testing::application();
        voice = std::make_unique<VoiceChannel>(
            &messenger, [this] { return std::make_unique<FakeInput>(mic); }, opener, home.path("tmp"));
    }
    MethodReply v(const std::string& method) { return call(messenger, kVoiceChannel, method); }
    std::vector<std::string> tempFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(home.path("tmp"))) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }

    testing::TestHome home;
    toolkit::EngineMessenger messenger;
    FakeMicrophone mic;
    std::shared_ptr<SettingsOpener> opener = std::make_shared<SettingsOpener>();
    // Declared last and so destroyed first, while the messenger, microphone and folder it uses
    // still exist.
    std::unique_ptr<VoiceChannel> voice;
};

TEST_F(VoiceChannelTest, RecordStopAndCancel) {
    EXPECT_EQ(v("state"), MethodReply::success(stateMap(false, false, 0)));
    EXPECT_EQ(v("start"), MethodReply::success());
    ASSERT_EQ(tempFiles().size(), 1u);
    // rfind with start 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(tempFiles()[0].rfind("mkv", 0), 0u);
    // One second is 16000 samples of 2 bytes, so 64100 bytes are 2.003 seconds and are reported as
    // 2.
    mic.feed(32000 * 2 + 100);  // a little over two seconds
    EXPECT_EQ(v("state"), MethodReply::success(stateMap(true, false, 2)));
    EXPECT_EQ(v("start"), MethodReply::error("voice_busy", "Микрофон занят другой записью Velmora. Завершите или отмените её."));

    MethodReply stopped = v("stop");
    ASSERT_EQ(stopped.kind, MethodReply::Kind::Success);
    const std::string* path = stopped.value.find("path")->string();
    ASSERT_NE(path, nullptr);
    Value expected = stateMap(false, true, 2);
    expected.storage().emplace<toolkit::Map>(*expected.map()).push_back({Value("path"), Value(*path)});
    EXPECT_EQ(stopped.value, expected);

    // The file is a 16 kHz mono PCM16 WAV holding exactly the samples.
    std::ifstream in(*path, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(wav.size(), 44u + 64100u);
    Bytes header = wavHeader(64100);
    EXPECT_EQ(wav.substr(0, 44), std::string(header.begin(), header.end()));
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The samples begin at offset 44 and byte 5 of the block was fed as 5, so a shifted payload
    // would show here.
    EXPECT_EQ(static_cast<std::uint8_t>(wav[44 + 5]), 5);

    // A second stop answers the same map and does not save again.
    mic.feed(1000);
    // Whole replies are compared, so the path and the seconds must be unchanged despite the extra
    // feed.
    EXPECT_EQ(v("stop"), stopped);
    // A finished recording still occupies the session, and a new start is refused until the cancel
    // below.
    EXPECT_EQ(v("start"), MethodReply::error("voice_busy", "Микрофон занят другой записью Velmora. Завершите или отмените её."));

    EXPECT_EQ(v("cancel"), MethodReply::success());
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_EQ(v("state"), MethodReply::success(stateMap(false, false, 0)));
    EXPECT_EQ(v("cancel"), MethodReply::success());
}

TEST_F(VoiceChannelTest, FiveMinuteCapStopsTheRecording) {
    ASSERT_EQ(v("start"), MethodReply::success());
    // Feeds 301 one-second blocks against a limit of 300: the last must add nothing, and the
    // device must be stopped before any stop call is made.
    for (int i = 0; i < 301; ++i) {
        mic.feed(32000);
    }
    EXPECT_FALSE(mic.capturing);
    EXPECT_EQ(v("state"), MethodReply::success(stateMap(false, true, 300)));
    MethodReply stopped = v("stop");
    ASSERT_EQ(stopped.kind, MethodReply::Kind::Success);
    EXPECT_EQ(std::filesystem::file_size(*stopped.value.find("path")->string()), 44u + kMaxRecordingBytes);
}

TEST_F(VoiceChannelTest, EmptyRecordingIsNotReady) {
    ASSERT_EQ(v("start"), MethodReply::success());
    // With no samples stop still succeeds and leaves a file of just the 44-byte header, but ready
    // stays false.
    MethodReply stopped = v("stop");
    ASSERT_EQ(stopped.kind, MethodReply::Kind::Success);
    EXPECT_EQ(*stopped.value.find("ready"), Value(false));
    EXPECT_EQ(*stopped.value.find("reason"), Value(kIdleReason));
    EXPECT_EQ(std::filesystem::file_size(*stopped.value.find("path")->string()), 44u);
}

TEST_F(VoiceChannelTest, StartFailuresLeaveNothingBehind) {
    EXPECT_EQ(v("stop"), MethodReply::error("microphone", "Запись не начата"));
    mic.deviceAvailable = false;
    EXPECT_EQ(v("start"), MethodReply::error("microphone",
                                             "Микрофон недоступен. Проверьте разрешение Windows на доступ приложений к микрофону."));
    EXPECT_TRUE(tempFiles().empty());
    // The device works again before the format is refused, so the next error cannot come from
    // open().
    mic.deviceAvailable = true;
    mic.formatSupported = false;
    EXPECT_EQ(v("start"), MethodReply::error("microphone", "Не удалось начать запись PCM16. Проверьте выбранный микрофон."));
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_FALSE(voice->session().deviceOpen());

    // Registers on the same messenger under the same name, so the start below is answered by this
    // channel and not by the fixture's.
    auto noTemp = std::make_unique<VoiceChannel>(
        &messenger, [this] { return std::make_unique<FakeInput>(mic); }, opener, home.path("missing-folder"));
    // Device and format both work now, which leaves the missing folder as the cause of the
    // failure.
    mic.formatSupported = true;
    EXPECT_EQ(v("start"), MethodReply::error("microphone", "Не удалось создать временную запись"));
}

TEST_F(VoiceChannelTest, FailedSaveKeepsTheRecordingForAnotherStop) {
    ASSERT_EQ(v("start"), MethodReply::success());
    mic.feed(3200);
    std::string path = voice->session().path();
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // nothing can be written there now
    EXPECT_EQ(v("stop"), MethodReply::error("microphone", "Не удалось сохранить запись"));
    EXPECT_TRUE(voice->session().deviceOpen());
    std::filesystem::remove(path);
    // The replacement file is empty, so the 3200 bytes in the final size must come from what the
    // session kept and not from the first file.
    std::ofstream(path).flush();
    MethodReply stopped = v("stop");
    ASSERT_EQ(stopped.kind, MethodReply::Kind::Success);
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 3200u);
}

TEST_F(VoiceChannelTest, MicrophoneSettingsAndUnknownMethods) {
    EXPECT_EQ(v("openMicrophoneSettings"), MethodReply::success());
    opener->ok = false;
    EXPECT_EQ(v("openMicrophoneSettings"), MethodReply::error("settings", "Не удалось открыть настройки микрофона Windows"));
    EXPECT_EQ(v("record").kind, MethodReply::Kind::NotImplemented);
}

TEST_F(VoiceChannelTest, DroppingTheChannelDiscardsTheRecording) {
    ASSERT_EQ(v("start"), MethodReply::success());
    mic.feed(100);
    std::string path = voice->session().path();
    ASSERT_TRUE(std::filesystem::exists(path));
    // Releases the session, which has to stop the device and delete the file. A later call must
    // get NotImplemented and not reach a dead session.
    voice.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(mic.capturing);
    EXPECT_EQ(v("state").kind, MethodReply::Kind::NotImplemented);
}

}  // namespace
}  // namespace velmora::host
