/*
 * Parses the command line against one table that also drives the mode count and the usage text.
 * Arguments are read from left to right until the first non-option, and the rest become
 * positional. The first bad option ends parsing with an error.
 */
#include "cmd/halvesk/flags.h"

#include <map>

namespace velmora::halvesk {
namespace {

struct Spec {
    bool boolean;
    const char* help;
    // Must be set when boolean is true, since the parser writes through it; null keeps the string
    // option out of the mode count.
    bool Flags::*toggle;
};

const std::map<std::string, Spec>& specs() {
    static const std::map<std::string, Spec> table = {
        {"directory", {false, "private OS-protected native profile", nullptr}},
        {"protected-vault-stdio", {true, "OS-vault constructor over private stdin", &Flags::protectedVaultStdio}},
        {"describe-protected", {true, "readonly protected reference", &Flags::describeProtected}},
        {"bind-protected-vault-stdio", {true, "local installer reference commit", &Flags::bindProtectedVaultStdio}},
        {"setup-capabilities", {true, "local installer constructor version", &Flags::setupCapabilities}},
        {"update-capabilities",
         {true, "update compatibility without opening a profile", &Flags::updateCapabilities}},
        {"initialize-joining-stdio",
         {true, "create local protected joining profile", &Flags::initializeJoiningStdio}},
        {"initialize-account-joining-stdio",
         {true, "create local protected account joining profile", &Flags::initializeAccountJoiningStdio}},
    };
    return table;
}

// Leaves out unchanged when the spelling is not listed.
bool parseBool(const std::string& s, bool& out) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return (out = true), true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return (out = false), true;
    return false;
}

}  // namespace

// Counts the switches that ended up true, so a mode given twice counts once and "=false" not at
// all.
int Flags::modeCount() const {
    int n = 0;
    for (const auto& [name, spec] : specs())
        if (spec.toggle && this->*spec.toggle) ++n;
    return n;
}

ParsedFlags parseFlags(const std::vector<std::string>& args) {
    ParsedFlags out;
    auto fail = [&](std::string message) {
        out.kind = ParsedFlags::Kind::Error;
        out.error = std::move(message);
        return out;
    };
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        // A lone "-" is positional too.
        if (s.size() < 2 || s[0] != '-') break;
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {
                // Steps over "--" itself, so it does not appear among the positionals.
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        ++i;
        bool hasValue = false;
        std::string value;
        // Splits at the first "=": "directory=/a=b" gives the value "/a=b".
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            hasValue = true;
            name.resize(eq);
        }
        auto it = specs().find(name);
        if (it == specs().end()) {
            if (name == "help" || name == "h") {
                out.kind = ParsedFlags::Kind::Help;
                return out;
            }
            return fail("flag provided but not defined: -" + name);
        }
        const Spec& spec = it->second;
        if (spec.boolean) {
            // A bare switch means true and never takes the next argument, so in
            // "--setup-capabilities false" the word "false" is positional.
            bool v = true;
            if (hasValue && !parseBool(value, v))
                return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
            out.flags.*spec.toggle = v;
        } else {
            // Takes the next argument even if it starts with a dash.
            if (!hasValue && i < args.size()) {
                value = args[i++];
                hasValue = true;
            }
            if (!hasValue) return fail("flag needs an argument: " + s);
            out.flags.directory = value;
        }
    }
    out.flags.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

// The map is ordered, so options are listed by name.
std::string usageText(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& [name, spec] : specs()) {
        out += "  -" + name;
        if (!spec.boolean) out += " string";
        out += "\n    \t";
        out += spec.help;
        out += '\n';
    }
    return out;
}

}  // namespace velmora::halvesk
