// Many exchanges at once against one server: locked and unlocked operations, whole dispatch
// exchanges holding the broker and engine locks, foreground marking, and a Close in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/broker/server_fixture.h"

namespace velmora::broker {
namespace {

using testing::roundTrip;

// Sets the operation name alone, so a request built from it encodes with the other fields unset.
Wire op(const std::string& name) {
    Wire w;
    w.Op = name;
    return w;
}

// Takes the dispatch handler's part in the exchange: sends the admitted line, then reads one line
// from the server's own reader. That reader may already hold bytes past the dispatch line, so a
// second reader on the connection could miss them. The state of the finish line is not looked at,
// unlike in dispatchCommand.
Outcome admitThenFinish(Server& s, const security::Command&) {
    Conn* conn = s.activeLocked();
    LineReader* reader = s.readerLocked();
    if (!conn || !reader) return {"failed", "no_connection", {}};
    if (!sendLine(*conn, R"({"admitted":true,"code":"durable_dispatch_admitted","dispatch_owner_protocol":1})"))
        return {"unknown", "dispatcher_disconnected", {}};
    Wire next;
    if (!read(*reader, next) || next.Op != "finish") return {"unknown", "dispatch_unconfirmed", {}};
    return {"completed", "dispatch_acknowledged", {}};
}

TEST(Concurrency, ManyExchangesOnThreadsFinish) {
    testing::ServerFixture fx;
    Providers p = fx.fakes();
    p.Memory = [](Server& s) { return dormantMemoryServices(s); };
    fx.open(std::move(p));
    fx.profile->onDispatch = admitThenFinish;

    const std::int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(fx.now.time_since_epoch()).count();
    Wire dispatch = op("dispatch");
    dispatch.Intent = fx.requests.intent();
    dispatch.Envelope = fx.requests.envelope(*dispatch.Intent, issued);
    Wire finish = op("finish");
    finish.State = "dispatched";
    // The lines are encoded once and only read by the threads. It also means that every dispatch
    // below repeats the same command.
    const std::string dispatchLine = json::canonical(dispatch), finishLine = json::canonical(finish);
    const std::vector<std::string> lines = {
        json::canonical(op("status")),          json::canonical(op("memory.recall")),
        json::canonical(op("memory.runtime.stop")), json::canonical(op("task.chat.submit")),
        json::canonical(op("task.runtime.admit")), json::canonical(op("vault.read")),
        json::canonical(op("no.such.operation")),
    };

    constexpr int kThreads = 8, kRounds = 40;
    std::atomic<int> answered{0}, receipts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string reply;
                // Staggering by t mixes dispatches with other operations at any moment. Of 40
                // consecutive values of i + t, exactly 10 divide by 4, so 8 threads make 80
                // dispatches.
                if ((i + t) % 4 == 0) {
                    reply = roundTrip(*fx.server, dispatchLine, {finishLine});
                    if (reply.find("dispatch_receipt") != std::string::npos) ++receipts;
                } else {
                    reply = roundTrip(*fx.server, lines[static_cast<std::size_t>(i + t) % lines.size()]);
                }
                // A refusal counts as an answer too; what must not happen is an exchange that ends
                // with no line at all.
                if (reply != "<no reply>") ++answered;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(answered, kThreads * kRounds);
    // 8 * 40 / 4 = 80: a repeated command must still be answered with a receipt, not with an
    // error.
    EXPECT_EQ(receipts, kThreads * kRounds / 4);
}

TEST(Concurrency, CloseWaitsForARunningDispatchThenServesNothing) {
    testing::ServerFixture fx;
    fx.openFakes();
    std::atomic<bool> inHandler{false};
    std::atomic<bool> closeReturned{false};
    fx.profile->onDispatch = [&](Server& s, const security::Command& c) {
        inHandler = true;
        return admitThenFinish(s, c);
    };

    auto [client, end] = makePipe();
    // The init capture gives the thread its own shared_ptr to the server's end.
    std::thread serving([&, end = end] { fx.server->Serve(end); });
    Wire dispatch = op("dispatch");
    dispatch.Intent = fx.requests.intent();
    dispatch.Envelope = fx.requests.envelope(
        *dispatch.Intent, std::chrono::duration_cast<std::chrono::seconds>(fx.now.time_since_epoch()).count());
    ASSERT_TRUE(client->write(json::canonical(dispatch) + "\n"));
    LineReader reader(*client, kReaderBuffer);
    auto admitted = reader.readLine();
    ASSERT_TRUE(admitted);
    EXPECT_NE(admitted->find("durable_dispatch_admitted"), std::string::npos);
    // No wait is needed: the handler sets the flag before it sends the admitted line, which has
    // just been read.
    ASSERT_TRUE(inHandler);

    // Close has to run on its own thread. It waits for the dispatch, and the dispatch waits for
    // the finish line that this thread sends further down, so calling it here would block for
    // good.
    std::thread closing([&] {
        fx.server->Close();
        closeReturned = true;
    });
    // An operation served without the broker lock still answers while the dispatch holds it.
    EXPECT_EQ(roundTrip(*fx.server, json::canonical(op("memory.runtime.status"))),
              R"({"allowed":true,"runtime":{"scope":"s","network":"n","phase":"p","last_delivery":"d"}})");
    EXPECT_FALSE(closeReturned) << "Close did not wait for the dispatch exchange";

    // This ends the handler's read, which lets the dispatch finish and then Close return.
    Wire finish = op("finish");
    finish.State = "dispatched";
    ASSERT_TRUE(client->write(json::canonical(finish) + "\n"));
    auto receipt = reader.readLine();
    ASSERT_TRUE(receipt);
    EXPECT_NE(receipt->find("dispatch_receipt"), std::string::npos);
    closing.join();
    serving.join();
    EXPECT_TRUE(closeReturned);
    EXPECT_EQ(roundTrip(*fx.server, json::canonical(op("status"))), "<no reply>");
}

}  // namespace
}  // namespace velmora::broker
