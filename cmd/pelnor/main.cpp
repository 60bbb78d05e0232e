// Pelnor's entry: exactly one argument, --json.
#include <openssl/ssl.h>

#include <csignal>
#include <cstring>

#include "cmd/pelnor/pelnor.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--json") != 0) return 2;
    const auto start = velmora::pelnor::Start::now();
    // A closed standard output must give exit code 1, not a signal; and no configuration file
    // named by the environment is loaded.
    std::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    try {
        return velmora::pelnor::execute(0, 1, start,
                                        [](const velmora::wake::Context& ctx, const velmora::wake::AMTConfig& amt) {
                                            return amt.PowerOn(ctx);
                                        });
    } catch (...) {
        // Nothing goes to standard error.
        return 1;
    }
}
