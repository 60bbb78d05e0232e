// mcp: the service-tools MCP server that the coding agent starts; see serve.h.
#include <signal.h>
#include <unistd.h>

#include "cmd/service-tools/serve.h"

int main() {
    // A closed reader shows up as a failed write, which ends the loop.
    ::signal(SIGPIPE, SIG_IGN);
    velmora::service_tools::FdSource in(STDIN_FILENO);
    velmora::service_tools::FdSink out(STDOUT_FILENO);
    velmora::service_tools::serve(in, out, velmora::service_tools::processEnvironment());
    return 0;
}
