// Runs the built mcp program the way a shell or an agent does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cmd/service-tools/fake_endpoint.h"

namespace velmora::service_tools {
namespace {

// The directory is a macro that the build has to define, so the tests run the binary from the
// build tree and not one found on the PATH.
const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/bin/mcp";

struct ShellRun {
    std::string out;
    // The status stays -1 when the shell could not be started, so a check for 0 cannot pass by
    // accident.
    int status = -1;
};

ShellRun shell(const std::string& command) {
    ShellRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the shell and returns its wait status. For a pipeline that comes from the
    // last command, which is the mcp program in these tests.
    r.status = ::pclose(p);
    return r;
}

// Reads in binary mode so that line ends are compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Program, PrintsTheExactToolList) {
    // The shell's printf turns each \n into a real newline, one per message. Joining stderr to
    // stdout makes a stray diagnostic break the comparison too.
    const ShellRun r = shell(
        "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\","
        "\"capabilities\":{},\"clientInfo\":{\"name\":\"sh\",\"version\":\"1\"}}}\\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"list\",\"method\":\"tools/list\"}\\n' | " +
        kProgram + " 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, readFile(std::string(VELMORA_SOURCE_DIR) + "/cmd/service-tools/testdata/tools_list.golden"));
}

TEST(Program, ExitsWithZeroWhenAnUnparsableLineEndsTheLoop) {
    const ShellRun r = shell("printf '{\"id\":1,\"method\":\"ping\"}\\nnot json\\n{\"id\":2,\"method\":\"ping\"}\\n' | " +
                        kProgram + " 2>&1");
    EXPECT_EQ(r.status, 0);
    // The ping with id 2 comes after the bad line and must get no answer.
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(Program, ForwardsACallToTheEndpointNamedInItsEnvironment) {
    auto app = testing::FakeEndpoint::tcp();
    app->script(testing::FakeEndpoint::Mode::Reply, "{\"ok\":false,\"error\":\"Обновите native службу\"}\n");
    const std::string lease(64, '7');
    // The two variables stand right before the program name, so they are set for mcp alone and not
    // for printf.
    const ShellRun r = shell("printf '{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"services_result\","
                        "\"arguments\":{\"request_id\":\"result-01\",\"account\":\"" +
                        std::string(64, 'e') +
                        "\",\"proposal_request_id\":\"draft-0001\"}}}\\n' | VELMORA_SERVICE_ENDPOINT=" +
                        app->address() + " VELMORA_SERVICE_LEASE=" + lease + " " + kProgram + " 2>&1");
    EXPECT_EQ(r.status, 0);
    // The app's refusal arrives as an ordinary result with isError set, not as a JSON-RPC error.
    EXPECT_EQ(r.out,
              "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Обновите native службу\",\"type\":"
              "\"text\"}],\"isError\":true}}\n");
    ASSERT_EQ(app->received().size(), 1u);
    EXPECT_EQ(app->received()[0], "{\"account\":\"" + std::string(64, 'e') +
                                      "\",\"args\":{\"proposal_request_id\":\"draft-0001\"},\"lease\":\"" + lease +
                                      "\",\"operation\":\"result\",\"request_id\":\"result-01\",\"version\":1}\n");
}

}  // namespace
}  // namespace velmora::service_tools
