/*
 * Exercises method channels end to end over a real EngineMessenger: replies, dropped results,
 * answers from another thread, handler replacement and malformed input. Replies arrive through the
 * event loop, so the tests that send directly spin until a captured optional is filled before they
 * check it.
 */
#include "toolkit/method_channel.h"

#include <thread>

#include <QThread>

#include <gtest/gtest.h>

#include "toolkit/test_support.h"

namespace velmora::toolkit {
namespace {

using testing::application;
using testing::call;

// The test framework builds a new fixture for each test, so no handler carries over from one test
// to the next.
class MethodChannelTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    EngineMessenger messenger;
};

TEST_F(MethodChannelTest, CallsReachTheHandlerAndAnswerOnce) {
    MethodChannel host(&messenger, "velmora/echo");
    int calls = 0;
    host.setMethodCallHandler([&](const MethodCall& c, std::unique_ptr<MethodResult> result) {
        ++calls;
        if (c.method == "echo") {
            result->success(c.arguments);
            result->error("late", "ignored");  // a second answer has no effect
        } else if (c.method == "fail") {
            result->error("argument", "Expected a target");
        } else {
            result->notImplemented();
        }
    });
    EXPECT_EQ(call(messenger, "velmora/echo", "echo", Value("x")), MethodReply::success(Value("x")));
    EXPECT_EQ(call(messenger, "velmora/echo", "fail"), MethodReply::error("argument", "Expected a target"));
    EXPECT_EQ(call(messenger, "velmora/echo", "other").kind, MethodReply::Kind::NotImplemented);
    EXPECT_EQ(calls, 3);
}

TEST_F(MethodChannelTest, UnknownChannelAndDroppedResultAnswerNotImplemented) {
    EXPECT_EQ(call(messenger, "velmora/nothing", "x").kind, MethodReply::Kind::NotImplemented);
    MethodChannel host(&messenger, "velmora/drop");
    // The handler ignores its result, so the unique_ptr is destroyed unanswered and the
    // MethodResult destructor sends the reply.
    host.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult>) {});
    EXPECT_EQ(call(messenger, "velmora/drop", "x").kind, MethodReply::Kind::NotImplemented);
}

TEST_F(MethodChannelTest, AnswerFromAnotherThreadArrivesOnTheUiThread) {
    MethodChannel host(&messenger, "velmora/async");
    std::thread worker;
    host.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
        // Moving the result into the thread's closure keeps it alive after the handler returns;
        // otherwise its destructor would answer not-implemented first.
        worker = std::thread([r = std::move(result)]() mutable { r->success(Value(std::int32_t{5})); });
    });
    std::optional<MethodReply> reply;
    bool onUiThread = false;
    // The client shares the host's channel name but installs no handler, so its destructor removes
    // nothing.
    MethodChannel client(&messenger, "velmora/async");
    client.invokeMethod("x", {}, [&](MethodReply r) {
        onUiThread = QThread::currentThread() == application().thread();
        reply = std::move(r);
    });
    ASSERT_TRUE(testing::spinUntil([&] { return reply.has_value(); }));
    // The reply can arrive before the thread function has ended, and destroying a std::thread that
    // is still joinable terminates the program.
    worker.join();
    EXPECT_TRUE(onUiThread);
    EXPECT_EQ(*reply, MethodReply::success(Value(std::int32_t{5})));
}

TEST_F(MethodChannelTest, ReplacedChannelKeepsTheNewHandler) {
    auto first = std::make_unique<MethodChannel>(&messenger, "velmora/replace");
    first->setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(Value("old")); });
    auto second = std::make_unique<MethodChannel>(&messenger, "velmora/replace");
    second->setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success(Value("new")); });
    // The first channel goes after the second has taken over the name; its removal passes itself
    // as owner and must leave the newer handler in place.
    first.reset();
    EXPECT_EQ(call(messenger, "velmora/replace", "x"), MethodReply::success(Value("new")));
    second.reset();
    EXPECT_EQ(call(messenger, "velmora/replace", "x").kind, MethodReply::Kind::NotImplemented);
}

TEST_F(MethodChannelTest, MalformedCallIsAnsweredWithAnError) {
    MethodChannel host(&messenger, "velmora/raw");
    bool reached = false;
    host.setMethodCallHandler([&](const MethodCall&, std::unique_ptr<MethodResult> r) {
        reached = true;
        r->success();
    });
    std::optional<Bytes> raw;
    // The byte 99 is no known type tag, so decoding the method name fails and the closure answers
    // before the handler is reached.
    messenger.send("velmora/raw", Bytes{99}, [&](Bytes b) { raw = std::move(b); });
    ASSERT_TRUE(testing::spinUntil([&] { return raw.has_value(); }));
    EXPECT_FALSE(reached);
    std::optional<MethodReply> reply = decodeReply(*raw);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, "malformed_call");
}

}  // namespace
}  // namespace velmora::toolkit
