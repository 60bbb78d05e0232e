/*
 * Checks which AMT settings are accepted and that a refused configuration ends before any
 * connection is tried. The validation tests start from a configuration that passes, replace one
 * part or the credential pair, and compare Validate().ok() with the verdict stored beside the
 * input. Endpoints run as a parameterised table, while pins and credentials run as loops inside
 * one test. One test looks at how parseEndpoint splits an IPv6 URL, and the last one goes through
 * PowerOn with a counting dial hook.
 */
#include <gtest/gtest.h>

#include "security/wake/amt.h"
#include "security/wake/endpoint.h"

namespace velmora::wake {
namespace {

constexpr const char* kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The baseline has to pass on its own, so that a refusal in a test can be traced to the field the
// test replaced. The values are positional: endpoint, pin, user name, password. Reordering string
// members of AMTConfig would still compile and put them in the wrong places.
AMTConfig valid() { return AMTConfig{"https://192.168.1.20:16993/wsman", kPin, "admin", "secret"}; }

struct EndpointCase {
    const char* url;
    bool ok;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EndpointCase. With it a failing row prints its URL instead of raw bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.url; }


class EndpointTable : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTable, ValidateJudgesEndpoint) {
    AMTConfig c = valid();
    c.endpoint = GetParam().url;
    EXPECT_EQ(c.Validate().ok(), GetParam().ok) << c.endpoint;
    if (!GetParam().ok) {
        // A refused row must also carry ErrAMT, so the error is the same whichever part of the URL
        // was wrong.
        EXPECT_EQ(c.Validate().error(), ErrAMT);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointTable,
    ::testing::Values(
        EndpointCase{"https://192.168.1.20:16993/wsman", true}, EndpointCase{"HTTPS://192.168.1.20:16993/wsman", true},
        EndpointCase{"HtTpS://10.0.0.1:16993/wsman", true}, EndpointCase{"https://[fd00::20]:16993/wsman", true},
        EndpointCase{"https://[FD00::20]:16993/wsman", true}, EndpointCase{"https://[fc00::1]:16993/wsman", true},
        EndpointCase{"https://172.16.0.1:16993/wsman", true}, EndpointCase{"https://172.31.255.254:16993/wsman", true},
        EndpointCase{"https://10.255.255.255:16993/wsman", true},
        EndpointCase{"https://[::ffff:192.168.1.20]:16993/wsman", true},
        EndpointCase{"https://[::ffff:c0a8:114]:16993/wsman", true},
        // host names and addresses that are not private
        EndpointCase{"https://amt.local:16993/wsman", false}, EndpointCase{"https://localhost:16993/wsman", false},
        EndpointCase{"https://127.0.0.1:16993/wsman", false}, EndpointCase{"https://[::1]:16993/wsman", false},
        EndpointCase{"https://169.254.1.1:16993/wsman", false}, EndpointCase{"https://[fe80::1]:16993/wsman", false},
        EndpointCase{"https://8.8.8.8:16993/wsman", false}, EndpointCase{"https://[2001:db8::1]:16993/wsman", false},
        EndpointCase{"https://0.0.0.0:16993/wsman", false}, EndpointCase{"https://[::]:16993/wsman", false},
        EndpointCase{"https://172.32.0.1:16993/wsman", false}, EndpointCase{"https://172.15.255.255:16993/wsman", false},
        EndpointCase{"https://192.169.0.1:16993/wsman", false}, EndpointCase{"https://[fe00::1]:16993/wsman", false},
        EndpointCase{"https://[::ffff:127.0.0.1]:16993/wsman", false},
        EndpointCase{"https://[::192.168.1.20]:16993/wsman", false},
        EndpointCase{"https://[fd00::20%25eth0]:16993/wsman", false},
        EndpointCase{"https://[192.168.1.20]:16993/wsman", false},
        EndpointCase{"https://192.168.001.020:16993/wsman", false}, EndpointCase{"https://192.168.1:16993/wsman", false},
        EndpointCase{"https://3232235796:16993/wsman", false},
        // port
        EndpointCase{"https://192.168.1.20/wsman", false}, EndpointCase{"https://192.168.1.20:/wsman", false},
        EndpointCase{"https://192.168.1.20:623/wsman", false}, EndpointCase{"https://192.168.1.20:16992/wsman", false},
        EndpointCase{"https://192.168.1.20:016993/wsman", false}, EndpointCase{"https://[fd00::20]/wsman", false},
        // scheme, path, user information, query, fragment
        EndpointCase{"http://192.168.1.20:16993/wsman", false}, EndpointCase{"192.168.1.20:16993/wsman", false},
        EndpointCase{"https:192.168.1.20:16993/wsman", false}, EndpointCase{"https:///wsman", false},
        EndpointCase{"https://192.168.1.20:16993/wsman/", false}, EndpointCase{"https://192.168.1.20:16993/WSMAN", false},
        EndpointCase{"https://192.168.1.20:16993/", false}, EndpointCase{"https://192.168.1.20:16993", false},
        EndpointCase{"https://192.168.1.20:16993/ws%6Dan", false},
        EndpointCase{"https://admin@192.168.1.20:16993/wsman", false},
        EndpointCase{"https://admin:pw@192.168.1.20:16993/wsman", false},
        EndpointCase{"https://@192.168.1.20:16993/wsman", false},
        EndpointCase{"https://192.168.1.20:16993/wsman?", false},
        EndpointCase{"https://192.168.1.20:16993/wsman?a=", false},
        EndpointCase{"https://192.168.1.20:16993/wsman#", false},
        EndpointCase{"https://192.168.1.20:16993/wsman#top", false},
        EndpointCase{" https://192.168.1.20:16993/wsman", false},
        EndpointCase{"https://192.168.1.20:16993/wsman ", false}, EndpointCase{"", false}),
    [](const ::testing::TestParamInfo<EndpointCase>& p) {
        // Test names must be unique and may not hold URL punctuation, hence the verdict plus the
        // row index. The eleven accepted rows come first, so the first refused one is refused_11;
        // inserting a row renames those after it.
        return (p.param.ok ? "accepted_" : "refused_") + std::to_string(p.index);
    });

TEST(Endpoint, PartsOfAnIPv6Endpoint) {
    const auto e = parseEndpoint("https://[fd00::20]:16993/wsman");
    ASSERT_TRUE(e);
    // The host loses its brackets because dialTcp hands it to getaddrinfo as a numeric address.
    // hostPort keeps them, since it is sent as the Host header, where they separate the address
    // from the port.
    EXPECT_EQ(e->host, "fd00::20");
    EXPECT_EQ(e->hostPort, "[fd00::20]:16993");
    EXPECT_EQ(e->port, "16993");
    EXPECT_EQ(e->path, "/wsman");
}

TEST(AMTConfig, PinIsSixtyFourHexDigitsOfEitherCase) {
    struct Case {
        std::string pin;
        bool ok;
    };
    const std::string lower(kPin);
    std::string upper = lower;
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The wrong lengths are 63, 65 and 0. Two more rows are 64 characters long but contain a 'g'
    // or a space, so a check of length alone would not pass this test.
    for (const auto& [pin, ok] : std::vector<Case>{{lower, true},
                                                   {upper, true},
                                                   {lower.substr(0, 63), false},
                                                   {lower + "0", false},
                                                   {lower.substr(0, 63) + "g", false},
                                                   {lower.substr(0, 62) + " 0", false},
                                                   {"", false}}) {
        AMTConfig c = valid();
        c.certificateSHA256 = pin;
        EXPECT_EQ(c.Validate().ok(), ok) << pin;
    }
}

TEST(AMTConfig, CredentialLengthsAndCharacters) {
    struct Case {
        std::string username;
        std::string password;
        bool ok;
    };
    // The first four rows pin the limits: 64 characters for the user name and 256 for the password
    // are accepted, one more is refused. The others admit printable ASCII including space, but
    // refuse the double quote, the backslash, control characters, 0x7f and non-ASCII bytes. The
    // row with an embedded NUL gives its length explicitly, because a plain literal would end at
    // "p".
    const std::vector<Case> cases = {
        {std::string(64, 'u'), "p", true},
        {std::string(65, 'u'), "p", false},
        {"u", std::string(256, 'p'), true},
        {"u", std::string(257, 'p'), false},
        {"", "p", false},
        {"u", "", false},
        {"a b~!", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", true},
        {"a\tb", "p", false},
        {"u", "p\tq", false},
        {"a\"b", "p", false},
        {"u", "p\"q", false},
        {"a\\b", "p", false},
        {"u", "p\\q", false},
        {"user\xc3\xa9", "p", false},
        {"u", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", false},
        {"u", std::string("p\0q", 3), false},
        {"u", "p\x7f", false},
    };
    for (const auto& c : cases) {
        AMTConfig a = valid();
        a.username = c.username;
        a.password = c.password;
        EXPECT_EQ(a.Validate().ok(), c.ok) << c.username << " / " << c.password;
    }
}

TEST(AMTConfig, InvalidConfigurationNeverDials) {
    AMTConfig c = valid();
    c.endpoint = "https://127.0.0.1:16993/wsman";
    int dials = 0;
    ClientOptions o;
    // Counts the call and fails, so no socket is opened even if the hook is reached.
    o.dial = [&dials](const std::string&, const std::string&, const Context&, Deadline) -> Result<int> {
        ++dials;
        return ErrAMT;
    };
    EXPECT_EQ(c.PowerOn(Context::background(), o).error(), ErrAMT);
    // The error alone proves little, because the hook returns ErrAMT too. The zero count shows
    // that the refusal came before dialling.
    EXPECT_EQ(dials, 0);
}

}  // namespace
}  // namespace velmora::wake
