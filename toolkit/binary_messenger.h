// The engine's message transport: named channels carrying byte messages, each answered once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "base/bytes.h"

namespace velmora::toolkit {

// Receives the reply bytes; empty bytes mean that nothing handled the message.
using BinaryReply = std::function<void(Bytes reply)>;
// Handles one message; must call reply exactly once, on the messenger's thread or any other.
using BinaryHandler = std::function<void(Bytes message, BinaryReply reply)>;

class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // Delivers the message to the channel's handler later on the messenger's thread; the reply
    // comes back on that thread too. A channel without a handler replies with empty bytes.
    virtual void send(const std::string& channel, Bytes message, BinaryReply reply) = 0;
    // Installs the channel's handler on behalf of owner, replacing any earlier one.
    virtual void setMessageHandler(const std::string& channel, BinaryHandler handler, const void* owner) = 0;
    // Removes the channel's handler if owner installed it (a newer owner's stays).
    virtual void removeMessageHandler(const std::string& channel, const void* owner) = 0;
};

// The messenger of one engine, bound to the thread that creates it (the UI thread).
class EngineMessenger : public BinaryMessenger {
public:
    EngineMessenger();
    ~EngineMessenger() override;

    void send(const std::string& channel, Bytes message, BinaryReply reply) override;
    void setMessageHandler(const std::string& channel, BinaryHandler handler, const void* owner) override;
    void removeMessageHandler(const std::string& channel, const void* owner) override;

    bool hasHandler(const std::string& channel) const { return handlers_.count(channel) != 0; }

private:
    void deliver(const std::string& channel, Bytes message, BinaryReply reply);

    std::unique_ptr<QObject> context_;  // the thread anchor of queued deliveries
    struct Entry {
        std::shared_ptr<BinaryHandler> handler;
        const void* owner;
    };
    std::map<std::string, Entry> handlers_;
};

}  // namespace velmora::toolkit
