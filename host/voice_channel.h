// The channel "zarnith_pult/voice": records the microphone into a temporary WAV file.
#pragma once

#include <memory>

#include "host/desktop_services.h"
#include "host/recording_session.h"
#include "toolkit/method_channel.h"

namespace velmora::host {

inline constexpr const char* kVoiceChannel = "zarnith_pult/voice";

// The channel and the recording it drives; dropping it discards the recording.
class VoiceChannel {
public:
    VoiceChannel(toolkit::BinaryMessenger* messenger, AudioInputFactory audio, std::shared_ptr<ShellOpener> opener,
                 std::string tempFolder);
    RecordingSession& session() { return *session_; }
    void discardRecording() { session_->discard(); }

private:
    std::shared_ptr<RecordingSession> session_;
    std::unique_ptr<toolkit::MethodChannel> channel_;
};

// The folder of temporary files ($TMPDIR, else /tmp).
std::string temporaryFolder();

}  // namespace velmora::host
