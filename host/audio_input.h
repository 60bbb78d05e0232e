// The microphone as the voice channel uses it. Tests replace it with their own source.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"

namespace velmora::host {

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // Opens the default input device; false when there is none or it cannot be used.
    virtual bool open() = 0;
    // Starts capturing 16 kHz mono PCM16; samples arrive on the UI thread through sink.
    virtual bool start(std::function<void(ByteView samples)> sink) = 0;
    // Stops capturing; samples still buffered are delivered before it returns.
    virtual void stop() = 0;
    virtual bool capturing() const = 0;
    virtual void close() = 0;
};

using AudioInputFactory = std::function<std::unique_ptr<AudioInput>()>;

// The default input of Qt Multimedia.
std::unique_ptr<AudioInput> makeQtAudioInput();

}  // namespace velmora::host
