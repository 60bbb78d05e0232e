/*
 * Holds a deadline and a cancel flag in one state shared by the copies of a Context. The deadline
 * is set before the state is handed out and not changed afterwards. Cancellation is told twice: by
 * an atomic flag for code that checks, and by an eventfd for threads asleep in poll().
 */
#include "security/wake/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velmora::wake {

struct Context::State {
    std::optional<Deadline> deadline;
    std::atomic<bool> cancelled{false};
    int fd = -1;
    State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~State() {
        if (fd >= 0) ::close(fd);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(Deadline at) {
    auto s = std::make_shared<State>();
    s->deadline = at;
    return Context(std::move(s));
}

void Context::cancel() const {
    // The flag is set before the write, so a woken thread finds it set. Later calls return here,
    // and the descriptor stays readable because nothing drains it.
    if (state_->cancelled.exchange(true)) return;
    if (state_->fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(state_->fd, &one, sizeof one);
    }
}

bool Context::cancelled() const { return state_->cancelled.load(); }

bool Context::done() const {
    return cancelled() || (state_->deadline && SteadyClock::now() >= *state_->deadline);
}

std::optional<Deadline> Context::deadline() const { return state_->deadline; }

Deadline Context::clamp(Deadline other) const {
    return state_->deadline && *state_->deadline < other ? *state_->deadline : other;
}

int Context::cancelFd() const { return state_->fd; }

}  // namespace velmora::wake
