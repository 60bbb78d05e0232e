/*
 * Turns a messenger's byte messages into method calls and replies with the standard codec. An
 * incoming message is decoded in the closure that setMethodCallHandler installs and goes to the
 * handler with a MethodResult that owns the reply; invokeMethod goes the other way, encoding a
 * call and decoding the bytes that come back.
 */
#include "toolkit/method_channel.h"

namespace velmora::toolkit {

MethodResult::~MethodResult() {
    if (!answered_) {
        answer(MethodReply::notImplemented());
    }
}

void MethodResult::success(Value value) { answer(MethodReply::success(std::move(value))); }

void MethodResult::error(const std::string& code, const std::string& message, Value details) {
    answer(MethodReply::error(code, message, std::move(details)));
}

void MethodResult::notImplemented() { answer(MethodReply::notImplemented()); }

void MethodResult::answer(const MethodReply& reply) {
    if (answered_) {
        return;
    }
    answered_ = true;
    if (reply_) {
        reply_(encodeReply(reply));
    }
}

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
    if (installed_ && messenger_) {
        messenger_->removeMessageHandler(name_, this);
    }
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!handler) {
        // Passing this as the owner leaves a handler that another channel has since installed
        // under the same name.
        messenger_->removeMessageHandler(name_, this);
        installed_ = false;
        return;
    }
    auto shared = std::make_shared<MethodCallHandler>(std::move(handler));
    // The closure shares the handler and does not capture the channel, so it needs nothing from a
    // channel that has been destroyed.
    messenger_->setMessageHandler(name_, [shared](Bytes message, BinaryReply reply) {
        auto result = std::make_unique<MethodResult>(std::move(reply));
        std::optional<MethodCall> call = decodeMethodCall(message);
        if (!call) {
            result->error("malformed_call", "Malformed method call");
            return;
        }
        (*shared)(*call, std::move(result));
    }, this);
    installed_ = true;
}

void MethodChannel::invokeMethod(const std::string& method, Value arguments, MethodReplyCallback callback) {
    messenger_->send(name_, encodeMethodCall(MethodCall{method, std::move(arguments)}),
                     [callback = std::move(callback)](Bytes reply) {
                         if (!callback) {
                             return;
                         }
                         std::optional<MethodReply> decoded = decodeReply(reply);
                         // Empty bytes decode to not-implemented, so a channel without a handler
                         // is not reported as malformed.
                         callback(decoded ? std::move(*decoded)
                                          : MethodReply::error("malformed_reply", "Malformed method reply"));
                     });
}

}  // namespace velmora::toolkit
