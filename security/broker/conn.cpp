/*
 * Splits a connection's bytes into lines and provides an in-memory pipe without a buffer of its
 * own. Both pipe ends share one mutex, one condition variable and one closed flag. A writer
 * publishes a view of its bytes and sleeps; the reader copies out of that view, shrinks it and
 * wakes the writer once it is empty. Each end waits under its own deadline, while closing or
 * destroying either end wakes and fails both.
 */
#include "security/broker/conn.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace velmora::broker {

LineReader::LineReader(Conn& conn, std::size_t capacity) : conn_(conn), capacity_(capacity) {}

Result<std::string> LineReader::readLine() {
    std::size_t scanned = 0;
    for (;;) {
        // The first pass starts at 0 because an earlier read may have left whole lines behind;
        // later passes look at new bytes only.
        auto lf = buffer_.find('\n', scanned);
        if (lf != std::string::npos) {
            std::string line = buffer_.substr(0, lf + 1);
            buffer_.erase(0, lf + 1);
            return line;
        }
        scanned = buffer_.size();
        if (buffer_.size() >= capacity_) return reject("io_line_too_long");
        const std::size_t before = buffer_.size();
        // The buffer grows to full capacity so the connection can write straight into it, then is
        // cut back to what arrived. A failed read leaves the earlier bytes in place.
        buffer_.resize(capacity_);
        auto n = conn_.read(buffer_.data() + before, capacity_ - before);
        buffer_.resize(before + (n ? *n : 0));
        if (!n) return n.error();
    }
}

namespace {

// The state two ends share. Each direction holds at most one write in progress; its writer waits
// until the reader has taken every byte.
struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    // toward[i] carries bytes to side i: side 0 reads toward[0] and writes toward[1].
    struct Direction {
        std::string_view pending;  // bytes of the write in progress not yet read
        bool writing = false;
    } toward[2];
};

class PipeEnd final : public Conn {
public:
    PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
    ~PipeEnd() override { close(); }

    Result<std::size_t> read(char* buffer, std::size_t capacity) override {
        std::unique_lock lock(s_->mu);
        auto& in = s_->toward[side_];
        if (!waitFor(lock, [&] { return s_->closed || !in.pending.empty(); })) return reject("io_deadline");
        if (s_->closed) return reject("io_closed");
        const std::size_t n = std::min(capacity, in.pending.size());
        std::memcpy(buffer, in.pending.data(), n);
        in.pending.remove_prefix(n);
        if (in.pending.empty()) s_->cv.notify_all();
        return n;
    }

    Status write(std::string_view bytes) override {
        std::unique_lock lock(s_->mu);
        auto& out = s_->toward[1 - side_];
        if (!waitFor(lock, [&] { return s_->closed || !out.writing; })) return reject("io_deadline");
        if (s_->closed) return reject("io_closed");
        // An empty view means "all read", so an empty write has nothing to wait for.
        if (bytes.empty()) return {};
        out.writing = true;
        out.pending = bytes;
        s_->cv.notify_all();
        const bool done = waitFor(lock, [&] { return s_->closed || out.pending.empty(); });
        const bool delivered = out.pending.empty();
        // The view points into the caller's memory, so it must be dropped under the lock before a
        // failed write returns; otherwise the reader could copy from freed bytes.
        out.pending = {};
        out.writing = false;
        s_->cv.notify_all();
        if (delivered) return {};
        return reject(done ? "io_closed" : "io_deadline");
    }

    void setDeadline(Deadline deadline) override {
        std::lock_guard lock(s_->mu);
        deadline_ = deadline;
        s_->cv.notify_all();
    }

    void close() override {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        s_->cv.notify_all();
    }

private:
    // Tests ready() before the clock, so a passed deadline fails only an operation that would have
    // to wait.
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, Pred ready) {
        for (;;) {
            if (ready()) return true;
            if (!deadline_) {
                s_->cv.wait(lock);
            } else if (s_->cv.wait_until(lock, *deadline_) == std::cv_status::timeout && !ready()) {
                // setDeadline may have moved the deadline during the wait, so the current one is
                // checked before giving up.
                if (std::chrono::steady_clock::now() >= *deadline_) return false;
            }
        }
    }

    std::shared_ptr<Shared> s_;
    int side_;
    std::optional<Deadline> deadline_;  // guarded by s_->mu
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> makePipe() {
    auto s = std::make_shared<Shared>();
    return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace velmora::broker
