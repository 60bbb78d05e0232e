// Halvesk as a program: the flags pick one mode, the mode runs, bare codes go to standard error
// and the exit code is returned (0 success or end of input, 1 failure, 2 usage).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/halvesk/joining_setup.h"
#include "security/broker/server.h"
#include "security/halvesk/session/session.h"

namespace velmora::halvesk {

inline constexpr std::size_t kMaxCredentialsLine = 4096;       // line feed included
inline constexpr std::size_t kMaxJoiningLine = 4096;           // line feed included
inline constexpr std::size_t kMaxAccountJoiningLine = 8192;    // line feed included
inline constexpr std::size_t kMaxServedLine = 262144;          // line feed included

inline constexpr const char* kSetupCapabilities =
    "{\"joining_setup_protocol\":1,\"account_joining_setup_protocol\":1,\"first_setup_protocol\":1,"
    "\"control_dispatch_protocol\":1}";

struct Streams {
    int in = 0;
    int out = 1;
    int err = 2;
};

// What the modes are built from; tests replace parts of it.
struct Environment {
    // A fresh set of broker parts for each opening.
    std::function<broker::Providers()> providers;
    // The protocol versions of the capability block; empty when it cannot be read.
    std::function<std::map<std::string, std::int64_t>()> updateProtocols;
    std::shared_ptr<JoiningSetups> setups;
    SessionOptions session;
};

// The engine over the journal, this build's services and setups, and the program's capability block.
Environment halveskEnvironment();

// args without the program name.
int run(const std::vector<std::string>& args, const Streams& streams, const Environment& env);

}  // namespace velmora::halvesk
