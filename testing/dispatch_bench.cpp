// Whole dispatch exchanges per second through the built program ("dispatch", "admitted",
// "finish", receipt; two durable journal rows each), beside "status" lines through the same
// program, which touch no journal.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/fake_app.h"
#include "testing/program_process.h"

namespace {

using namespace velmora;
using velmora::testing::FakeApp;
using velmora::testing::ProgramProcess;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A protected profile on the disk the temporary folder is on, and halvesk serving it.
struct Served {
    FakeApp app{unixNow()};
    std::string root;
    std::unique_ptr<ProgramProcess> halvesk;

    // A constructor cannot return a failure, so an early return leaves halvesk null, which ok()
    // then reports to the benchmark.
    Served() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-dispatch-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        root = tmpl;
        if (!app.makeProfile(root + "/profile")) return;
        halvesk = std::make_unique<ProgramProcess>(
            testing::builtProgram("halvesk"),
            std::vector<std::string>{"--protected-vault-stdio", "--directory", root + "/profile"});
        // The credentials go in as the first line, before a benchmark sends its own. If the
        // program did not start or the write failed, the reset makes ok() false.
        if (!halvesk->started() || !halvesk->writeLine(app.credentialsLine())) halvesk.reset();
    }
    ~Served() {
        // The program is ended before its profile is removed from under it. root stays empty when
        // mkdtemp failed, and then nothing is removed.
        if (halvesk) (void)halvesk->finish();
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    bool ok() const { return halvesk != nullptr; }
};

void BM_DispatchExchangesThroughTheProgram(benchmark::State& state) {
    Served s;
    if (!s.ok()) return state.SkipWithError("halvesk did not start");
    const std::string finish = FakeApp::finishLine("dispatched");
    std::int64_t n = 0;
    for (auto _ : state) {
        // Building and signing the request is the app's share of the work, so it stays outside the
        // measured time.
        state.PauseTiming();
        // A repeated request would be answered with its stored receipt and write no rows, so each
        // round takes a new id. Counting from 1000000000 keeps the ids equally long.
        const auto intent = s.app.intent("bench-command-" + std::to_string(1000000000 + n++), "run the benchmark");
        const std::string payload = FakeApp::payload(intent);
        const std::string line = FakeApp::dispatchLine(intent, payload, s.app.sign(intent, payload, unixNow()));
        state.ResumeTiming();
        if (!s.halvesk->writeLine(line)) return state.SkipWithError("write");
        const auto admitted = s.halvesk->readLine();
        if (!admitted || admitted->find("\"admitted\":true") == std::string::npos)
            return state.SkipWithError(admitted ? admitted->c_str() : "no admitted reply");
        if (!s.halvesk->writeLine(finish)) return state.SkipWithError("write");
        const auto receipt = s.halvesk->readLine();
        if (!receipt || receipt->find("dispatch_receipt") == std::string::npos)
            return state.SkipWithError("no receipt");
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time, because the work is done in another process, whose CPU time would not be counted
// here.
BENCHMARK(BM_DispatchExchangesThroughTheProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline has one round trip per iteration where a dispatch has two, which matters when the
// two figures are compared.
void BM_StatusLinesBesideDispatch(benchmark::State& state) {
    Served s;
    if (!s.ok()) return state.SkipWithError("halvesk did not start");
    for (auto _ : state) {
        if (!s.halvesk->writeLine(R"({"op":"status"})") || !s.halvesk->readLine())
            return state.SkipWithError("exchange");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusLinesBesideDispatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
