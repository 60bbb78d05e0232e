// The dispatch exchange end to end: the scripted app against the built halvesk program, with the
// receipts checked under the device key (here and by Python's cryptography package) and the
// journal read back by an independent reader after each case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "security/engine.h"
#include "testing/fake_app.h"
#include "testing/program_process.h"

namespace velmora::testing {
namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
// Compared as a whole line, so a change in key order or an added key fails the tests as well.
const std::string kAdmitted = R"({"admitted":true,"code":"durable_dispatch_admitted","dispatch_owner_protocol":1})";

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string runCommand(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    // A failed command leaves its mark in the text itself, so callers that compare the output
    // notice it without a separate status.
    if (status != 0) out += "<exit " + std::to_string(status) + ">";
    return out;
}

struct Dispatch {
    json::Json intent;
    std::string payload;
    security::Request request;
    std::string line;
};

// Each test gets its own profile in a new temporary folder. The pattern is to start the program,
// send the line of a dispatch, check the replies, and compare the rows the journal gained with
// those expected.
class DispatchExchange : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-dispatch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/profile";
        ASSERT_TRUE(app_.makeProfile(dir_).ok());
        ASSERT_TRUE(std::filesystem::exists(builtProgram("halvesk"))) << builtProgram("halvesk");
        // Taken before the program first runs, so that newRows can leave out the rows that making
        // the profile wrote.
        base_ = journalRows();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::unique_ptr<ProgramProcess> start() {
        auto p = std::make_unique<ProgramProcess>(builtProgram("halvesk"),
                                                  std::vector<std::string>{"--protected-vault-stdio", "--directory", dir_});
        // EXPECT and not ASSERT, since the fatal macros need a function that returns void. A
        // failed start is recorded here and shows again when the test reads its first reply.
        EXPECT_TRUE(p->started());
        EXPECT_TRUE(p->writeLine(app_.credentialsLine()));
        return p;
    }

    Dispatch dispatch(const std::string& id) {
        Dispatch d;
        // Outer spaces, < > and & are what a trimming or escaping step would alter, and the
        // payload has to reach the program byte for byte.
        d.intent = app_.intent(id, "  build the <release> & ship it  ");
        d.payload = FakeApp::payload(d.intent);
        d.request = app_.sign(d.intent, d.payload, unixNow());
        d.line = FakeApp::dispatchLine(d.intent, d.payload, d.request);
        return d;
    }

    // Each row's kind, and for attempt and terminal rows the action key they name.
    std::vector<std::string> journalRows() {
        // The reader's error output is folded in, so a complaint from it appears as a line that is
        // not a JSON object and turns the result into one "<unreadable: ...>" entry.
        const std::string out = runCommand("python3 " + kSource + "/security/testdata/journal_reader.py " + dir_ +
                                           "/ledger " + app_.journalKeyHex() + " 2>&1");
        std::vector<std::string> rows;
        std::size_t start = 0;
        for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
            const json::Json r = json::Json::parse(out.substr(start, lf - start), nullptr, false);
            if (!r.is_object()) return {"<unreadable: " + out + ">"};
            std::string kind = r.value("kind", "?");
            if (kind == "attempt" || kind == "terminal") kind += " " + r.value("id", "");
            rows.push_back(kind);
        }
        // Text after the last line feed, such as the exit note runCommand adds, becomes a row of
        // its own and so spoils a comparison that would otherwise pass.
        if (start != out.size()) rows.push_back("<" + out.substr(start) + ">");
        return rows;
    }
    // The rows written since the profile was made.
    std::vector<std::string> newRows() {
        auto rows = journalRows();
        // The size is checked first, because std::equal reads as many entries of rows as base_
        // has. A changed or missing early row gives "<rewritten>", which matches no expected list.
        if (rows.size() < base_.size() || !std::equal(base_.begin(), base_.end(), rows.begin())) return {"<rewritten>"};
        return {rows.begin() + static_cast<std::ptrdiff_t>(base_.size()), rows.end()};
    }
    // The form in which attempt and terminal rows name an action: network, subject and command id,
    // joined by colons.
    std::string key(const Dispatch& d) const {
        return app_.network() + ":" + app_.console() + ":" + d.intent.value("id", "");
    }

    // The receipt of a final reply, checked here against the command and request it answers.
    security::Receipt receiptOf(const std::string& reply, const Dispatch& d) {
        security::Receipt out;
        const json::Json r = json::Json::parse(reply, nullptr, false);
        // The defaults are the opposite of what is expected, so a missing key fails just as a
        // wrong value does.
        EXPECT_EQ(r.value("admitted", true), false) << reply;
        EXPECT_EQ(r.value("code", ""), "dispatch_receipt") << reply;
        EXPECT_EQ(r.value("terminal", false), true) << reply;
        if (!r.contains("receipt")) return out;
        security::Signed envelope{r["receipt"].value("body", ""), r["receipt"].value("signature", "")};
        security::Command c;
        // The command is read back from the signed request itself, so the receipt is checked
        // against what was sent. VerifyReceipt also fills out, which the tests then inspect.
        auto body = Decode(d.request.Command.Body, -1);
        EXPECT_TRUE(body && json::Strict(asText(*body), c));
        EXPECT_TRUE(security::VerifyReceipt(envelope, app_.deviceKey(), c, security::requestHash(d.request), out));

        // The second check gets the receipt with the identities and the request hash the test
        // expects, and works from these alone in another language.
        json::Json spec;
        spec["receipt"] = r["receipt"];
        spec["device_key"] = app_.deviceKey();
        spec["network"] = app_.network();
        spec["device"] = app_.device();
        spec["subject"] = app_.console();
        spec["id"] = d.intent.value("id", "");
        spec["request_hash"] = security::requestHash(d.request);
        std::ofstream(root_ + "/spec.json") << spec.dump();
        const std::string verdict =
            runCommand("python3 " + kSource + "/security/testdata/receipt_check.py < " + root_ + "/spec.json 2>&1");
        // The whole output must match, for example "valid completed dispatch_acknowledged null"
        // and its line feed, so a warning or an exit note fails it too.
        EXPECT_EQ(verdict, "valid " + out.Outcome.State + " " + out.Outcome.Code + " null\n");
        return out;
    }

    static json::Json statusRead() { return json::Json{{"op", "status"}}; }

    FakeApp app_{unixNow()};
    std::string root_, dir_;
    std::vector<std::string> base_;
};

TEST_F(DispatchExchange, AdmittedOwnerReadsFinishAndTheSameRequestAgain) {
    auto halvesk = start();
    const Dispatch d = dispatch("command-0000000001");
    ASSERT_TRUE(halvesk->writeLine(d.line));
    ASSERT_EQ(halvesk->readLine(), kAdmitted);
    // The attempt is durable before the app hears "admitted".
    EXPECT_EQ(newRows(), std::vector<std::string>{"attempt " + key(d)});

    // Two reads inside one open exchange: an owner read must not close it or use up the admission.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(halvesk->writeLine(FakeApp::ownerLine(statusRead())));
        const auto answer = halvesk->readLine();
        ASSERT_TRUE(answer);
        const json::Json a = json::Json::parse(*answer);
        ASSERT_EQ(a.size(), 2u) << *answer;
        EXPECT_EQ(a["dispatch_owner_protocol"], 1);
        const json::Json& status = a["owner_response"];
        // The exact count catches a field added to or dropped from the status, which the single
        // checks below would miss.
        EXPECT_EQ(status.size(), 55u) << status.dump();
        EXPECT_FALSE(status.contains("allowed"));
        EXPECT_EQ(status["device"], app_.device());
        EXPECT_EQ(status["device_key"], app_.deviceKey());
        EXPECT_EQ(status["networks"], json::Json::array({app_.network()}));
        EXPECT_EQ(status["version"], "linux-ingress-2");
    }

    ASSERT_TRUE(halvesk->writeLine(FakeApp::finishLine("dispatched")));
    const auto final = halvesk->readLine();
    ASSERT_TRUE(final);
    const security::Receipt receipt = receiptOf(*final, d);
    EXPECT_EQ(receipt.Outcome.State, "completed");
    EXPECT_EQ(receipt.Outcome.Code, "dispatch_acknowledged");
    EXPECT_EQ(receipt.PolicyRevision, 1u);
    // The finish adds the terminal row for the same key. The list stays the expected one after the
    // repeat, which must write nothing.
    const std::vector<std::string> decided = {"attempt " + key(d), "terminal " + key(d)};
    EXPECT_EQ(newRows(), decided);

    // The same request again: the stored receipt, byte for byte, and no handler run.
    ASSERT_TRUE(halvesk->writeLine(d.line));
    EXPECT_EQ(halvesk->readLine(), *final);
    EXPECT_EQ(newRows(), decided);
    EXPECT_EQ(halvesk->finish(), 0);
    EXPECT_EQ(halvesk->errors(), "");
}

TEST_F(DispatchExchange, EndOfInputLeavesTheAttemptUnconfirmed) {
    const Dispatch d = dispatch("command-0000000002");
    {
        auto halvesk = start();
        ASSERT_TRUE(halvesk->writeLine(d.line));
        ASSERT_EQ(halvesk->readLine(), kAdmitted);
        ASSERT_TRUE(halvesk->writeLine(FakeApp::ownerLine(statusRead())));
        ASSERT_TRUE(halvesk->readLine());
        // Input ends while the exchange is still open, so the program exits with 1, and the read
        // after it finds no receipt left in the output.
        EXPECT_EQ(halvesk->finish(), 1);
        EXPECT_EQ(halvesk->readLine(std::chrono::milliseconds(0)), std::nullopt);
    }
    const std::vector<std::string> attempted = {"attempt " + key(d)};
    EXPECT_EQ(newRows(), attempted);

    // A later run answers the same dispatch at once, without admitting it again.
    auto halvesk = start();
    ASSERT_TRUE(halvesk->writeLine(d.line));
    const auto final = halvesk->readLine();
    ASSERT_TRUE(final);
    const security::Receipt receipt = receiptOf(*final, d);
    EXPECT_EQ(receipt.Outcome.State, "unknown");
    EXPECT_EQ(receipt.Outcome.Code, "unconfirmed_previous_dispatch");
    EXPECT_EQ(halvesk->finish(), 0);
    // The answer "unknown" is given without a terminal row, so the journal still holds the lone
    // attempt.
    EXPECT_EQ(newRows(), attempted);
}

TEST_F(DispatchExchange, TheThirtyThirdOwnerReadEndsTheExchange) {
    auto halvesk = start();
    const Dispatch d = dispatch("command-0000000003");
    ASSERT_TRUE(halvesk->writeLine(d.line));
    ASSERT_EQ(halvesk->readLine(), kAdmitted);
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(halvesk->writeLine(FakeApp::ownerLine(statusRead())));
        const auto answer = halvesk->readLine();
        ASSERT_TRUE(answer);
        ASSERT_NE(answer->find("\"owner_response\":{"), std::string::npos) << i << ": " << *answer;
    }
    // The limit is 32 owner reads. This one gets the final receipt in place of an owner response,
    // and the attempt stays without a terminal row.
    ASSERT_TRUE(halvesk->writeLine(FakeApp::ownerLine(statusRead())));
    const auto final = halvesk->readLine();
    ASSERT_TRUE(final);
    const security::Receipt receipt = receiptOf(*final, d);
    EXPECT_EQ(receipt.Outcome.State, "unknown");
    EXPECT_EQ(receipt.Outcome.Code, "dispatch_owner_limit");
    EXPECT_EQ(newRows(), std::vector<std::string>{"attempt " + key(d)});

    // The session goes on serving.
    ASSERT_TRUE(halvesk->writeLine(R"({"op":"status"})"));
    const auto status = halvesk->readLine();
    ASSERT_TRUE(status);
    EXPECT_EQ(json::Json::parse(*status).value("device", ""), app_.device());
    EXPECT_EQ(halvesk->finish(), 0);
}

TEST_F(DispatchExchange, APayloadWithItsKeysReorderedIsNotTheIntent) {
    auto halvesk = start();
    Dispatch d = dispatch("command-0000000004");
    // The id goes in first and the other keys keep their order, so the content is equal and the
    // bytes alone differ. The ASSERT_NE below makes sure the order did change; without that the
    // case would test nothing.
    json::Json reordered = json::Json::object();
    reordered["id"] = d.intent["id"];
    for (const auto& [name, value] : d.intent.items())
        if (name != "id") reordered[name] = value;
    const std::string payload = FakeApp::payload(reordered);
    ASSERT_NE(payload, d.payload);
    // Signed over the reordered bytes, so only the transport check can refuse it.
    d.request = app_.sign(d.intent, payload, unixNow());
    // The line pairs the original intent with the reordered payload. The refusal comes before an
    // attempt is recorded, so the journal gains no row, and the program still ends with 0.
    ASSERT_TRUE(halvesk->writeLine(FakeApp::dispatchLine(d.intent, payload, d.request)));
    EXPECT_EQ(halvesk->readLine(), R"({"admitted":false,"code":"transport_intent_mismatch"})");
    EXPECT_EQ(halvesk->finish(), 0);
    EXPECT_EQ(newRows(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::testing
