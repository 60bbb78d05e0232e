// Provider signing through the built halvesk program: the operations the operation table admits
// reach their signing code and sign under the profile's keys; an operation it does not admit is
// refused before the broker sees it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/json/strict.h"
#include "security/envelope.h"
#include "testing/fake_app.h"
#include "testing/program_process.h"

namespace velmora::testing {
namespace {

// Whole seconds, the unit in which FakeApp reckons its grant window.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets its own temporary folder, profile and running halvesk process, so no state passes
// from one test to another.
class ProviderSigningThroughHalvesk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string must be writable and holds the
        // real path afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-provider-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        ASSERT_TRUE(app_.makeProfile(root_ + "/profile").ok());
        // The profile has to exist before the program starts on it, and the credentials must be
        // the first line sent, ahead of any ask().
        halvesk_ = std::make_unique<ProgramProcess>(
            builtProgram("halvesk"), std::vector<std::string>{"--protected-vault-stdio", "--directory", root_ + "/profile"});
        ASSERT_TRUE(halvesk_->started());
        ASSERT_TRUE(halvesk_->writeLine(app_.credentialsLine()));
    }
    void TearDown() override {
        // SetUp may stop at a failed assertion before the process is created. Otherwise the
        // program must exit with 0 once its input ends, and it is finished before its folder is
        // removed.
        if (halvesk_) {
            EXPECT_EQ(halvesk_->finish(), 0) << halvesk_->errors();
        }
        std::filesystem::remove_all(root_);
    }

    // Sends one request line and takes the next output line as its reply, so requests go strictly
    // one at a time. A reply that fails strict parsing marks the test as failed and comes back as
    // a null value.
    json::Json ask(const json::Json& request) {
        EXPECT_TRUE(halvesk_->writeLine(request.dump()));
        auto line = halvesk_->readLine();
        EXPECT_TRUE(line.has_value());
        auto reply = json::strictValue(line.value_or(""));
        EXPECT_TRUE(reply.ok()) << *line;
        return reply ? *reply : json::Json();
    }

    // Provider signing serves account networks only.
    FakeApp app_{unixNow(), "network-77"};
    std::string root_;
    std::unique_ptr<ProgramProcess> halvesk_;
};

TEST_F(ProviderSigningThroughHalvesk, OwnerIdentityIsSignedWithTheOwnersKey) {
    json::Json reply = ask({{"op", "provider.owner.identity"}, {"network", app_.network()}});
    ASSERT_EQ(reply.value("allowed", false), true) << reply.dump();
    EXPECT_EQ(reply.at("execution_authorized"), false);
    EXPECT_EQ(reply.at("device"), app_.device());
    security::Signed certificate;
    ASSERT_TRUE(json::decodeTree(reply.at("certificate"), certificate).ok());
    // The key comes from the app's own policy rather than from the reply, so the program cannot
    // vouch for its own signature.
    const std::string& ownerKey = app_.policy().Networks.at(app_.network()).OwnerKey;
    auto body = security::openSignedBytes(certificate, ownerKey);
    ASSERT_TRUE(body.ok()) << body.code();
    EXPECT_NE(body->find("\"kind\":\"provider-control-v1\""), std::string::npos) << *body;
    // The counter-check: the same certificate must not open under the device's key, which shows
    // that the result depends on the signer.
    EXPECT_FALSE(security::openSignedBytes(certificate, app_.deviceKey()).ok());
}

TEST_F(ProviderSigningThroughHalvesk, AdmittedOperationsReachTheirRulesAndOthersAreRefused) {
    // A device signing request without a document is judged by the provider rules themselves.
    json::Json device = ask({{"op", "provider.device.sign"}, {"network", app_.network()}});
    // The default is the opposite of the expected value, so a reply without "allowed" fails here
    // as well.
    EXPECT_EQ(device.value("allowed", true), false);
    // rfind with position 0 tests for a prefix, so the rest of the code may vary.
    EXPECT_EQ(device.value("code", "").rfind("provider_device", 0), 0u) << device.dump();

    json::Json power = ask({{"op", "power.open"}, {"network", app_.network()}});
    // The whole reply is compared, so an additional field would fail too.
    EXPECT_EQ(power, json::Json::parse(R"({"allowed":false,"code":"halvesk_operation"})")) << power.dump();
}

}  // namespace
}  // namespace velmora::testing
