// Named method channels over a binary messenger with the standard method codec.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/standard_codec.h"

namespace velmora::toolkit {

// The answer to one method call. Exactly one of success, error or notImplemented takes effect;
// later ones are ignored. A result dropped unanswered answers not-implemented.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;
    ~MethodResult();

    void success(Value value = {});
    void error(const std::string& code, const std::string& message, Value details = {});
    void notImplemented();
    bool answered() const { return answered_; }

private:
    void answer(const MethodReply& reply);
    BinaryReply reply_;
    bool answered_ = false;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
using MethodReplyCallback = std::function<void(MethodReply reply)>;

class MethodChannel {
public:
    MethodChannel(BinaryMessenger* messenger, std::string name);
    // Removes the handler this channel installed.
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return name_; }

    // A message that is not a method call is answered with the error "malformed_call".
    void setMethodCallHandler(MethodCallHandler handler);

    // Calls a method on the other side; a malformed reply arrives as the error "malformed_reply".
    void invokeMethod(const std::string& method, Value arguments, MethodReplyCallback callback);

private:
    BinaryMessenger* messenger_;
    std::string name_;
    bool installed_ = false;
};

}  // namespace velmora::toolkit
