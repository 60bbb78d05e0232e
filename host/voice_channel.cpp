/*
 * Turns method calls arriving on the voice channel into operations on one recording session and
 * maps each outcome to a reply. The constructor creates the session first, then registers a
 * handler that reaches it through a weak pointer. The handler keeps nothing of its own between
 * calls, so what a call may do depends on the session's state alone.
 */
#include "host/voice_channel.h"

#include <filesystem>

namespace velmora::host {

using toolkit::MethodCall;
using toolkit::MethodResult;
using toolkit::Value;

std::string temporaryFolder() {
    // The error_code overload does not throw on a bad path: if the variable names something that
    // is not a directory, ec is set and /tmp is used.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

VoiceChannel::VoiceChannel(toolkit::BinaryMessenger* messenger, AudioInputFactory audio,
                           std::shared_ptr<ShellOpener> opener, std::string tempFolder)
    : session_(std::make_shared<RecordingSession>(std::move(audio), std::move(tempFolder))),
      channel_(std::make_unique<toolkit::MethodChannel>(messenger, kVoiceChannel)) {
    // A shared pointer in the handler would keep the recording alive after the VoiceChannel is
    // gone. The lock below holds the session just for the length of one call.
    std::weak_ptr<RecordingSession> weak = session_;
    channel_->setMethodCallHandler([weak, opener](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        std::shared_ptr<RecordingSession> session = weak.lock();
        if (!session) {
            result->notImplemented();
            return;
        }
        const std::string& m = call.method;
        if (m == "openMicrophoneSettings") {
            // A missing opener is answered with the same error as one that fails.
            if (opener && opener->openMicrophoneSettings()) {
                result->success();
            } else {
                result->error("settings", "Не удалось открыть настройки микрофона Windows");
            }
        } else if (m == "cancel") {
            session->discard();
            result->success();
        } else if (m == "state") {
            result->success(session->state());
        } else if (m == "start") {
            // The two device errors share the code "microphone" with the file error, so callers
            // can tell them apart only by the text.
            switch (session->start()) {
                case RecordingSession::StartError::None:
                    result->success();
                    break;
                case RecordingSession::StartError::Busy:
                    result->error("voice_busy", "Микрофон занят другой записью Velmora. Завершите или отмените её.");
                    break;
                case RecordingSession::StartError::TempFile:
                    result->error("microphone", "Не удалось создать временную запись");
                    break;
                case RecordingSession::StartError::Device:
                    result->error("microphone",
                                  "Микрофон недоступен. Проверьте разрешение Windows на доступ приложений к микрофону.");
                    break;
                case RecordingSession::StartError::Format:
                    result->error("microphone", "Не удалось начать запись PCM16. Проверьте выбранный микрофон.");
                    break;
            }
        } else if (m == "stop") {
            // Filled by the session and sent on success only; after a failed save the recording is
            // kept, so the caller may send stop again.
            Value answer;
            switch (session->stop(answer)) {
                case RecordingSession::StopError::None:
                    result->success(std::move(answer));
                    break;
                case RecordingSession::StopError::NotStarted:
                    result->error("microphone", "Запись не начата");
                    break;
                case RecordingSession::StopError::Save:
                    result->error("microphone", "Не удалось сохранить запись");
                    break;
            }
        } else {
            result->notImplemented();
        }
    });
}

}  // namespace velmora::host
