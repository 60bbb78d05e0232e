// Halvesk's command line: eight flags, each with one or two leading dashes; parsing stops at the
// first argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <vector>

namespace velmora::halvesk {

struct Flags {
    std::string directory;
    bool protectedVaultStdio = false;
    bool describeProtected = false;
    bool bindProtectedVaultStdio = false;
    bool setupCapabilities = false;
    bool updateCapabilities = false;
    bool initializeJoiningStdio = false;
    bool initializeAccountJoiningStdio = false;
    std::vector<std::string> positional;  // what follows the flags

    int modeCount() const;
};

struct ParsedFlags {
    enum class Kind { Ok, Help, Error } kind = Kind::Ok;
    Flags flags;
    std::string error;  // the parser's message for Error
};

// args without the program name.
ParsedFlags parseFlags(const std::vector<std::string>& args);

// Each flag with its help text, one block per flag, in name order.
std::string usageText(const std::string& program);

}  // namespace velmora::halvesk
