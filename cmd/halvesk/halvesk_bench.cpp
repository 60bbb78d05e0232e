// Request lines per second through the real program (standard input to standard output, one
// exchange at a time as the app waits for each reply), beside the same "status" line answered by
// the line session in this process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cmd/halvesk/engine_link.h"
#include "cmd/halvesk/program_harness.h"
#include "cmd/halvesk/test_profile.h"
#include "security/halvesk/session/profile.h"

namespace {

using namespace velmora;
using namespace velmora::halvesk;

// halvesk beside this benchmark's own program.
std::string programBesideBench() {
    // readlink adds no terminating zero, so the path is built from the returned length. If the
    // link cannot be read, the bare name is used, which posix_spawn looks up in the working
    // directory and not along PATH.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "halvesk";
    return (std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "halvesk").string();
}

// A profile in a fresh temporary directory, usable only when ok is true. Declare it before
// whatever opens the profile: destruction runs in reverse, so the child or session goes before its
// files are removed.
struct TempProfile {
    std::string root;
    std::string dir;
    testing::TestProfile made;
    bool ok = false;

    TempProfile() {
        std::string tmpl = "/tmp/velmora-halvesk-bench-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        // Set before the profile is made, so that the destructor also removes what a failed
        // creation left behind.
        root = tmpl;
        dir = root + "/profile";
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        auto p = testing::createTestProfile(dir, true, now);
        if (!p) return;
        made = std::move(*p);
        ok = true;
    }
    ~TempProfile() {
        if (!root.empty()) std::filesystem::remove_all(root);
    }
};

// The line feed is part of the request: the program reads up to it, and the in-process run passes
// the same bytes.
constexpr const char* kStatus = "{\"op\":\"status\"}\n";

void BM_HalveskStatusLinesThroughTheProgram(benchmark::State& state) {
    TempProfile profile;
    if (!profile.ok) return state.SkipWithError("profile");
    testing::Child child(programBesideBench(), {"--protected-vault-stdio", "--directory", profile.dir});
    // The credentials must be the first line, because the program reads them before it opens the
    // profile and serves requests.
    if (!child.started() || !child.write(testing::credentialsLine(profile.made.Keys) + "\n"))
        return state.SkipWithError("start");
    for (auto _ : state) {
        if (!child.write(kStatus) || !child.readLine()) return state.SkipWithError("exchange");
    }
    state.SetItemsProcessed(state.iterations());
    // End of input makes the program's serving loop return, which lets finish reach the end of
    // both outputs and collect the process.
    child.closeInput();
    std::string out, err;
    (void)child.finish(out, err);
}
// Real time is measured because much of the work happens in the child, which this process's CPU
// time would not show.
BENCHMARK(BM_HalveskStatusLinesThroughTheProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same line through the session of a profile opened in this process.
void BM_HalveskStatusLinesInProcess(benchmark::State& state) {
    TempProfile profile;
    if (!profile.ok) return state.SkipWithError("profile");
    const Credentials keys = profile.made.Keys;
    // Opens the profile with the same calls as the program's protected mode, but the credentials
    // come from memory, whatever reference is asked for.
    auto opened = openProtected(
        profile.dir, [&](const CredentialReference&) -> Result<Credentials> { return keys; },
        [](const std::string& d, const Credentials& c) {
            return broker::Server::OpenWithCredentials(d, c, halveskProviders());
        });
    if (!opened) return state.SkipWithError(opened.code().c_str());
    const Context ctx;
    for (auto _ : state) {
        auto reply = (*opened)->Call(ctx, kStatus);
        if (!reply) return state.SkipWithError(reply.code().c_str());
        benchmark::DoNotOptimize(reply->size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HalveskStatusLinesInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
