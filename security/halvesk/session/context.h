// The cancellation context of one exchange: an optional deadline and, for a cancellable
// context, a cancel that runs the actions registered by whoever is waiting on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "security/broker/conn.h"

namespace velmora::halvesk {

class Context {
public:
    // Never cancelled, no deadline.
    Context() = default;
    static Context cancellable(std::optional<broker::Deadline> deadline = std::nullopt);

    std::optional<broker::Deadline> deadline() const { return deadline_; }
    // Cancels the context once; the registered actions run on the calling thread.
    void cancel() const;
    // "context_cancelled" once cancelled, "context_deadline_exceeded" once the deadline passed.
    Status err() const;

    // Runs action once if the context is cancelled while the returned guard lives; at once when
    // it already is. Dropping the guard unregisters it.
    [[nodiscard]] std::shared_ptr<void> onCancel(std::function<void()> action) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::optional<broker::Deadline> deadline_;
};

}  // namespace velmora::halvesk
