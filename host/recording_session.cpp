/*
 * Gathers samples in memory while the device runs and writes them to disk only at stop, into a
 * temporary file created at start. A set input_ marks the session as open, capped_ means the
 * length limit ended the capture, and saved_ means the file is complete. The session stays open
 * after stop, so a new start answers Busy until discard has returned everything to idle.
 */
#include "host/recording_session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/file.h"

namespace velmora::host {

using toolkit::Value;

namespace {

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low byte first, as WAV requires: 16000 is 0x3E80 and is stored as 80 3E 00 00.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
void putTag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(tag[i]));
    }
}

}  // namespace

Bytes wavHeader(std::uint32_t dataBytes) {
    Bytes h;
    h.reserve(44);
    putTag(h, "RIFF");
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36, so one second of sound
    // gives 36 + 32000 = 32036.
    put32(h, 36 + dataBytes);
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    put32(h, 16);
    put16(h, 1);      // PCM
    put16(h, 1);      // mono
    put32(h, 16000);  // samples per second
    put32(h, 32000);  // bytes per second
    put16(h, 2);      // block alignment
    put16(h, 16);     // bits per sample
    putTag(h, "data");
    put32(h, dataBytes);
    return h;
}

RecordingSession::RecordingSession(AudioInputFactory factory, std::string tempFolder)
    : factory_(std::move(factory)), tempFolder_(std::move(tempFolder)) {}

RecordingSession::~RecordingSession() { discard(); }

RecordingSession::StartError RecordingSession::start() {
    if (input_) {
        return StartError::Busy;
    }
    discard();
    std::string pattern = tempFolder_ + "/mkvXXXXXX.tmp";
    // mkostemps replaces the six X in place, so pattern then holds the real name; 4 is the length
    // of ".tmp". An empty folder is refused because the pattern would otherwise point at the root.
    int fd = tempFolder_.empty() ? -1 : ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        return StartError::TempFile;
    }
    ::close(fd);
    path_ = pattern;
    std::unique_ptr<AudioInput> input = factory_ ? factory_() : nullptr;
    if (!input || !input->open()) {
        discard();
        return StartError::Device;
    }
    // Set before the device starts, since onSamples drops what arrives while input_ is null and
    // discard needs it to stop and close the device.
    input_ = std::move(input);
    if (!input_->start([this](ByteView s) { onSamples(s); })) {
        discard();
        return StartError::Format;
    }
    return StartError::None;
}

void RecordingSession::onSamples(ByteView s) {
    if (!input_ || saved_ || capped_) {
        return;
    }
    // Cannot wrap below zero, because samples_ never grows past the cap of 9600000 bytes. With
    // 9599000 bytes held and 3200 offered, 1000 are kept.
    std::size_t room = kMaxRecordingBytes - samples_.size();
    std::size_t take = std::min(room, s.size());
    samples_.insert(samples_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(take));
    if (samples_.size() >= kMaxRecordingBytes) {
        capped_ = true;  // the device stops by itself at the cap
        input_->stop();
    }
}

// Two bytes make a sample: 48000 bytes are 24000 samples, or 1500 ms. The cast comes before the
// multiplication because a full recording reaches 4800000 * 1000, too much for 32 bits.
std::int64_t RecordingSession::positionMs() const {
    return static_cast<std::int64_t>(samples_.size() / 2) * 1000 / 16000;
}

RecordingSession::StopError RecordingSession::stop(Value& answer) {
    if (!input_) {
        return StopError::NotStarted;
    }
    // A repeated stop skips the writing and answers with the same path. After a failed save the
    // samples are still held, so another stop writes the file again from the beginning.
    if (!saved_) {
        input_->stop();
        Bytes file = wavHeader(static_cast<std::uint32_t>(samples_.size()));
        file.insert(file.end(), samples_.begin(), samples_.end());
        fs::Fd fd = fs::openNoFollow(path_, O_WRONLY | O_TRUNC);
        if (!fd || !fs::writeAll(fd.get(), file) || !fs::fsyncFd(fd.get())) {
            return StopError::Save;
        }
        saved_ = true;
    }
    // Taken after saved_ is set, so "ready" is judged by the file on disk.
    toolkit::Map m = *state().map();
    m.push_back({Value("path"), Value(path_)});
    answer = Value(std::move(m));
    return StopError::None;
}

Value RecordingSession::state() const {
    bool open = input_ != nullptr;
    bool recording = open && !saved_ && !capped_ && input_->capturing();
    std::int64_t position = open ? positionMs() : 0;
    std::int32_t seconds = static_cast<std::int32_t>(std::min<std::int64_t>(position / 1000, 300));
    bool ready = open && !recording && position > 0;
    // 45 bytes are the header and at least one byte of sound; a full recording has 9600044 bytes
    // and stays below the upper limit.
    if (saved_) {
        struct stat st {};
        ready = ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kMinReadyFile &&
                static_cast<std::uint64_t>(st.st_size) <= kMaxReadyFile;
    }
    return toolkit::makeMap({
        {"recording", Value(recording)},
        {"ready", Value(ready)},
        {"seconds", Value(seconds)},
        {"level", Value(std::int32_t{0})},
        {"reason", Value(ready ? kReadyReason : kIdleReason)},
    });
}

// Can be called in any state, also twice in a row. The device is stopped before the samples are
// wiped, and the file is removed whether or not it was saved.
void RecordingSession::discard() {
    if (input_) {
        input_->stop();
        input_->close();
        input_.reset();
    }
    saved_ = false;
    capped_ = false;
    wipe(samples_);
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

}  // namespace velmora::host
