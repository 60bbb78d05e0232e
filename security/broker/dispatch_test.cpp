// The dispatch handler and the owner reads over a server with the real engine and journal: how
// each way of ending the exchange is answered, and what each owner read admits.
#include "security/broker/dispatch.h"

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "base/json/strict.h"
#include "security/broker/server_fixture.h"

namespace velmora::broker {
namespace {

using testing::ServerFixture;

// The dormant memory of this build, with the prompt-context and chat reads a test scripts.
class ScriptedMemory final : public MemoryServices {
public:
    explicit ScriptedMemory(Server& s) : dormant_(dormantMemoryServices(s)) {}

    std::optional<SourceLookup> lookup;  // none: the memory is not initialized
    // Records the scripted calls in order, so a test can prove which reads got as far as memory.
    // Lookups are not recorded.
    std::vector<std::string> calls;

    Result<PromptMemory> openPromptMemory(const std::string& network) override {
        calls.push_back("open:" + network);
        if (!lookup) return reject("memory_not_initialized");
        PromptMemory m;
        // A fixed agent lets the tests work out the expected conversation ids themselves.
        m.Agent = "agent-0123456789abcdef0123456789abcdef";
        m.MinimumHeads = {"head-1"};
        return m;
    }
    // Relies on the handler opening the memory first: with no lookup set, openPromptMemory refuses
    // and this dereference is not reached.
    Result<SourceLookup> lookUpSource(const std::string&, const ConversationSource&) override { return *lookup; }
    Result<Json> sharedPromptContext(const PromptRead& r) override { return snapshot("shared", r); }
    Result<Json> promptContext(const PromptRead& r) override { return snapshot("plain", r); }
    Result<Reply> memory(const Wire& w) override {
        calls.push_back("memory:" + w.Op + ":" + w.Conversation + ":" + w.Query);
        // The reply leaves out "allowed", "source" and "conversation", so finding them in an
        // answer shows that the handler added them.
        return Reply().set("retrieval", "bound");
    }
    Result<Reply> chatState(const Wire& w) override {
        calls.push_back("chatState:" + w.Network);
        return Reply().set("configured", false).set("network", w.Network);
    }

    // From here on the calls go to the dormant services, so operations that no test scripts answer
    // as they do there.
    std::function<void()> beginMemoryForeground(const std::string& op) override {
        return dormant_->beginMemoryForeground(op);
    }
    Result<MemoryRuntimeStatus> runtimeRequest(const Wire& w) override { return dormant_->runtimeRequest(w); }
    void serveTaskResolveSnapshot(Conn& c, const Wire& w) override { dormant_->serveTaskResolveSnapshot(c, w); }
    Result<Reply> submitChat(const Wire& w) override { return dormant_->submitChat(w); }
    Status prepareTaskRuntime(const Wire& w) override { return dormant_->prepareTaskRuntime(w); }
    Result<Reply> memoryAccess(const Wire& w) override { return dormant_->memoryAccess(w); }
    Result<Reply> memoryIndexStatus(const Wire& w) override { return dormant_->memoryIndexStatus(w); }
    Result<Reply> stopChat(const Wire& w) override { return dormant_->stopChat(w); }
    Result<Reply> admitNativeTask(const Wire& w) override { return dormant_->admitNativeTask(w); }
    Result<Object> taskRuntimeRequest(const Wire& w) override { return dormant_->taskRuntimeRequest(w); }

private:
    // Both prompt reads end here. The kind, the derived conversation id, the key and the query are
    // recorded, and the snapshot itself is an empty list of notes.
    Result<Json> snapshot(const std::string& kind, const PromptRead& r) {
        calls.push_back(kind + ":" + r.Conversation + ":" + r.Key + ":" + r.Query);
        return Json{{"notes", Json::array()}};
    }
    std::unique_ptr<MemoryServices> dormant_;
};

class DispatchHandler : public ::testing::Test {
protected:
    void SetUp() override {
        Providers p = defaultProviders();
        p.Memory = [this](Server& s) {
            auto m = std::make_unique<ScriptedMemory>(s);
            // The server takes ownership of the object; this raw pointer is for scripting it and
            // is valid while the server lives.
            memory = m.get();
            return m;
        };
        // Reads fx.now at each call. The envelopes take their issue time from the same value, so
        // the two agree however long a test runs.
        p.Clock = [this] { return fx.now; };
        // Waits inside the server return at once, so no test spends real time on them.
        p.Sleep = [](std::chrono::nanoseconds) {};
        auto s = Server::assemble(fx.directory, fx.requests.policy(), fx.keys(), std::move(p));
        ASSERT_TRUE(s.ok()) << s.code();
        server = std::move(*s);
    }

    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(fx.now.time_since_epoch()).count();
    }
    // The action is passed apart from the intent so that a test can sign a command which disagrees
    // with it.
    std::string dispatchLine(const Intent& in, const std::string& action = "agent.turn.start") {
        Wire w;
        w.Op = "dispatch";
        w.Intent = in;
        w.Envelope = fx.requests.envelope(in, nowSeconds(), action);
        return json::canonical(w);
    }
    // The owner request is spliced in as text, which lets a test send field combinations exactly
    // as written.
    static std::string ownerLine(const std::string& owner) { return R"({"op":"dispatch.owner","owner":)" + owner + "}"; }
    static std::string finish(const std::string& state) { return R"({"op":"finish","state":")" + state + "\"}"; }

    // Every reply of one exchange: the first line, then each further line after a reply. The
    // client closes its end once it runs out of lines.
    std::vector<std::string> exchange(const std::vector<std::string>& lines) {
        auto [client, end] = makePipe();
        std::thread serving([this, end = end] { server->Serve(end); });
        std::vector<std::string> replies;
        // A pipe write blocks until its bytes are read. On its own thread it leaves this one free
        // to read replies; if the server replied before taking the whole line, two blocked writes
        // would otherwise wait for each other.
        std::thread writer([c = client, first = lines[0]] { (void)c->write(first + "\n"); });
        LineReader reader(*client, kReaderBuffer + 1);
        for (std::size_t next = 1;; ++next) {
            auto reply = reader.readLine();
            if (!reply) break;
            replies.push_back(reply->substr(0, reply->size() - 1));
            // A reply means the first line has been dealt with, so the thread is joined before
            // this one starts writing. joinable() is false on later rounds.
            if (writer.joinable()) writer.join();
            // With the dispatch line alone, the loop stops after "admitted" and the close below
            // plays an app that went away.
            if (next >= lines.size()) break;
            // Fails when the server has already ended the exchange, which is why there can be
            // fewer replies than lines.
            if (!client->write(lines[next] + "\n")) break;
        }
        // Closing has to come before the joins: it wakes a server still waiting for a line and a
        // writer still waiting for a reader.
        client->close();
        if (writer.joinable()) writer.join();
        serving.join();
        return replies;
    }

    // The outcome a final receipt reply carries.
    static std::string outcomeOf(const std::string& reply) {
        // Parsing without exceptions turns malformed text into a value that is not an object, so
        // it takes the bracketed return below.
        const Json r = Json::parse(reply, nullptr, false);
        // Anything but a receipt comes back in angle brackets, so a failed comparison prints what
        // was really received.
        if (!r.is_object() || r.value("code", "") != "dispatch_receipt") return "<" + reply + ">";
        security::Receipt receipt;
        // The receipt's body is encoded text holding a record of its own, so it is decoded and
        // then parsed strictly before the outcome is read.
        auto body = Decode(r["receipt"].value("body", ""), -1);
        if (!body || !json::Strict(asText(*body), receipt)) return "<receipt>";
        return receipt.Outcome.State + "/" + receipt.Outcome.Code;
    }

    // The answer of one owner read during an exchange that then finishes.
    Json ownerAnswer(const Intent& in, const std::string& owner) {
        const auto replies = exchange({dispatchLine(in), ownerLine(owner), finish("dispatched")});
        // The expected replies are admission, answer and receipt. Any other count is returned as
        // text instead of indexing past the end.
        if (replies.size() != 3) return Json("<" + std::to_string(replies.size()) + " replies>");
        const Json r = Json::parse(replies[1]);
        EXPECT_EQ(r.value("dispatch_owner_protocol", 0), 1) << replies[1];
        return r["owner_response"];
    }
    // Each call needs a new command id: a repeated one is answered from the journal and would not
    // reach the handler.
    Intent nextIntent() { return fx.requests.intent("cmd-" + std::to_string(++commands)); }

    // Declared before the server and therefore destroyed after it; the server's clock reads
    // fx.now.
    ServerFixture fx;
    std::unique_ptr<Server> server;
    ScriptedMemory* memory = nullptr;
    int commands = 0;
};

// Compared as a whole string, so the order of the keys is fixed too.
const std::string kAdmitted = R"({"admitted":true,"code":"durable_dispatch_admitted","dispatch_owner_protocol":1})";

TEST_F(DispatchHandler, EveryEndingHasItsReceipt) {
    struct Case {
        std::vector<std::string> after;  // lines after the dispatch line
        std::string outcome;
    };
    // A finish line counts only with "dispatched" or "failed" and without an owner. The last case
    // shows that an owner read is answered and leaves the exchange open for the finish line.
    const Case cases[] = {
        {{finish("dispatched")}, "completed/dispatch_acknowledged"},
        {{finish("failed")}, "failed/dispatch_failed"},
        {{finish("completed")}, "unknown/dispatch_unconfirmed"},
        {{R"({"op":"finish","state":"dispatched","owner":{"op":"status"}})"}, "unknown/dispatch_unconfirmed"},
        {{R"({"op":"status"})"}, "unknown/dispatch_unconfirmed"},
        {{"not json"}, "unknown/dispatch_unconfirmed"},
        {{ownerLine(R"({"op":"status"})"), finish("dispatched")}, "completed/dispatch_acknowledged"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = {dispatchLine(nextIntent())};
        lines.insert(lines.end(), c.after.begin(), c.after.end());
        const auto replies = exchange(lines);
        // One reply per line: a case with one further line gives 2 replies, the owner read case
        // gives 3.
        ASSERT_EQ(replies.size(), lines.size()) << c.after[0];
        EXPECT_EQ(replies[0], kAdmitted);
        EXPECT_EQ(outcomeOf(replies.back()), c.outcome) << c.after[0];
    }
}

TEST_F(DispatchHandler, AnIntentThatIsNotTheCommandsIsRefusedWithoutAdmission) {
    Intent other = nextIntent();
    other.Target = "device-2";  // signed for, but not this device
    auto replies = exchange({dispatchLine(other), finish("dispatched")});
    // A single reply means that the receipt came at once, with no admitted line before it.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(outcomeOf(replies[0]), "failed/intent_mismatch");

    // The intent asks for a run, the command for a stop.
    replies = exchange({dispatchLine(nextIntent(), "agent.turn.stop"), finish("dispatched")});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(outcomeOf(replies[0]), "failed/intent_mismatch");
}

TEST_F(DispatchHandler, AnUnconfirmedDispatchIsNeverHandedOverAgain) {
    const Intent in = nextIntent();
    // The same line is sent twice, so both exchanges carry the same command.
    const std::string line = dispatchLine(in);
    // The app goes away after "admitted".
    auto replies = exchange({line});
    ASSERT_EQ(replies, std::vector<std::string>{kAdmitted});

    replies = exchange({line, finish("dispatched")});
    // The retry gets a receipt and no admission. The app may have acted the first time, so the
    // work is not offered to it again.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(outcomeOf(replies[0]), "unknown/unconfirmed_previous_dispatch");

    // A finished one is answered with its stored receipt, byte for byte.
    const std::string done = dispatchLine(nextIntent());
    replies = exchange({done, finish("failed")});
    ASSERT_EQ(replies.size(), 2u);
    // The second exchange would finish as "dispatched", yet the stored "failed" receipt comes
    // back: the new finish line has no influence.
    EXPECT_EQ(exchange({done, finish("dispatched")}), std::vector<std::string>{replies[1]});
}

TEST_F(DispatchHandler, OwnerReadsAreScopedToTheDispatchedIntent) {
    Intent in = nextIntent();
    // With a thread set, the source's thread has to match as well; an empty one would let the
    // "thread-2" case through.
    in.Thread = "thread-1";
    const std::string source = R"({"provider":"codex","project":"project-1","thread":"thread-1"})";
    const std::string hash = Hash(std::string("hello"));
    struct Case {
        std::string line;  // the whole owner line when it starts with '{"op"', else the owner request
        std::string code;  // empty: answered
    };
    // The rows follow the order of the checks: outer fields, operation, source, prompt. The
    // "memory_not_initialized" row passes all of them and fails in memory; each of the last three
    // departs from it in one point: an extra query, a shared read without a query, a wrong hash.
    const Case cases[] = {
        {R"({"op":"dispatch.owner","network":"net-1","owner":{"op":"status"}})", "dispatch_owner_fields"},
        {R"({"op":"dispatch.owner"})", "dispatch_owner_fields"},
        {R"({"op":"status","network":"net-1"})", "dispatch_owner_fields"},
        {R"({"op":"memory.prompt.shared","network":"net-1"})", "dispatch_owner_operation_denied"},
        {R"({"op":"memory.sharing.get","network":"net-1"})", "dispatch_owner_operation_denied"},
        {R"({"op":"task.chat.state","network":"net-1","source":)" + source + "}", ""},
        {R"({"op":"task.chat.state","network":"net-2","source":)" + source + "}", "dispatch_owner_source"},
        {R"({"op":"task.chat.state","network":"net-1","key":"k","source":)" + source + "}", "dispatch_owner_source"},
        {R"({"op":"task.chat.state","network":"net-1","source":{"provider":"codex","project":"project-1","thread":"thread-2"}})",
         "dispatch_owner_source"},
        {R"({"op":"task.chat.state","network":"net-1","source":{"provider":"codex","project":"other","thread":"thread-1"}})",
         "dispatch_owner_source"},
        {R"({"op":"memory.prompt.source","network":"net-1","key":"task-1","value":")" + hash + R"(","source":)" + source + "}",
         "memory_not_initialized"},
        {R"({"op":"memory.prompt.source","network":"net-1","key":"task-1","value":")" + hash +
             R"(","query":"hello","source":)" + source + "}",
         "dispatch_prompt_source"},
        {R"({"op":"memory.prompt.shared.source","network":"net-1","key":"task-1","value":")" + hash +
             R"(","source":)" + source + "}",
         "dispatch_prompt_source"},
        {R"({"op":"memory.prompt.source","network":"net-1","key":"task-1","value":")" + Hash(std::string("hell")) +
             R"(","source":)" + source + "}",
         "dispatch_prompt_source"},
    };
    // All 14 cases share one exchange. That stays below the limit of 32 owner reads, and it shows
    // that a refusal does not end the exchange.
    std::vector<std::string> lines = {dispatchLine(in)};
    for (const auto& c : cases) lines.push_back(c.line.starts_with(R"({"op":"dispatch.owner")") ? c.line : ownerLine(c.line));
    lines.push_back(finish("dispatched"));
    const auto replies = exchange(lines);
    ASSERT_EQ(replies.size(), lines.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Reply 0 is the admission, so the answer to case i is reply i + 1.
        const Json answer = Json::parse(replies[i + 1])["owner_response"];
        if (cases[i].code.empty()) {
            EXPECT_EQ(answer.value("allowed", false), true) << cases[i].line << " " << answer.dump();
        } else {
            // Comparing the whole object also proves that a refusal carries nothing beyond these
            // two fields.
            EXPECT_EQ(answer, (Json{{"allowed", false}, {"code", cases[i].code}})) << cases[i].line;
        }
    }
    EXPECT_EQ(outcomeOf(replies.back()), "completed/dispatch_acknowledged");
    // Just the accepted chat read and the one prompt read that passed every check got to memory;
    // the other twelve were answered before it.
    EXPECT_EQ(memory->calls, (std::vector<std::string>{"chatState:net-1", "open:net-1"}));
}

TEST_F(DispatchHandler, TheOwnerStatusIsTheStatusObject) {
    const Json answer = ownerAnswer(nextIntent(), R"({"op":"status"})");
    // Pins the number of status fields, so adding or removing one has to be reflected here.
    EXPECT_EQ(answer.size(), 55u);
    // The status object is passed on as it is, without the "allowed" that the other successful
    // reads get.
    EXPECT_FALSE(answer.contains("allowed"));
    EXPECT_EQ(answer["device"], "device-1");
    EXPECT_EQ(answer["networks"], Json::array({"net-1"}));
}

TEST_F(DispatchHandler, PromptSourcesOnlyForARunWithoutAttachments) {
    const std::string read = R"({"op":"memory.prompt.source","network":"net-1","key":"t","value":")" +
                             Hash(std::string("hello")) +
                             R"(","source":{"provider":"codex","project":"project-1","thread":"any"}})";
    // With this blank lookup, a read that got past the checks would be answered
    // "dispatch_prompt_unbound", so the expected code shows that it was stopped earlier.
    memory->lookup = SourceLookup{};
    Intent stop = nextIntent();
    stop.Type = "stop";
    stop.Action = "stop";
    Intent attached = nextIntent();
    attached.Attachments = {"file-1"};
    for (const Intent& in : {stop, attached}) {
        // The command's action is derived from the intent, so the stop is admitted and its refusal
        // comes from the prompt checks.
        const auto replies = exchange({dispatchLine(in, *brokerAction(in.Action)), ownerLine(read), finish("dispatched")});
        ASSERT_EQ(replies.size(), 3u) << replies[0];
        EXPECT_EQ(Json::parse(replies[1])["owner_response"].value("code", ""), "dispatch_prompt_source") << in.Action;
    }
}

TEST_F(DispatchHandler, UnboundSourcesGetStableConversationIds) {
    auto spaced = [this] {
        Intent in = nextIntent();
        // The padding shows that the hash and the query are compared with the trimmed text: both
        // are made from "hello" below.
        in.Text = "  hello  ";
        return in;
    };
    const ConversationSource source{"codex", "project-1", "thread-9"};
    SourceLookup unbound;
    unbound.Source = source;
    memory->lookup = unbound;
    // Begins with the quote that closes the operation name and leaves the object open, so each
    // caller can put its operation in front and add a query before the brace.
    const std::string fields = R"(","network":"net-1","key":"task-1","value":")" + Hash(std::string("hello")) +
                               R"(","source":)" + json::canonical(source);
    const Json plain = ownerAnswer(spaced(), R"({"op":"memory.prompt.source)" + fields + "}");
    const Json shared = ownerAnswer(spaced(), R"({"op":"memory.prompt.shared.source)" + fields + R"(,"query":"hello"})");
    const Json again = ownerAnswer(spaced(), R"({"op":"memory.prompt.source)" + fields + "}");

    const std::string agent = "agent-0123456789abcdef0123456789abcdef";
    // A plain read hashes the whole encoded source, a shared one hashes its sourceID, so one
    // source has two separate conversation ids.
    EXPECT_EQ(plain.value("conversation", ""),
              "account-" + Hash(agent + "|device-1|" + json::canonical(source)).substr(0, 40));
    EXPECT_EQ(shared.value("conversation", ""), "chat-" + Hash(agent + "|device-1|" + sourceID(source)).substr(0, 40));
    // The third read belongs to another command, yet the whole answer is equal: the command's id
    // plays no part in it.
    EXPECT_EQ(again, plain);
    EXPECT_EQ(plain.value("retrieval", ""), "recent-checkpoint-v1");
    EXPECT_EQ(shared.value("retrieval", ""), "shared-originals-v1");
    for (const Json* a : {&plain, &shared}) {
        EXPECT_EQ(a->value("allowed", false), true);
        // The default is the opposite of the expected value, so a missing field fails the test as
        // well.
        EXPECT_EQ(a->value("source_bound", true), false);
        EXPECT_EQ(a->value("execution_authorized", true), false);
        EXPECT_EQ(a->value("device", ""), "device-1");
        EXPECT_EQ(a->value("agent", ""), agent);
        EXPECT_EQ((*a)["source"], Json::parse(json::canonical(source)));
    }

    // Another source than the one asked for is no binding of it.
    SourceLookup moved = unbound;
    // The thread alone differs; provider and project still match, and the answer must be refused
    // all the same.
    moved.Source.Thread = "thread-8";
    memory->lookup = moved;
    EXPECT_EQ(ownerAnswer(spaced(), R"({"op":"memory.prompt.source)" + fields + "}").value("code", ""),
              "dispatch_prompt_unbound");
}

TEST_F(DispatchHandler, BoundSourcesReadTheirConversation) {
    const ConversationSource source{"codex", "project-1", "thread-9"};
    SourceLookup bound;
    bound.Bound = true;
    bound.Source = source;
    bound.Conversation = "conversation-7";
    memory->lookup = bound;
    const std::string fields = R"(","network":"net-1","key":"task-1","value":")" + Hash(std::string("hello")) +
                               R"(","source":)" + json::canonical(source);
    const Json answer = ownerAnswer(nextIntent(), R"({"op":"memory.prompt.shared.source)" + fields + R"(,"query":"hello"})");
    // "bound" comes from the scripted memory() call, which proves that the bound path ran and not
    // a snapshot read.
    EXPECT_EQ(answer.value("retrieval", ""), "bound");
    EXPECT_EQ(answer.value("conversation", ""), "conversation-7");
    // The lookup sets neither value, but both keys must be present as null.
    EXPECT_TRUE(answer.at("runtime_epoch").is_null());
    EXPECT_TRUE(answer.at("runtime_current").is_null());
    EXPECT_EQ(answer.value("allowed", false), true);
    // The operation has lost its ".source" ending, the conversation is the lookup's, and the query
    // is passed through.
    EXPECT_EQ(memory->calls.back(), "memory:memory.prompt.shared:conversation-7:hello");

    // A source marked bound but lacking a conversation is refused; it does not fall back to a
    // derived id.
    bound.Conversation.reset();
    memory->lookup = bound;
    EXPECT_EQ(ownerAnswer(nextIntent(), R"({"op":"memory.prompt.source)" + fields + "}").value("code", ""),
              "dispatch_prompt_unbound");
}

TEST(EmptyOwnerWire, OnlyWhatTheEncoderWritesCounts) {
    Wire w;
    EXPECT_TRUE(emptyOwnerWire(w));
    // Both fields are assigned here, but the encoder leaves out a zero offset and an empty
    // network, so the request still counts as empty.
    w.Offset = 0;
    w.Network = "";
    EXPECT_TRUE(emptyOwnerWire(w));
    w.Offset = 1;
    EXPECT_FALSE(emptyOwnerWire(w));
    Wire o;
    // An owner that is present counts even when it is blank itself, because its presence is
    // written.
    o.Owner = Wire{};
    EXPECT_FALSE(emptyOwnerWire(o));
}

}  // namespace
}  // namespace velmora::broker
