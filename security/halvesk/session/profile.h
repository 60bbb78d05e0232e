// The opened profile that Halvesk serves: its line session and the broker server it owns, and
// the two ways of opening one (a plain profile, or one pinned to owner credentials).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "security/broker/server.h"
#include "security/halvesk/credentials.h"
#include "security/halvesk/session/session.h"

namespace velmora::halvesk {

class Profile {
public:
    Profile(std::unique_ptr<broker::Server> server, SessionOptions options);
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    Result<std::string> Call(const Context& ctx, std::string_view line) { return session_.Call(ctx, line); }
    Result<std::string> Dispatch(const Context& ctx, std::string_view line, const Next& next) {
        return session_.Dispatch(ctx, line, next);
    }
    // The first call closes the session (waiting for a running exchange and the broker tasks),
    // stops the memory runtime when one is set and closes the server. Later calls do nothing.
    void Close();

    Session& session() { return session_; }
    broker::Server& broker() { return *broker_; }

    // Stops a memory runtime; nothing in this build sets it.
    std::function<void()> stopMemory;

private:
    std::unique_ptr<broker::Server> broker_;
    Session session_;
    std::once_flag once_;
};

using CredentialLoader = std::function<Result<Credentials>(const CredentialReference& pinned)>;
using ServerOpener =
    std::function<Result<std::unique_ptr<broker::Server>>(const std::string& directory, const Credentials&)>;

// Wraps an opened server; an absent one is "halvesk_missing".
Result<std::unique_ptr<Profile>> attachProfile(std::unique_ptr<broker::Server> server, SessionOptions options = {});

// Opens a profile that holds no credential reference. Codes of the profile walk,
// "protected_credentials_require_vault" and those of the broker's opening.
Result<std::unique_ptr<Profile>> OpenExisting(const std::string& directory, broker::Providers providers,
                                              SessionOptions options = {});

// Opens a profile pinned to owner credentials: load supplies the credentials for the pinned
// reference, open opens the broker with them. Codes "protected_credentials_vault_missing",
// "protected_credentials_reference_conflict", and those of the reference functions and of open.
Result<std::unique_ptr<Profile>> openProtected(const std::string& directory, const CredentialLoader& load,
                                               const ServerOpener& open, SessionOptions options = {});

}  // namespace velmora::halvesk
