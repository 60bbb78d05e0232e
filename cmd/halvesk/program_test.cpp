// The program's modes in-process, with broker parts and setups that a test scripts: what the
// shipped broker cannot be made to do on purpose (an oversize or late reply, an admitted
// dispatch exchange).
#include "cmd/halvesk/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fs/file.h"
#include "cmd/halvesk/engine_link.h"
#include "security/broker/signed_request_fixture.h"
#include "security/halvesk/journal_ledger.h"
#include "security/halvesk/private_file.h"
#include "security/halvesk/profile_folder.h"
#include "security/halvesk/session/scripted_profile.h"

namespace velmora::halvesk {
namespace {

using namespace std::chrono_literals;
using broker::Reply;
using broker::Server;
using broker::Wire;
using testing::ScriptedProfile;

// Gives an empty string when the file can't be read or is larger than 16 MiB (1 << 24), so a
// comparison with expected output then fails instead of crashing.
std::string readFile(const std::string& path) {
    auto text = fs::readRegularFile(path, 1 << 24);
    return text ? *text : std::string();
}

class Program : public ::testing::Test {
protected:
    // Builds one consistent world: policy, credentials and the dispatch lines signed later all
    // come from the same requests fixture, so signatures made by it match the policy on disk.
    void SetUp() override {
        std::string tmpl = "/tmp/velmora-halvesk-run-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters in tmpl, so root may be copied
        // only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        dir = root + "/profile";
        ASSERT_TRUE(makePrivateProfile(dir));
        ASSERT_TRUE(privateJSON(profilePath(dir, kPolicyFile), requests.policy()));
        keys = Credentials(base64Encode(broker::testing::privateKey(requests.owner)),
                           base64Encode(broker::testing::privateKey(requests.device)), base64Encode(Bytes(32, 9)));
        // From here the profile expects exactly these keys, which is why serve() sends them as the
        // first input line.
        ASSERT_TRUE(BindProtectedCredentials(dir, keys));

        // The lambda captures the fixture and reads status and onDispatch only when a broker
        // profile is built, so a test can set either one at any time before it calls serve().
        env.providers = [this] {
            broker::Providers p = halveskProviders();
            p.Profile = [this](Server& s) {
                auto f = std::make_unique<ScriptedProfile>(s);
                // An unset status keeps the ScriptedProfile's own handler; assigning the empty
                // function would replace it.
                if (status) f->status = status;
                f->onDispatch = onDispatch;
                return f;
            };
            return p;
        };
        // Joining is unavailable by default; the joining test puts its own setups here before
        // running.
        env.setups = unavailableJoiningSetups();
        // Short enough to keep the late-reply test quick; a scripted handler that is meant to
        // succeed must answer well within it.
        env.session.deadline = 300ms;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Runs the program with input on standard input; out and err are its outputs.
    int run(const std::vector<std::string>& args, const std::string& input, const char* outPath = nullptr) {
        // Regular files stand in for the three streams, so input ends by itself after its last
        // byte and output can be read once the program returns.
        const std::string inFile = root + "/in", outFile = root + "/out", errFile = root + "/err";
        EXPECT_TRUE(fs::replaceFile(inFile, asBytes(input)));
        fs::Fd in(::open(inFile.c_str(), O_RDONLY | O_CLOEXEC));
        // O_TRUNC lets one test call run() several times and see only the latest output. A given
        // outPath, such as /dev/full, replaces the output file.
        fs::Fd o(::open(outPath ? outPath : outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        fs::Fd e(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The qualified name is needed because this member function hides the namespace's run.
        const int code = halvesk::run(args, {in.get(), o.get(), e.get()}, env);
        // With an outPath nothing is read back and out is left empty, so such tests can check only
        // the exit code and err.
        out = outPath ? std::string() : readFile(outFile);
        err = readFile(errFile);
        return code;
    }
    int serve(const std::string& requestLines) {
        return run({"--protected-vault-stdio", "--directory", dir}, json::canonical(keys) + "\n" + requestLines);
    }

    // Signs for the current second, so build the line shortly before it is used. The intent is
    // stored first because the envelope is made over that same intent.
    std::string dispatchLine() const {
        Wire w;
        w.Op = "dispatch";
        w.Intent = requests.intent();
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        w.Envelope = requests.envelope(*w.Intent, now);
        return json::canonical(w);
    }

    broker::testing::SignedRequests requests;
    Credentials keys;
    std::string root, dir;
    Environment env;
    // Both handlers start empty and are set by the test body. They belong to the fixture, which
    // gtest creates anew for each test, so no script leaks into the next one.
    std::function<Reply()> status;
    std::function<broker::Outcome(Server&)> onDispatch;
    std::string out, err;
};

// The handler sets version before device, yet device comes first in the expected line: keys are
// written in sorted order. No "allowed" member is added to an object that lacks one.
TEST_F(Program, StatusObjectWithoutAllowedIsWrittenAsTheBrokerWroteIt) {
    status = [] { return Reply().set("version", "linux-ingress-2").set("device", "device-1"); };
    EXPECT_EQ(serve("{\"op\":\"status\"}\n"), 0);
    EXPECT_EQ(out, "{\"device\":\"device-1\",\"version\":\"linux-ingress-2\"}\n");
    EXPECT_EQ(err, "");
}

TEST_F(Program, OversizeReplyIsRefusedAndTheLoopGoesOn) {
    // The pad value alone is kMaxReplyLine characters long, so the key, quotes and braces around
    // it are certain to push the line past the limit.
    status = [] { return Reply().set("pad", std::string(kMaxReplyLine, 'x')); };
    // The second request shows that the refusal replaced just one reply: it gets its own answer,
    // and the exit code is still 0.
    EXPECT_EQ(serve("{\"op\":\"status\"}\n{\"op\":\"memory.status\"}\n"), 0);
    EXPECT_EQ(out,
              "{\"allowed\":false,\"code\":\"halvesk_response\"}\n"
              "{\"allowed\":false,\"code\":\"memory_not_initialized\"}\n");
    EXPECT_EQ(err, "");
}

TEST_F(Program, LateReplyIsRefusedAfterTheDeadline) {
    status = [] {
        std::this_thread::sleep_for(600ms);  // past the 300 ms deadline of this test's session
        return Reply().set("late", true);
    };
    // The handler does return a reply, but 300 ms too late; the output must hold the refusal
    // alone, with no trace of "late".
    EXPECT_EQ(serve("{\"op\":\"status\"}\n"), 0);
    EXPECT_EQ(out, "{\"allowed\":false,\"code\":\"halvesk_response\"}\n");
}

// The tests compare output with this text byte for byte, so any change to its spacing or key order
// changes what they expect.
constexpr const char* kAdmitted = R"({"admitted":true,"code":"durable_dispatch_admitted","dispatch_owner_protocol":1})";

// The dispatch handler: announces the admission and waits for the "finish" line.
broker::Outcome admitThenFinish(Server& s) {
    // Every path that does not see the finish line ends as "unknown" rather than as a refusal,
    // since the admission may already have been announced.
    if (!broker::sendLine(*s.activeLocked(), kAdmitted)) return {"unknown", "dispatcher_disconnected", {}};
    Wire next;
    if (!broker::read(*s.readerLocked(), next) || next.Op != "finish") return {"unknown", "dispatch_unconfirmed", {}};
    return {"completed", "dispatch_acknowledged", {}};
}

TEST_F(Program, DispatchExchangeWritesTheIntermediateReplyThenTheReceipt) {
    onDispatch = admitThenFinish;
    EXPECT_EQ(serve(dispatchLine() + "\n{\"op\":\"finish\",\"state\":\"dispatched\"}\n"), 0);
    EXPECT_EQ(err, "");
    // A fatal check, because the substr below would throw if the output were shorter than the
    // admission line. The offset there is the text's length plus one for the line feed.
    ASSERT_EQ(out.find(std::string(kAdmitted) + "\n"), 0u) << out;
    const std::string final = out.substr(std::strlen(kAdmitted) + 1);
    auto reply = json::Json::parse(final);
    // The client sees the code dispatch_receipt, not the dispatch_acknowledged that the handler
    // returned.
    EXPECT_EQ(reply["code"], "dispatch_receipt") << final;
    EXPECT_EQ(reply["terminal"], true);
}

TEST_F(Program, DispatchInterruptedByEndOfInputEndsWithOne) {
    onDispatch = admitThenFinish;
    // Input that ends between requests gives exit code 0, as in the status tests; here it ends
    // while the handler still waits for its finish line, and the code must be 1.
    EXPECT_EQ(serve(dispatchLine() + "\n"), 1);
    EXPECT_EQ(out, std::string(kAdmitted) + "\n") << "nothing after the last intermediate reply";
    EXPECT_EQ(err, "");
}

TEST_F(Program, DispatchCallbackLineOutsideTheExchangeIsUnknown) {
    onDispatch = admitThenFinish;
    // The status line is taken as the answer to the admission, so it gets no status reply. The
    // exchange ends as unknown, and memory.status is then served as an ordinary request.
    EXPECT_EQ(serve(dispatchLine() + "\n{\"op\":\"status\"}\n{\"op\":\"memory.status\"}\n"), 0);
    EXPECT_EQ(out, std::string(kAdmitted) +
                       "\n{\"allowed\":false,\"code\":\"halvesk_result_unknown\"}\n"
                       "{\"allowed\":false,\"code\":\"memory_not_initialized\"}\n");
}

TEST_F(Program, DispatchWithAFailedWriteEndsWithOne) {
    onDispatch = admitThenFinish;
    // /dev/full opens normally but fails each write with ENOSPC, so already the admission line
    // cannot be delivered.
    EXPECT_EQ(run({"--protected-vault-stdio", "--directory", dir},
                  json::canonical(keys) + "\n" + dispatchLine() + "\n{\"op\":\"finish\",\"state\":\"dispatched\"}\n",
                  "/dev/full"),
              1);
    EXPECT_EQ(err, "");
}

TEST_F(Program, UpdateCapabilitiesMergesTheBlock) {
    // The supplied 7 for first_setup_protocol must come out as 1, while conversation_protocol
    // keeps its 2; control_dispatch_protocol appears although the map does not name it.
    env.updateProtocols = [] {
        return std::map<std::string, std::int64_t>{{"shared_memory_protocol", 1},
                                                   {"conversation_protocol", 2},
                                                   {"first_setup_protocol", 7},
                                                   {"task_journal_admission_protocol", 2}};
    };
    EXPECT_EQ(run({"--update-capabilities"}, ""), 0);
    EXPECT_EQ(out,
              "{\"control_dispatch_protocol\":1,\"conversation_protocol\":2,\"first_setup_protocol\":1,"
              "\"shared_memory_protocol\":1,\"task_journal_admission_protocol\":2}\n");
}

// A setup that records what it was given and reports a fixed profile.
class RecordingSetups final : public JoiningSetups {
public:
    std::string lastLine;
    std::string lastDirectory;
    bool enrolled = false;

    // Holds a plain reference to the setups that made it, so those must outlive it; the test's
    // shared_ptr and env.setups see to that.
    class Prepared final : public PreparedJoining {
    public:
        Prepared(RecordingSetups& s, bool account) : s_(s), account_(account) {}
        // Creates nothing on disk: it notes the directory and returns fixed values, which is why
        // the test can pass a path that need not exist.
        Result<JoinedProfile> initialize(const std::string& directory) override {
            s_.lastDirectory = directory;
            JoinedProfile p;
            p.Reference = CredentialReference{1, "os-vault-v1", "device-1", "a<b", std::string(64, 'a')};
            p.Network = "installation-0123";
            // The enrollment carries its own network, net-9, and the account mode must print that
            // one instead of installation-0123.
            if (account_) p.Enrolled = JoinedProfile::Enrollment{"hash-1", "net-9", "owner-key", "peer-1"};
            return p;
        }

    private:
        RecordingSetups& s_;
        bool account_;
    };
    Result<std::unique_ptr<PreparedJoining>> readJoining(std::string_view line) override {
        lastLine = line;
        // The explicit conversion to the base pointer leaves Result a single step to make from the
        // returned value.
        return std::unique_ptr<PreparedJoining>(std::make_unique<Prepared>(*this, false));
    }
    Result<std::unique_ptr<PreparedJoining>> readAccountJoining(std::string_view line) override {
        lastLine = line;
        return std::unique_ptr<PreparedJoining>(std::make_unique<Prepared>(*this, true));
    }
};

TEST_F(Program, JoiningModesReportTheCreatedProfile) {
    auto setups = std::make_shared<RecordingSetups>();
    env.setups = setups;
    const std::string reference =
        "{\"version\":1,\"kind\":\"os-vault-v1\",\"device\":\"device-1\",\"device_key\":\"a\\u003cb\",\"digest\":\"" +
        std::string(64, 'a') + "\"}";
    EXPECT_EQ(run({"--initialize-joining-stdio", "--directory", "/x/p"}, "{\"setup\":1}\n"), 0);
    // The setup receives the line with its line feed still attached.
    EXPECT_EQ(setups->lastLine, "{\"setup\":1}\n");
    EXPECT_EQ(setups->lastDirectory, "/x/p");
    EXPECT_EQ(out, "{\"execution_authorized\":false,\"initialized\":true,\"network\":\"installation-0123\","
                   "\"reference\":" + reference + "}\n");
    // The same setups object serves both modes; only the option on the command line selects the
    // account variant and its extra members.
    EXPECT_EQ(run({"--initialize-account-joining-stdio", "--directory", "/x/p"}, "{\"setup\":2}\n"), 0);
    EXPECT_EQ(out, "{\"enrollment_hash\":\"hash-1\",\"execution_authorized\":false,\"initialized\":true,"
                   "\"network\":\"net-9\",\"owner_key\":\"owner-key\",\"peer\":\"peer-1\",\"reference\":" +
                       reference + "}\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(run({"--initialize-joining-stdio", "--directory", "/x/p"}, "{\"setup\":1}\n", "/dev/full"), 1)
        << "a result that could not be written is a failure";
}

}  // namespace
}  // namespace velmora::halvesk
