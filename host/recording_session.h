// The one voice recording of the process: microphone samples into a temporary WAV file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/audio_input.h"
#include "toolkit/value.h"

namespace velmora::host {

inline constexpr std::int64_t kMaxRecordingMs = 300000;
inline constexpr std::size_t kBytesPerSecond = 32000;  // 16 kHz, mono, 16 bits
inline constexpr std::size_t kMaxRecordingBytes = kMaxRecordingMs / 1000 * kBytesPerSecond;
inline constexpr std::uint64_t kMinReadyFile = 45;
inline constexpr std::uint64_t kMaxReadyFile = 10485760;

inline constexpr const char* kReadyReason = "Запись завершена. Можно распознать.";
inline constexpr const char* kIdleReason = "Запись до пяти минут. Нажмите микрофон для распознавания.";

// The 44-byte header of a PCM WAV file holding dataBytes of 16 kHz mono 16-bit samples.
Bytes wavHeader(std::uint32_t dataBytes);

class RecordingSession {
public:
    enum class StartError { None, Busy, TempFile, Device, Format };
    enum class StopError { None, NotStarted, Save };

    RecordingSession(AudioInputFactory factory, std::string tempFolder);
    ~RecordingSession();

    StartError start();
    // The state with "path" added, or the error.
    StopError stop(toolkit::Value& answer);
    toolkit::Value state() const;
    void discard();

    bool deviceOpen() const { return input_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    void onSamples(ByteView samples);
    std::int64_t positionMs() const;

    AudioInputFactory factory_;
    std::string tempFolder_;
    std::unique_ptr<AudioInput> input_;
    Bytes samples_;
    bool saved_ = false;
    bool capped_ = false;
    std::string path_;
};

}  // namespace velmora::host
