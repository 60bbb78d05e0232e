// What the two joining modes need of first setup: a strict read of the mode's one line, then the
// creation of the joining profile from it. The setup code plugs in here; without it the line is
// read as a JSON object and the creation fails as a profile that could not be created.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "security/halvesk/credentials.h"

namespace velmora::halvesk {

// What a created joining profile reports.
struct JoinedProfile {
    CredentialReference Reference;
    std::string Network;  // the installation network
    struct Enrollment {
        std::string Hash;  // the pinned enrollment's digest
        std::string Network;
        std::string OwnerKey;
        std::string Peer;
    };
    std::optional<Enrollment> Enrolled;  // account joining only
};

// A setup line read strictly; it holds the credentials until it goes.
class PreparedJoining {
public:
    virtual ~PreparedJoining() = default;
    // Creates the joining profile in directory, or confirms an identical earlier setup.
    virtual Result<JoinedProfile> initialize(const std::string& directory) = 0;
};

class JoiningSetups {
public:
    virtual ~JoiningSetups() = default;
    // The line of initialize-joining-stdio (a joining set-up). Nothing touches the disk.
    virtual Result<std::unique_ptr<PreparedJoining>> readJoining(std::string_view line) = 0;
    // The line of initialize-account-joining-stdio (a set-up and a pinned enrollment).
    virtual Result<std::unique_ptr<PreparedJoining>> readAccountJoining(std::string_view line) = 0;
};

// This build's setups: creation is "owner_setup_unavailable".
std::unique_ptr<JoiningSetups> unavailableJoiningSetups();

}  // namespace velmora::halvesk
