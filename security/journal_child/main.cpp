// A test child for the journal: opens a journal folder and appends, reports or holds it, so tests
// can kill it at any point or contend for its lock from another process.
//
//   journal_child append <folder> <key hex>   pins a policy, then appends attempt and terminal rows
//                                             for ever, printing "<sequence> <action key>" after
//                                             each append that returned success
//   journal_child open <folder> <key hex>     prints "ok <sequence>" or the refusal code
//   journal_child hold <folder> <key hex>     opens, prints "ok" and keeps the journal open until
//                                             its standard input ends
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fs/file.h"

#include "base/crypto/base64.h"
#include "base/crypto/hash.h"
#include "security/journal.h"

namespace {

using namespace velmora;
using namespace velmora::security;

void say(const std::string& line) {
    if (!fs::writeAll(1, asBytes(line + "\n"))) _exit(3);
}

int appendForever(Journal& j) {
    LocalPolicy p;
    p.Version = 1;
    p.Device = "device-1";
    p.DeviceKey = base64Encode(Bytes(32, 7));
    p.Revision = 1;
    if (Status s = j.policy(p, Hash("policy-1")); !s) {
        say(s.code());
        return 1;
    }
    for (;;) {
        const std::uint64_t n = j.state().seq;
        const std::string id = actionKey("net-1", "console-1", "cmd-" + std::to_string(n));
        JournalRecord attempt;
        attempt.Kind = "attempt";
        attempt.ID = id;
        attempt.Digest = Hash(id);
        if (Status s = j.append(attempt); !s) {
            say(s.code());
            return 1;
        }
        say(std::to_string(j.state().seq) + " " + id);
        // Terminal rows of varying length, so kills land at many offsets of a line.
        JournalRecord terminal = attempt;
        terminal.Kind = "terminal";
        terminal.Receipt = Signed{base64Encode(std::string(1 + n % 700, 'r')), base64Encode(Bytes(64, 1))};
        if (Status s = j.append(terminal); !s) {
            say(s.code());
            return 1;
        }
        say(std::to_string(j.state().seq) + " " + id);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    Bytes key;
    if (!hexDecode(argv[3], key)) return 2;
    auto j = openJournal(argv[2], key);
    if (!j) {
        say(j.code());
        return 1;
    }
    if (mode == "append") return appendForever(**j);
    if (mode == "open") {
        say("ok " + std::to_string((*j)->state().seq));
        return 0;
    }
    if (mode == "hold") {
        say("ok");
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    return 2;
}
