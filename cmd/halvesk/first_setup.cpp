/*
 * Turns one setup line into an object that can create a profile. The line is read strictly first,
 * so a malformed one fails before any directory is involved; the setup is then held until
 * initialize supplies the directory. Plain and account joinings both go through
 * initializeProtectedJoining, and the account kind also passes its enrollment.
 */
#include "cmd/halvesk/first_setup.h"

#include "base/json/strict.h"
#include "security/halvesk/secret_json.h"
#include "security/halvesk/setup/setup.h"

namespace velmora::halvesk {
namespace {

class Joining final : public PreparedJoining {
public:
    explicit Joining(JoiningSetup setup) : setup_(std::move(setup)) {}
    Result<JoinedProfile> initialize(const std::string& directory) override {
        // The null pointer means there is no enrollment. The time is taken here, when the profile
        // is made, not when the line was read.
        VM_TRY_ASSIGN(CredentialReference reference, initializeProtectedJoining(directory, nullptr, setup_, unixNow()));
        return JoinedProfile{reference, setup_.Network, std::nullopt};
    }

private:
    JoiningSetup setup_;
};

class AccountJoining final : public PreparedJoining {
public:
    explicit AccountJoining(AccountJoiningSetup setup) : setup_(std::move(setup)) {}
    Result<JoinedProfile> initialize(const std::string& directory) override {
        const broker::PinnedEnrollment& e = setup_.Enrollment;
        VM_TRY_ASSIGN(CredentialReference reference,
                      initializeProtectedJoining(directory, &e, setup_.Setup, unixNow()));
        // The first network comes from the setup and the second from the enrollment; both are
        // reported.
        return JoinedProfile{reference, setup_.Setup.Network,
                             JoinedProfile::Enrollment{e.Digest(), e.Network, e.OwnerKey, e.Peer}};
    }

private:
    AccountJoiningSetup setup_;
};

class FirstSetups final : public JoiningSetups {
public:
    Result<std::unique_ptr<PreparedJoining>> readJoining(std::string_view line) override {
        JoiningSetup setup;
        VM_TRY(strictSecret(line, setup, json::kMaxBytes, json::kMaxNodes));
        return std::unique_ptr<PreparedJoining>(std::make_unique<Joining>(std::move(setup)));
    }
    Result<std::unique_ptr<PreparedJoining>> readAccountJoining(std::string_view line) override {
        AccountJoiningSetup setup;
        VM_TRY(strictSecret(line, setup, json::kMaxBytes, json::kMaxNodes));
        return std::unique_ptr<PreparedJoining>(std::make_unique<AccountJoining>(std::move(setup)));
    }
};

}  // namespace

std::unique_ptr<JoiningSetups> firstSetups() { return std::make_unique<FirstSetups>(); }

}  // namespace velmora::halvesk
