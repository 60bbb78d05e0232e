// A caller's deadline and cancellation, handed down to every blocking step of a call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace velmora::wake {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

class Context {
public:
    // No deadline; ends only when cancelled.
    static Context background();
    static Context withDeadline(Deadline at);
    static Context withTimeout(SteadyClock::duration d) { return withDeadline(SteadyClock::now() + d); }

    // Safe from any thread; every copy of this context sees it.
    void cancel() const;
    bool cancelled() const;
    // Cancelled or past the deadline.
    bool done() const;
    std::optional<Deadline> deadline() const;
    // The earlier of the context's deadline and `other`.
    Deadline clamp(Deadline other) const;
    // Becomes readable once cancelled; for poll().
    int cancelFd() const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace velmora::wake
