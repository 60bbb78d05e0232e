/*
 * Implements cancellation that copies of a Context share through one State, whose mutex guards the
 * flag and the registered actions. An action leaves the map either when its guard is dropped or
 * when cancel takes the whole map. A default Context has no State, so cancel does nothing and
 * onCancel returns null. A passing deadline shows only in err and runs no action.
 */
#include "security/halvesk/session/context.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::halvesk {

struct Context::State {
    std::mutex mu;
    bool cancelled = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> actions;
};

Context Context::cancellable(std::optional<broker::Deadline> deadline) {
    Context c;
    c.state_ = std::make_shared<State>();
    c.deadline_ = deadline;
    return c;
}

void Context::cancel() const {
    if (!state_) return;
    std::map<std::uint64_t, std::function<void()>> actions;
    {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return;
        state_->cancelled = true;
        actions.swap(state_->actions);
    }
    // Runs after the lock is released, so an action may call err or drop its own guard without
    // deadlocking.
    for (auto& [id, action] : actions) action();
}

Status Context::err() const {
    if (state_) {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return reject("context_cancelled");
    }
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return reject("context_deadline_exceeded");
    return {};
}

std::shared_ptr<void> Context::onCancel(std::function<void()> action) const {
    if (!state_) return nullptr;
    std::unique_lock lock(state_->mu);
    if (state_->cancelled) {
        lock.unlock();
        action();
        return nullptr;
    }
    const std::uint64_t id = state_->next++;
    state_->actions.emplace(id, std::move(action));
    std::weak_ptr<State> weak = state_;
    // The pointer is null but the deleter still runs when the last copy goes.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto s = weak.lock()) {
            std::lock_guard guard(s->mu);
            s->actions.erase(id);
        }
    });
}

}  // namespace velmora::halvesk
