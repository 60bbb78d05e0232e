// Test helpers for the request server: a profile folder, recording fakes of the engine and of the
// services, and one exchange over an in-memory pipe.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "security/broker/server.h"
#include "security/broker/signed_request_fixture.h"

namespace velmora::broker::testing {

// Calls made on the fakes, in order.
struct CallLog {
    // roundTrip runs the server on its own thread, so the fakes can add entries there while the
    // test thread uses the log.
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string name) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(name));
    }
    // Empties the log as it returns it, so the next call shows just what was added since.
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
};

// The reply names the fake method that made it, so a test can tell from the reply alone where a
// request was routed.
inline Reply marked(const std::string& handler) { return Reply().set("handler", handler); }

// Logs each call and then answers with a fixed success unless one of the two switches below is
// set. It holds plain references, so the server and the log must outlive it.
class FakeProfile final : public ProfileOperations {
public:
    FakeProfile(Server& s, CallLog& l) : server(s), log(l) {}
    Server& server;
    CallLog& log;
    // When set, decides the outcome of dispatch. It receives the Server, so a test can look at or
    // change its state in the middle of a command; under FakeEngine it runs with the engine lock
    // held.
    std::function<Outcome(Server&, const security::Command&)> onDispatch;
    // Makes peerPublic throw after logging, to exercise an exception where the interface otherwise
    // reports errors through Result.
    bool throwInPeerPublic = false;

    Reply ownerStatus() override {
        log.add("ownerStatus");
        return Reply().set("device", "device-1");
    }
    Outcome dispatch(const security::Command& c, ByteView) override {
        log.add("dispatch:" + c.Action);
        if (onDispatch) return onDispatch(server, c);
        return {"completed", "dispatch_acknowledged", {}};
    }
    Result<Reply> providerDevice(const Wire&) override { return note("providerDevice"); }
    Result<Reply> providerOwner(const Wire&) override { return note("providerOwner"); }
    // The interface wants a plain Reply here, so the Result is unwrapped; note has no failing
    // path, which makes the dereference valid.
    Reply memoryPairing(const Wire&) override { return *note("memoryPairing"); }
    Reply controlPairing(const Wire&) override { return *note("controlPairing"); }
    Result<Reply> accountOwner(const Wire&) override { return note("accountOwner"); }
    Result<std::string> peerPublic(const std::string& network, const std::string& peer) override {
        log.add("peerPublic");
        if (throwInPeerPublic) throw std::runtime_error("/home/owner/profile/peers: Permission denied");
        // Both arguments go into the key: network "net-1" and peer "peer-1" give
        // "key:net-1:peer-1", so swapped arguments show up in the result.
        return "key:" + network + ":" + peer;
    }
    Result<InvitationLink> invite(const std::string&) override {
        log.add("invite");
        return InvitationLink{"zarnith://pair", 77};
    }
    Result<PairPacket> enroll(const PairPacket& p) override {
        log.add("enroll");
        // The added marks tell the packet returned by enroll from an echo of the request: body "a"
        // comes back as "a!".
        return PairPacket{p.Body + "!", p.Mac + "!"};
    }
    Status revokePeer(const std::string&, const std::string&) override {
        log.add("revokePeer");
        return {};
    }
    Result<Object> openDesktop(const security::Signed&, const std::string& key) override {
        // The key is logged because the returned object is the same whatever was passed in; the
        // log entry is the one trace of which key the caller looked up.
        log.add("openDesktop:" + key);
        Object o;
        o.Value = Json::parse(R"({"target":"device-1","network":"net-1","sender":"peer-1"})");
        return o;
    }
    Result<security::Signed> signSession(const Object&, const LocalPolicy&, const std::string& audience, ByteView key,
                                         std::int64_t) override {
        // Logs the length of the key instead of its bytes. A 64-byte key for audience "x" gives
        // "signSession:x:64".
        log.add("signSession:" + audience + ":" + std::to_string(key.size()));
        return security::Signed{"b", "s"};
    }

private:
    Result<Reply> note(const std::string& name) {
        log.add(name);
        return marked(name);
    }
};

class FakeMemory final : public MemoryServices {
public:
    explicit FakeMemory(CallLog& l) : log(l) {}
    CallLog& log;
    // Atomic so that a test can poll it from its own thread while a request is being served,
    // without going through the log.
    std::atomic<int> foregroundBegun{0};

    std::function<void()> beginMemoryForeground(const std::string& op) override {
        ++foregroundBegun;
        log.add("foreground:" + op);
        // The caller gets a callable to end the foreground period. This one does nothing, so the
        // end leaves no entry in the log.
        return [] {};
    }
    Result<MemoryRuntimeStatus> runtimeRequest(const Wire&) override {
        log.add("runtimeRequest");
        return MemoryRuntimeStatus{"s", "n", "p", "d"};
    }
    // Unlike its neighbours this one writes its reply to the connection itself and returns
    // nothing. A failed send is ignored on purpose: the peer may already be gone.
    void serveTaskResolveSnapshot(Conn& conn, const Wire&) override {
        log.add("serveTaskResolveSnapshot");
        (void)sendLine(conn, R"({"found":false})");
    }
    Result<Reply> submitChat(const Wire&) override { return note("submitChat"); }
    Status prepareTaskRuntime(const Wire&) override {
        log.add("prepareTaskRuntime");
        return {};
    }
    Result<Reply> memory(const Wire& w) override { return note("memory:" + w.Op); }
    Result<Reply> memoryAccess(const Wire&) override { return note("memoryAccess"); }
    Result<Reply> memoryIndexStatus(const Wire&) override { return note("memoryIndexStatus"); }
    Result<Reply> chatState(const Wire&) override { return note("chatState"); }
    Result<Reply> stopChat(const Wire&) override { return note("stopChat"); }
    Result<Reply> admitNativeTask(const Wire&) override { return note("admitNativeTask"); }
    Result<Object> taskRuntimeRequest(const Wire&) override {
        log.add("taskRuntimeRequest");
        Object o;
        o.Value = Json::parse(R"({"phase":"idle","id":"t"})");
        return o;
    }
    // The three closing steps share the log with FakeEngine::Close, which lets a test check the
    // order across both objects.
    void cancelMaintenance() override { log.add("cancelMaintenance"); }
    void closeTaskRuntimes() override { log.add("closeTaskRuntimes"); }
    void closeStores() override { log.add("closeStores"); }

private:
    Result<Reply> note(const std::string& name) {
        log.add(name);
        return marked(name);
    }
};

class FakePower final : public PowerServices {
public:
    explicit FakePower(CallLog& l) : log(l) {}
    CallLog& log;
    // Turns readState and writeState into failures, each with its own code, so a test can tell
    // which of the two an error came from.
    bool stateFails = false;

    Result<Envelope> prepare(const Intent&) override {
        log.add("prepare");
        return Envelope{};
    }
    Result<security::Signed> prepareDesktop(const Object&) override { return sign("prepareDesktop"); }
    Result<Object> openPower(const Wire&) override {
        log.add("openPower");
        return Object{};
    }
    Result<std::string> powerIdentity(const std::string&, const std::string&) override {
        log.add("powerIdentity");
        return std::string("power-key");
    }
    Result<security::Signed> preparePower(const Object&) override { return sign("preparePower"); }
    // The flag is folded into the logged name, since the signed result is the same for both kinds.
    Result<security::Signed> signResourceResult(const Map<Json>&, bool power) override {
        return sign(power ? "signResourceResult:power" : "signResourceResult:desktop");
    }
    Status acceptPowerMembers(const std::string&, const std::optional<security::Signed>&) override {
        log.add("acceptPowerMembers");
        return {};
    }
    Status enableNetworkPower(const std::string&, const std::string&) override {
        log.add("enableNetworkPower");
        return {};
    }
    Result<Reply> powerMembership(const std::string&) override {
        log.add("powerMembership");
        return marked("powerMembership");
    }
    Result<Reply> wakeAMT(const Wire& w) override {
        log.add("wakeAMT:" + w.Op);
        return marked("wakeAMT");
    }
    Result<security::Signed> rememberedProof(const Object&) override { return sign("rememberedProof"); }
    // Covers three distinct outcomes: an error when stateFails is set, success without a value for
    // the key "empty", and "stored" for other keys. The error is checked first, so stateFails wins
    // even for "empty".
    Result<std::optional<std::string>> readState(const std::string& key) override {
        log.add("readState");
        if (stateFails) return reject("invalid_state_key");
        if (key == "empty") return std::optional<std::string>();
        return std::optional<std::string>("stored");
    }
    Status writeState(const std::string&, const std::string&) override {
        log.add("writeState");
        if (stateFails) return reject("state_size_limit");
        return {};
    }
    Result<Reply> join(const Wire& w) override {
        log.add("join:" + w.Op);
        return marked("join");
    }

private:
    Result<security::Signed> sign(const std::string& name) {
        log.add(name);
        return security::Signed{"body", "sig"};
    }
};

// Runs the handler of the command's action and signs nothing: the receipt names the outcome.
class FakeEngine final : public CommandEngine {
public:
    FakeEngine(EngineContext c, CallLog& l) : context(std::move(c)), log(l) {}
    // Kept as received from assemble, so the handlers in it still lead back to the Server that
    // opened this engine.
    EngineContext context;
    CallLog& log;
    std::mutex mu;  // the engine lock
    // When set, replaces everything after the log entry: the command is not decoded and no handler
    // runs.
    std::function<SignedResult(const security::Request&)> override_;

    SignedResult Execute(const security::Request& request, ByteView payload) override { return run("Execute", request, payload); }
    // Differs from Execute in the logged name alone. It runs the handler again and does not look
    // up an earlier receipt.
    SignedResult Result(const security::Request& request, ByteView payload) override { return run("Result", request, payload); }
    void Close() override { log.add("engineClose"); }

private:
    SignedResult run(const std::string& name, const security::Request& request, ByteView payload) {
        // Held while the handler runs, as the mutex is not recursive a handler must not call
        // Execute or Result on this engine again.
        std::lock_guard lock(mu);
        log.add(name);
        if (override_) return override_(request);
        security::Command c;
        // Takes the command straight from the body without looking at the signature. A body that
        // does not decode and one that is not strict JSON give the same "invalid_schema".
        auto body = Decode(request.Command.Body, -1);
        if (!body || !json::Strict(asText(*body), c)) return reject("invalid_schema");
        auto it = context.Handlers.find(c.Action);
        if (it == context.Handlers.end()) return reject("adapter_unavailable");
        Outcome o = it->second(c, payload);
        // The receipt body is the outcome itself as canonical JSON in base64, so a test can decode
        // it and compare the fields. The signature is a fixed text and would not verify.
        return security::Signed{base64Encode(json::canonical(o)), "receipt-signature"};
    }
};

inline std::string tempProfile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-broker-XXXXXX").string();
    // mkdtemp creates the directory and writes the chosen name over the six X characters in place,
    // which is why it needs the writable buffer and why tmpl is returned afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    // The chmod that follows is not narrowed by the umask, so a test that asks for 0644 gets just
    // that.
    if (!fs::replaceFile(path, asBytes(text), mode)) throw std::runtime_error("write " + path);
    ::chmod(path.c_str(), mode);
}

// A profile folder with policy.json, and a server over it built from the fakes.
struct ServerFixture {
    SignedRequests requests;
    std::string directory = tempProfile();
    CallLog log;
    // These four pointers are filled by the factories in fakes() and owned by the server. They are
    // null before opening and dangle once the server is reset.
    FakeProfile* profile = nullptr;
    FakeMemory* memory = nullptr;
    FakePower* power = nullptr;
    FakeEngine* engine = nullptr;
    // The fake clock. It stands still until a test sets it or the fake Sleep moves it.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    std::vector<std::chrono::nanoseconds> waits;
    std::unique_ptr<Server> server;

    // assemble gets its policy as an argument; the file is there for the reads made later through
    // livePolicy and policySource.
    ServerFixture() { writeFile(fs::joinPath(directory, "policy.json"), json::canonical(requests.policy())); }
    ~ServerFixture() {
        // The server goes first, since its Close still calls the fakes, which write to log, and
        // the folder should exist until that is over.
        server.reset();
        std::filesystem::remove_all(directory);
    }

    halvesk::Credentials keys() const {
        halvesk::Credentials k;
        k.Owner = base64Encode(privateKey(requests.owner));
        k.Device = base64Encode(privateKey(requests.device));
        // 32 bytes is the length assemble requires; the value just has to be the same on each
        // call.
        k.Journal = base64Encode(Bytes(32, 7));
        return k;
    }

    // Each factory captures this fixture, so it must stay in place and outlive the server. The raw
    // pointer is taken from the object before ownership moves on to the caller.
    Providers fakes() {
        Providers p = defaultProviders([this](EngineContext c) -> velmora::Result<std::unique_ptr<CommandEngine>> {
            auto e = std::make_unique<FakeEngine>(std::move(c), log);
            engine = e.get();
            return std::unique_ptr<CommandEngine>(std::move(e));
        });
        p.Profile = [this](Server& s) {
            auto f = std::make_unique<FakeProfile>(s, log);
            profile = f.get();
            return f;
        };
        p.Memory = [this](Server&) {
            auto f = std::make_unique<FakeMemory>(log);
            memory = f.get();
            return f;
        };
        p.Power = [this](Server&) {
            auto f = std::make_unique<FakePower>(log);
            power = f.get();
            return f;
        };
        p.Clock = [this] { return now; };
        // Returns at once: the wait is recorded and the clock jumps by it. A wait of 2 s moves now
        // from 1700000000 to 1700000002, so code that rereads the clock afterwards sees the time
        // as passed.
        p.Sleep = [this](std::chrono::nanoseconds d) {
            waits.push_back(d);
            now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        };
        return p;
    }

    void open(Providers p) {
        // Goes straight to assemble, so the credential file checks of Server::Open do not apply
        // and the folder needs no key files.
        auto s = Server::assemble(directory, requests.policy(), keys(), std::move(p));
        if (!s) throw std::runtime_error("assemble: " + s.code());
        server = std::move(*s);
        // Drops whatever was logged while opening, so a test starts from an empty log.
        log.take();
    }
    void openFakes() { open(fakes()); }
};

// One exchange: writes the line, returns the reply line without its line feed, or "<no reply>".
// Further lines are sent after each intermediate reply when given.
inline std::string roundTrip(Server& server, const std::string& line, std::vector<std::string> more = {}) {
    auto [client, end] = makePipe();
    std::thread serving([&server, end = end] { server.Serve(end); });
    std::string last = "<no reply>";
    // A thread of its own, so reading the reply does not have to wait until the whole request is
    // written.
    std::thread writer([client = client, line] { (void)client->write(line + "\n"); });
    LineReader reader(*client, kReaderBuffer + 1);
    // Reply i is answered with more[i]. With one extra line the first reply triggers it, the
    // second reply finds i = 1 and ends the loop, and that second reply is returned. The loop also
    // ends early when the server closes the connection.
    for (std::size_t i = 0;; ++i) {
        auto reply = reader.readLine();
        if (!reply) break;
        // readLine keeps the line feed, which is cut off here.
        last = reply->substr(0, reply->size() - 1);
        if (i >= more.size()) break;
        // The first line must be completely written before another write starts on the same end,
        // or the two could mix. From the second round on the thread is already joined, hence the
        // check.
        if (writer.joinable()) writer.join();
        if (!client->write(more[i] + "\n")) break;
    }
    // Closed before the joins, so that a Serve still waiting for input can end instead of blocking
    // them.
    client->close();
    if (writer.joinable()) writer.join();
    serving.join();
    return last;
}

}  // namespace velmora::broker::testing
