// A test child for the engine: runs commands or the account move over a profile folder (its
// policy.json and ledger), so tests can kill it between the journal's rows and reopen.
//
//   engine_child <profile> block <id>   executes command <id>; its handler prints "running" and
//                                       waits for the end of standard input
//   engine_child <profile> loop         executes cmd-1, cmd-2, ...; each handler prints "ran <n>",
//                                       each receipt "done <n> <state>"
//   engine_child <profile> commit       moves the installation to its account; persist writes the
//                                       policy file, prints "persisted" and waits for the end of
//                                       standard input
#include <unistd.h>

#include <string>

#include "base/fs/file.h"

#include "security/engine.h"
#include "security/testsupport/engine_fixture.h"

namespace {

using namespace velmora;
using namespace velmora::security;

void say(const std::string& line) {
    if (!fs::writeAll(1, asBytes(line + "\n"))) _exit(3);
}

void waitForInputEnd() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string profile = argv[1];
    const std::string mode = argv[2];
    testsupport::Fixture f;
    HandlerTable handlers{{"agent.run", [&mode](const Command& c, ByteView) {
                               if (mode == "block") {
                                   say("running");
                                   waitForInputEnd();
                               } else {
                                   say("ran " + c.ID.substr(4));
                               }
                               return Outcome{"completed", "done", std::nullopt};
                           }}};
    if (mode == "commit") f.g.Network = f.c.Network = "installation-7f3a";
    auto engine = newEngine(profile + "/ledger", testsupport::kJournalKey, testsupport::deviceKey64(f),
                            testsupport::fileSource(profile + "/policy.json"), [] { return std::int64_t{5000}; },
                            handlers);
    if (!engine) {
        say(engine.code());
        return 1;
    }
    Engine& e = **engine;
    if (mode == "block" && argc == 4) {
        auto r = e.Execute(testsupport::requestFor(f, argv[3], f.payload), asBytes(f.payload));
        say(r ? "done" : r.code());
        return r ? 0 : 1;
    }
    if (mode == "loop") {
        for (int n = 1;; ++n) {
            auto r = e.Execute(testsupport::requestFor(f, "cmd-" + std::to_string(n), f.payload), asBytes(f.payload));
            if (!r) {
                say(r.code());
                return 1;
            }
            say("done " + std::to_string(n));
        }
    }
    if (mode == "commit") {
        LocalPolicy before = testsupport::installationPolicy(f);
        LocalPolicy next = testsupport::accountPolicy(f);
        Status s = e.CommitUnusedAccountPolicy(policyHash(before), next, [&] {
            if (!testsupport::writePolicy(profile + "/policy.json", next)) return Status(reject("write_failed"));
            say("persisted");
            waitForInputEnd();
            return Status{};
        });
        say(s ? "committed" : s.code());
        return s ? 0 : 1;
    }
    return 2;
}
