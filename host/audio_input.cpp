/*
 * Captures the default microphone through Qt Multimedia and hands the raw samples to a callback.
 * open() picks the device and has to come first, since start() fails without one. start() connects
 * the stream's readyRead signal to drain(), and stop() drains once more before it releases the
 * source.
 */
#include "host/audio_input.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

namespace velmora::host {
namespace {

class QtAudioInput : public AudioInput {
public:
    ~QtAudioInput() override { close(); }

    bool open() override {
        device_ = QMediaDevices::defaultAudioInput();
        return !device_.isNull();
    }

    bool start(std::function<void(ByteView)> sink) override {
        QAudioFormat format;
        // One second of sound is 16000 samples of two bytes, 32000 bytes in all.
        format.setSampleRate(16000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        if (device_.isNull() || !device_.isFormatSupported(format)) {
            return false;
        }
        sink_ = std::move(sink);
        source_ = std::make_unique<QAudioSource>(device_, format);
        io_ = source_->start();
        if (!io_ || source_->error() != QAudio::NoError) {
            source_.reset();
            // The stream belongs to the source just destroyed, so the pointer must not outlive it.
            io_ = nullptr;
            return false;
        }
        QObject::connect(io_, &QIODevice::readyRead, io_, [this] { drain(); });
        return true;
    }

    void stop() override {
        if (!source_) {
            return;
        }
        // Has to run before the source stops, while the stream can still be read; otherwise the
        // last samples would be lost.
        drain();
        source_->stop();
        source_.reset();
        io_ = nullptr;
    }

    bool capturing() const override {
        // Idle means that no data is being processed at the moment, not that capture has ended.
        return source_ && (source_->state() == QAudio::ActiveState || source_->state() == QAudio::IdleState);
    }

    void close() override {
        stop();
        device_ = QAudioDevice();
    }

private:
    void drain() {
        if (!io_) {
            return;
        }
        QByteArray data = io_->readAll();
        // The buffer is local to this method, so its bytes are valid only during the sink call.
        if (!data.isEmpty() && sink_) {
            sink_(ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                           static_cast<std::size_t>(data.size())));
        }
    }

    QAudioDevice device_;
    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr;
    std::function<void(ByteView)> sink_;
};

}  // namespace

std::unique_ptr<AudioInput> makeQtAudioInput() { return std::make_unique<QtAudioInput>(); }

}  // namespace velmora::host
