// Arbitrary request lines through the line session of a protected profile, as the program
// carries them: each line of the input is one request, a "dispatch" line takes the lines after
// it as its exchange. Every answer must be one JSON line, and nothing may outlast the deadline.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/strict.h"
#include "base/json/value.h"
#include "cmd/halvesk/engine_link.h"
#include "cmd/halvesk/test_profile.h"
#include "security/broker/reply.h"
#include "security/broker/wire.h"
#include "security/halvesk/session/profile.h"

namespace {

using namespace velmora;
using namespace velmora::halvesk;

// One profile serves the whole fuzzing process, so whatever a request changes in it remains for
// later inputs. A failed setup aborts, since running on without a profile would test nothing.
struct Fixture {
    std::string root;
    std::unique_ptr<Profile> profile;

    Fixture() {
        std::string tmpl = "/tmp/velmora-halvesk-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        const std::string dir = root + "/profile";
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        auto made = testing::createTestProfile(dir, true, now);
        if (!made) std::abort();
        const Credentials keys = made->Keys;
        // The key loader ignores the reference it is given and hands back the keys just created
        // for this folder.
        auto opened = openProtected(
            dir, [&](const CredentialReference&) -> Result<Credentials> { return keys; },
            [](const std::string& d, const Credentials& c) {
                return broker::Server::OpenWithCredentials(d, c, halveskProviders());
            },
            SessionOptions{std::chrono::seconds(3)});
        if (!opened) std::abort();
        profile = std::move(*opened);
    }
    ~Fixture() {
        // Members are destroyed only after this body, so without the explicit reset the folder
        // would be deleted under a profile that is still open.
        profile.reset();
        std::filesystem::remove_all(root);
    }
};

void checkReply(const std::string& reply) {
    // The first line feed must also be the last character: "{}\n" passes, while "{}\n{}\n" fails
    // because its first line feed is at 2 and its last at 5.
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
    if (!json::Json::accept(reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Takes one line off the front, line feed included; "a\nb" gives "a\n", then "b", then
    // nothing. The main loop and the dispatch callback share it, so a line used up in an exchange
    // is not replayed as a request.
    auto nextLine = [&]() -> std::optional<std::string> {
        if (input.empty()) return std::nullopt;
        const auto lf = input.find('\n');
        std::string line(input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1));
        input.remove_prefix(line.size());
        return line;
    };
    const Context ctx;
    // Taken after the fixture exists, so creating the profile does not count towards the time
    // limit.
    const auto started = std::chrono::steady_clock::now();
    while (auto line = nextLine()) {
        broker::Wire request;
        Result<std::string> reply = reject("internal_error");
        // This parse only picks the route. A line that fails it still goes to Call, which has to
        // answer malformed input as well.
        if (json::strictJSONLimits(*line, request, broker::kMaxRequestBytes, broker::kMaxRequestValues) &&
            request.Op == "dispatch") {
            reply = fixture.profile->Dispatch(ctx, *line, [&](std::string_view intermediate) -> Result<std::string> {
                checkReply(std::string(intermediate));
                auto following = nextLine();
                // Stands for input that stops in the middle of an exchange.
                if (!following) return reject("input_ended");
                return *following;
            });
        } else {
            reply = fixture.profile->Call(ctx, *line);
        }
        // A failed call carries only a code; it is turned into a refusal line here so that both
        // kinds of answer pass the same check.
        checkReply(reply ? *reply : broker::Reply::refusal(reply.code()).text() + "\n");
    }
    // The limit covers the whole input, not each line, and leaves room above the session's 3
    // seconds.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(8)) std::abort();
    return 0;
}
