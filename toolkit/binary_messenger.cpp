/*
 * Carries binary messages to handlers registered by channel name, on the thread its context object
 * belongs to. send() only queues, so a handler never runs inside the sender's call, and deliver()
 * looks the handler up at delivery: one set after send() can still receive the message. A channel
 * without a handler is answered with empty bytes.
 */
#include "toolkit/binary_messenger.h"

#include <atomic>

#include <QMetaObject>
#include <QThread>

namespace velmora::toolkit {

EngineMessenger::EngineMessenger() : context_(std::make_unique<QObject>()) {}

EngineMessenger::~EngineMessenger() = default;

void EngineMessenger::send(const std::string& channel, Bytes message, BinaryReply reply) {
    // The context object is the receiver, so Qt drops calls still queued when it is destroyed; the
    // captured this depends on that.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, channel, message = std::move(message), reply = std::move(reply)]() mutable {
            deliver(channel, std::move(message), std::move(reply));
        },
        Qt::QueuedConnection);
}

void EngineMessenger::setMessageHandler(const std::string& channel, BinaryHandler handler,
                                        const void* owner) {
    if (!handler) {
        removeMessageHandler(channel, owner);
        return;
    }
    // Replaces an earlier handler, whoever owned it.
    handlers_[channel] = Entry{std::make_shared<BinaryHandler>(std::move(handler)), owner};
}

void EngineMessenger::removeMessageHandler(const std::string& channel, const void* owner) {
    auto it = handlers_.find(channel);
    // If B has replaced A's handler, a late removal by A finds another owner and leaves B's in
    // place.
    if (it != handlers_.end() && it->second.owner == owner) {
        handlers_.erase(it);
    }
}

void EngineMessenger::deliver(const std::string& channel, Bytes message, BinaryReply reply) {
    // The reply runs once, on this messenger's thread, and never after the messenger is gone.
    QPointer<QObject> anchor(context_.get());
    // Copies of the callback share this flag, and the atomic exchange lets just one call through
    // even when two threads answer together.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<BinaryReply>(std::move(reply));
    BinaryReply once = [anchor, answered, shared](Bytes bytes) {
        if (answered->exchange(true)) {
            return;
        }
        if (!anchor) {
            return;
        }
        if (QThread::currentThread() == anchor->thread()) {
            if (*shared) {
                (*shared)(std::move(bytes));
            }
            return;
        }
        QMetaObject::invokeMethod(
            anchor.data(),
            [shared, bytes = std::move(bytes)]() mutable {
                if (*shared) {
                    (*shared)(std::move(bytes));
                }
            },
            Qt::QueuedConnection);
    };
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        once({});
        return;
    }
    std::shared_ptr<BinaryHandler> handler = it->second.handler;  // survives removal during the call
    (*handler)(std::move(message), std::move(once));
}

}  // namespace velmora::toolkit
