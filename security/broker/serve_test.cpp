#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/json/canonical.h"
#include "security/broker/server_fixture.h"

namespace velmora::broker {
namespace {

using testing::roundTrip;

std::string line(const Wire& w) { return json::canonical(w); }

Wire op(const std::string& name) {
    Wire w;
    w.Op = name;
    return w;
}

class Serve : public ::testing::Test, public testing::ServerFixture {
protected:
    void SetUp() override { openFakes(); }

    // A request carrying every field an operation may need, so routing alone decides the handler.
    Wire full(const std::string& name) {
        Wire w = op(name);
        w.Network = "net-1";
        w.Peer = "peer-1";
        w.Key = "key-1";
        w.Value = "value-1";
        w.Intent = requests.intent();
        w.Envelope = requests.envelope(*w.Intent, 1'700'000'000);
        w.Pair = PairPacket{"b", "m"};
        w.Desktop = Object{};
        w.Remembered = Object{};
        w.Session = Object{};
        w.Signed = security::Signed{"body", "sig"};
        return w;
    }

    std::vector<std::string> handlerCalls() {
        std::vector<std::string> out;
        for (auto& c : log.take())
            if (c.rfind("foreground:", 0) != 0) out.push_back(c);
        return out;
    }

    void pinSessionOrigin(const std::string& text, mode_t mode = 0600) {
        testing::writeFile(fs::joinPath(directory, "session-origin.json"), text, mode);
    }
};

TEST_F(Serve, EveryRoutedOperationReachesItsHandler) {
    pinSessionOrigin(R"({"audience":"https://relay.example"})");
    std::map<std::string, std::vector<std::string>> expected = {
        {"status", {"ownerStatus"}},
        {"dispatch", {"Execute", "dispatch:agent.turn.start"}},
        {"result", {"Result", "dispatch:agent.turn.start"}},
        {"prepare", {"prepare"}},
        {"provider.device.sign", {"providerDevice"}},
        {"provider.owner.identity", {"providerOwner"}},
        {"provider.owner.sign", {"providerOwner"}},
        {"account.owner.status", {"accountOwner"}},
        {"account.owner.prepare", {"accountOwner"}},
        {"account.owner.commit", {"accountOwner"}},
        {"account.owner.abort", {"accountOwner"}},
        {"account.owner.activate", {"accountOwner"}},
        {"memory.index.status", {"memoryIndexStatus"}},
        {"task.chat.state", {"chatState"}},
        {"task.chat.stop", {"stopChat"}},
        {"task.runtime.admit", {"admitNativeTask"}},
        {"task.runtime.start", {"taskRuntimeRequest"}},
        {"task.runtime.status", {"taskRuntimeRequest"}},
        {"memory.runtime.configure", {"runtimeRequest"}},
        {"memory.runtime.stop", {"runtimeRequest"}},
        {"memory.runtime.status", {"runtimeRequest"}},
        {"memory.task.resolve", {"serveTaskResolveSnapshot"}},
        {"task.chat.submit", {"submitChat"}},
        {"task.runtime.prepare", {"prepareTaskRuntime"}},
        {"peer.public", {"peerPublic"}},
        {"peer.invite", {"invite"}},
        {"peer.enroll", {"enroll"}},
        {"peer.revoke", {"revokePeer"}},
        {"power.open", {"openPower"}},
        {"power.peer", {"powerIdentity"}},
        {"power.prepare", {"preparePower"}},
        {"power.result", {"signResourceResult:power"}},
        {"power.network.root", {}},
        {"power.network.accept", {"acceptPowerMembers"}},
        {"power.network.enable", {"enableNetworkPower"}},
        {"power.network.members", {"powerMembership"}},
        {"desktop.prepare", {"prepareDesktop"}},
        {"desktop.open", {"peerPublic", "openDesktop:key:net-1:peer-1"}},
        {"desktop.result", {"signResourceResult:desktop"}},
        {"session.proof", {"signSession:https://relay.example:64"}},
        {"remembered.proof", {"rememberedProof"}},
        {"vault.read", {"readState"}},
        {"vault.write", {"writeState"}},
    };
    for (const char* name : {"peer.memory.status", "peer.memory.invite", "peer.memory.enroll", "peer.memory.revoke"})
        expected[name] = {"memoryPairing"};
    for (const char* name : {"peer.control.status", "peer.control.invite", "peer.control.enroll", "peer.control.revoke"})
        expected[name] = {"controlPairing"};
    for (const char* name : {"memory.share.set", "memory.access.status", "memory.receive.prepare", "memory.receive.cancel"})
        expected[name] = {"memoryAccess"};
    for (const char* name : {"peer.join.begin", "peer.join.adopt", "peer.join.pending", "peer.join.cancel",
                             "peer.join.finish"})
        expected[name] = {std::string("join:") + name};
    for (const char* name : {"wake.routes", "wake.signal", "wake.reserve", "wake.configure", "wake.amt.signal",
                             "wake.amt.status", "wake.amt.configure", "wake.wol.configure"})
        expected[name] = {std::string("wakeAMT:") + name};
    for (const char* name :
         {"memory.read", "memory.apply", "memory.notes", "memory.recall", "memory.status", "memory.append",
          "memory.outbox", "memory.context", "memory.message", "memory.initialize", "memory.source.get",
          "memory.checkpoint", "memory.task.record", "memory.task.status", "memory.sharing.get", "memory.sharing.set",
          "memory.task.effects", "memory.conversation", "memory.conversations", "memory.prompt.shared",
          "memory.source.ensure", "memory.source.rotate", "memory.prompt.context", "memory.task.invocation",
          "memory.task.text_source", "memory.prompt.shared.source", "memory.task.terminal",
          "memory.task.continuations", "memory.task.withdraw.local", "memory.task.withdraw.status",
          "memory.task.withdraw.preview"})
        expected[name] = {std::string("memory:") + name};

    const auto routed = Server::routedOperations();
    std::set<std::string> names(routed.begin(), routed.end());
    std::set<std::string> tested;
    for (const auto& [name, calls] : expected) tested.insert(name);
    EXPECT_EQ(names, tested);
    EXPECT_EQ(routed.size(), names.size()) << "an operation is routed twice";

    for (const auto& [name, calls] : expected) {
        const std::string reply = roundTrip(*server, line(full(name)));
        EXPECT_EQ(handlerCalls(), calls) << name << " -> " << reply;
        EXPECT_EQ(reply.find("\"allowed\":false"), std::string::npos) << name << " -> " << reply;
        if (name == "dispatch" || name == "result") {
            EXPECT_NE(reply.find("\"code\":\"dispatch_receipt\""), std::string::npos) << reply;
        }
    }
}

TEST_F(Serve, ReplyForms) {
    auto with = [this](const std::string& name, auto change) {
        Wire w = op(name);
        change(w);
        return roundTrip(*server, line(w));
    };
    auto none = [](Wire&) {};
    const std::string ownerKey = requests.policy().Networks.at("net-1").OwnerKey;
    struct Case {
        std::string got, want;
    };
    const std::vector<Case> cases = {
        {with("status", none), R"({"device":"device-1"})"},
        {with("peer.public", [](Wire& w) { w.Network = "net-1", w.Peer = "peer-1"; }),
         R"({"allowed":true,"public_key":"key:net-1:peer-1"})"},
        {with("peer.invite", none), R"({"allowed":true,"expires":77,"link":"zarnith://pair"})"},
        {with("peer.enroll", [](Wire& w) { w.Pair = PairPacket{"b", "m"}; }),
         R"({"allowed":true,"pair":{"body":"b!","mac":"m!"}})"},
        {with("peer.revoke", none), R"({"allowed":true})"},
        {with("peer.memory.invite", none), R"({"handler":"memoryPairing"})"},
        {with("account.owner.status", none), R"({"allowed":true,"handler":"accountOwner"})"},
        {with("memory.task.resolve", none), R"({"found":false})"},
        {with("memory.runtime.status", none),
         R"({"allowed":true,"runtime":{"scope":"s","network":"n","phase":"p","last_delivery":"d"}})"},
        {with("task.runtime.start", none), R"({"allowed":true,"runtime":{"phase":"idle","id":"t"}})"},
        {with("task.runtime.prepare", none), R"({"allowed":true,"configured":true,"execution_authorized":false})"},
        {with("vault.read", [](Wire& w) { w.Key = "empty"; }), R"({"allowed":true,"value":null})"},
        {with("vault.read", [](Wire& w) { w.Key = "k"; }), R"({"allowed":true,"value":"stored"})"},
        {with("power.result", none), R"({"allowed":true,"signed":{"body":"body","signature":"sig"}})"},
        {with("remembered.proof", [](Wire& w) { w.Remembered = Object{}; }),
         R"({"allowed":true,"proof":{"body":"body","signature":"sig"}})"},
        {with("prepare", [this](Wire& w) { w.Intent = requests.intent(); }),
         R"({"allowed":true,"envelope":{"request":{"grant":{"body":"","signature":""},"command":{"body":"","signature":""}},"payload":""}})"},
        {with("power.network.root", [](Wire& w) { w.Network = "net-1"; }),
         R"({"allowed":true,"owner_key":")" + ownerKey + "\"}"},
        {with("power.network.root", [](Wire& w) { w.Network = "net-2"; }), R"({"allowed":false,"code":"network_denied"})"},
        {with("desktop.open", [](Wire& w) { w.Network = "net-1", w.Peer = "peer-1", w.Signed = security::Signed{}; }),
         R"({"allowed":true,"desktop":{"target":"device-1","network":"net-1","sender":"peer-1"}})"},
        {with("desktop.open", [](Wire& w) { w.Network = "net-1", w.Peer = "peer-2", w.Signed = security::Signed{}; }),
         R"({"allowed":false,"code":"desktop_context_denied"})"},
        {with("desktop.open", [](Wire& w) { w.Network = "net-2", w.Peer = "peer-1", w.Signed = security::Signed{}; }),
         R"({"allowed":false,"code":"desktop_context_denied"})"},
        {with("Status", none), R"({"allowed":false,"code":"operation_denied"})"},
        {with("status ", none), R"({"allowed":false,"code":"operation_denied"})"},
        {with("dispatch.owner", none), R"({"allowed":false,"code":"operation_denied"})"},
        {with("", none), R"({"allowed":false,"code":"operation_denied"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(Serve, FixedRefusalsOfMissingFields) {
    const std::map<std::string, std::string> cases = {
        {"prepare", R"({"allowed":false,"code":"missing_intent"})"},
        {"peer.enroll", R"({"allowed":false,"code":"missing_pair_packet"})"},
        {"power.prepare", R"({"allowed":false,"code":"missing_power_intent"})"},
        {"desktop.prepare", R"({"allowed":false,"code":"missing_desktop_intent"})"},
        {"remembered.proof", R"({"allowed":false,"code":"missing_remembered_context"})"},
        {"session.proof", R"({"allowed":false,"code":"missing_session_context"})"},
        {"desktop.open", R"({"allowed":false,"code":"desktop_signature_required"})"},
        {"dispatch", R"({"admitted":false,"code":"signature_required"})"},
        {"result", R"({"admitted":false,"code":"signature_required"})"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(roundTrip(*server, line(op(name))), want) << name;
    EXPECT_TRUE(handlerCalls().empty());

    Wire onlyIntent = op("dispatch");
    onlyIntent.Intent = requests.intent();
    EXPECT_EQ(roundTrip(*server, line(onlyIntent)), R"({"admitted":false,"code":"signature_required"})");
}

TEST_F(Serve, VaultFailuresHaveFixedCodes) {
    power->stateFails = true;
    EXPECT_EQ(roundTrip(*server, line(op("vault.read"))), R"({"allowed":false,"code":"protected_state_unavailable"})");
    EXPECT_EQ(roundTrip(*server, line(op("vault.write"))), R"({"allowed":false,"code":"protected_state_write_failed"})");
}

TEST_F(Serve, MalformedRequestsGetTheReadersCode) {
    std::string big = R"({"op":"status","query":")" + std::string(kMaxRequestBytes, 'x') + "\"}";
    std::string huge = R"({"op":"status","query":")" + std::string(kReaderBuffer, 'x') + "\"}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "invalid_json"},
        {"", "invalid_json"},
        {R"({"op":"status","bogus":1})", "invalid_schema"},
        {R"({"op":"status","network":5})", "invalid_schema"},
        {R"({"op":"status","owner":null})", "invalid_schema"},
        {R"({"op":"status","owner":{"op":"x","bogus":1}})", "invalid_schema"},
        {R"({"op":"dispatch","intent":{"question_answer":null}})", "invalid_schema"},
        {R"({"op":"status","op":"status"})", "duplicate_or_invalid_key"},
        {R"({"op":"status"} {})", "trailing_json"},
        {big, "invalid_json"},
        {huge, "internal_error"},
    };
    for (const auto& [text, code] : cases)
        EXPECT_EQ(roundTrip(*server, text), R"({"allowed":false,"code":")" + code + "\"}") << text.substr(0, 60);
    EXPECT_EQ(memory->foregroundBegun, 0) << "foreground marked for a request that was not read";
    EXPECT_TRUE(handlerCalls().empty());
}

TEST_F(Serve, NestedOwnerReadIsReadStrictly) {
    const std::string text = R"({"owner":{"conversation":"c-1","network":"net-1","op":"memory.prompt.context"},"op":"status"})";
    auto w = json::strictRead<Wire>(text);
    ASSERT_TRUE(w) << w.code();
    ASSERT_TRUE(w->Owner);
    EXPECT_EQ(w->Owner->Op, "memory.prompt.context");
    EXPECT_EQ(line(*w), text);
    EXPECT_EQ(line(op("status")), R"({"op":"status"})");
}

TEST_F(Serve, HandlerExceptionsBecomeInternalError) {
    profile->throwInPeerPublic = true;
    Wire w = op("peer.public");
    const std::string reply = roundTrip(*server, line(w));
    EXPECT_EQ(reply, R"({"allowed":false,"code":"internal_error"})");
    EXPECT_EQ(reply.find("/home"), std::string::npos);
}

TEST_F(Serve, SessionOriginMustBePinnedPrivately) {
    const std::string path = fs::joinPath(directory, "session-origin.json");
    const std::string refused = R"({"allowed":false,"code":"session_origin_not_pinned"})";
    Wire w = op("session.proof");
    w.Session = Object{};
    auto serve = [&] { return roundTrip(*server, line(w)); };

    EXPECT_EQ(serve(), refused) << "missing";
    pinSessionOrigin(R"({"audience":"a"})", 0644);
    EXPECT_EQ(serve(), refused) << "readable by others";
    pinSessionOrigin(R"({"audience":"a","extra":1})");
    EXPECT_EQ(serve(), refused) << "extra key";
    pinSessionOrigin(R"({})");
    EXPECT_EQ(serve(), refused) << "no audience";
    std::string padded = R"({"audience":"a"})";
    padded += std::string(4097 - padded.size(), ' ');
    pinSessionOrigin(padded);
    EXPECT_EQ(serve(), refused) << "4097 bytes";
    padded.pop_back();
    pinSessionOrigin(padded);
    EXPECT_EQ(serve(), R"({"allowed":true,"proof":{"body":"b","signature":"s"},"public_key":")" +
                           requests.policy().DeviceKey + "\"}")
        << "4096 bytes";

    const std::string target = fs::joinPath(directory, "origin-target.json");
    testing::writeFile(target, R"({"audience":"a"})");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(serve(), refused) << "a link";
}

TEST_F(Serve, ClosedServerWritesNoReply) {
    server->Close();
    EXPECT_EQ(roundTrip(*server, line(op("status"))), "<no reply>");
    EXPECT_EQ(roundTrip(*server, line(op("vault.read"))), "<no reply>");
}

// Records the deadline the server sets on its end.
class DeadlineSpy final : public Conn {
public:
    explicit DeadlineSpy(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
    Result<std::size_t> read(char* b, std::size_t n) override { return inner_->read(b, n); }
    Status write(std::string_view bytes) override { return inner_->write(bytes); }
    void setDeadline(Deadline d) override {
        deadline = d;
        inner_->setDeadline(d);
    }
    void close() override { inner_->close(); }
    Deadline deadline{};

private:
    std::shared_ptr<Conn> inner_;
};

TEST_F(Serve, ConnectionDeadlineIsNinetySeconds) {
    auto [client, end] = makePipe();
    auto spy = std::make_shared<DeadlineSpy>(end);
    const auto before = std::chrono::steady_clock::now();
    std::thread serving([&] { server->Serve(spy); });
    ASSERT_TRUE(client->write(line(op("status")) + "\n"));
    LineReader reader(*client, kReaderBuffer);
    ASSERT_TRUE(reader.readLine());
    serving.join();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(spy->deadline, before + std::chrono::seconds(90));
    EXPECT_LE(spy->deadline, after + std::chrono::seconds(90));
    EXPECT_EQ(reader.readLine().code(), "io_closed") << "the server closes its end";
}

// ---- dispatch ----

class Dispatch : public Serve {
protected:
    Wire dispatchOf(const Intent& in, std::int64_t issued) {
        Wire w = op("dispatch");
        w.Intent = in;
        w.Envelope = requests.envelope(in, issued);
        return w;
    }
    std::int64_t nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    }
};

TEST_F(Dispatch, HandlerTalksOverTheExchangeThenReceipt) {
    profile->onDispatch = [](Server& s, const security::Command&) -> Outcome {
        Conn* conn = s.activeLocked();
        LineReader* reader = s.readerLocked();
        if (!conn || !reader) return {"failed", "no_connection", {}};
        if (!sendLine(*conn, R"({"admitted":true,"code":"durable_dispatch_admitted","dispatch_owner_protocol":1})"))
            return {"unknown", "dispatcher_disconnected", {}};
        Wire next;
        if (!read(*reader, next) || next.Op != "finish") return {"unknown", "dispatch_unconfirmed", {}};
        return next.State == "dispatched" ? Outcome{"completed", "dispatch_acknowledged", {}}
                                          : Outcome{"failed", "dispatch_failed", {}};
    };
    Wire finish = op("finish");
    finish.State = "dispatched";
    const std::string reply = roundTrip(*server, line(dispatchOf(requests.intent(), nowSeconds())), {line(finish)});
    const std::string receiptBody = base64Encode(std::string(R"({"state":"completed","code":"dispatch_acknowledged","payload":null})"));
    EXPECT_EQ(reply, R"({"admitted":false,"code":"dispatch_receipt","receipt":{"body":")" + receiptBody +
                         R"(","signature":"receipt-signature"},"terminal":true})");
    EXPECT_EQ(server->activeLocked(), nullptr);
    EXPECT_EQ(server->readerLocked(), nullptr);
}

TEST_F(Dispatch, PayloadMustBeTheIntentsCanonicalBytes) {
    const Intent in = requests.intent();
    const std::string canonical = json::canonical(in);
    Json tree = Json::parse(canonical);
    std::vector<std::string> variants = {
        tree.dump(1),                                                              // white space
        json::canonicalValue(tree, json::KeyOrder::Sorted),                        // other key order
        canonical + "\n",                                                          // trailing byte
    };
    Intent angled = in;
    angled.Text = "a<b";
    std::string literal = json::canonical(angled);
    literal.replace(literal.find("\\u003c"), 6, "<");
    for (const auto& payload : variants) {
        Wire w = dispatchOf(in, nowSeconds());
        w.Envelope->Payload = base64Encode(payload);
        EXPECT_EQ(roundTrip(*server, line(w)), R"({"admitted":false,"code":"transport_intent_mismatch"})") << payload;
    }
    Wire w = dispatchOf(angled, nowSeconds());
    w.Envelope->Payload = base64Encode(literal);
    EXPECT_EQ(roundTrip(*server, line(w)), R"({"admitted":false,"code":"transport_intent_mismatch"})");
    w.Envelope->Payload = "not base64!";
    EXPECT_EQ(roundTrip(*server, line(w)), R"({"admitted":false,"code":"transport_intent_mismatch"})");
    EXPECT_TRUE(handlerCalls().empty());
}

TEST_F(Dispatch, EarlyCommandWaitsInVirtualTime) {
    const std::string reply = roundTrip(*server, line(dispatchOf(requests.intent(), nowSeconds() + 3)));
    EXPECT_NE(reply.find("dispatch_receipt"), std::string::npos) << reply;
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], std::chrono::seconds(3));

    waits.clear();
    EXPECT_EQ(roundTrip(*server, line(dispatchOf(requests.intent("cmd-2"), nowSeconds() + 6))),
              R"({"admitted":false,"code":"command_denied"})");
    EXPECT_TRUE(waits.empty());
}

TEST_F(Dispatch, EngineFailuresAreRefusals) {
    engine->override_ = [](const security::Request&) -> SignedResult { return reject("action_id_conflict"); };
    EXPECT_EQ(roundTrip(*server, line(dispatchOf(requests.intent(), nowSeconds()))),
              R"({"admitted":false,"code":"action_id_conflict"})");
    engine->override_ = [](const security::Request&) -> SignedResult {
        throw std::runtime_error("open /var/lib/velmora/ledger/actions.log: No space left on device");
    };
    EXPECT_EQ(roundTrip(*server, line(dispatchOf(requests.intent(), nowSeconds()))),
              R"({"admitted":false,"code":"internal_error"})");
    EXPECT_EQ(server->activeLocked(), nullptr);
}

// ---- this build's answers ----

TEST(ServeDormant, UnbuiltServicesAnswerThisBuildsCodes) {
    testing::ServerFixture fx;
    Providers p = fx.fakes();
    p.Memory = [](Server& s) { return dormantMemoryServices(s); };
    p.Power = [](Server&) { return dormantPowerServices(); };
    fx.open(std::move(p));
    const std::map<std::string, std::string> cases = {
        {"memory.runtime.configure", "memory_runtime_unavailable"},
        {"memory.runtime.status", "memory_runtime_unavailable"},
        {"memory.runtime.stop", "memory_runtime_unavailable"},
        {"task.runtime.admit", "native_admission_not_enabled"},
        {"task.chat.submit", "native_chat_not_configured"},
        {"task.runtime.start", "task_runtime_not_configured"},
        {"task.runtime.status", "task_runtime_not_configured"},
        {"task.runtime.prepare", "task_runtime_not_configured"},
        {"memory.status", "memory_not_initialized"},
        {"power.network.members", "operation_denied"},
        {"vault.read", "protected_state_unavailable"},
        {"vault.write", "protected_state_write_failed"},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(roundTrip(*fx.server, line(op(name))), R"({"allowed":false,"code":")" + code + "\"}") << name;
}

}  // namespace
}  // namespace velmora::broker
