/*
 * Checks a request line, starts a broker task on one end of a fresh pipe and trades lines with it
 * over the other. Call and Dispatch apply different checks and then meet in exchange, which holds
 * mu_ from the closed_ check to its return, so exchanges run one after another and Close waits for
 * the current one. A Call ends at the first reply; a Dispatch loops while replies are
 * intermediate. Broker tasks are detached and can outlast their exchange, so they are counted in
 * the shared Tasks block, and the destructor waits for that count to reach zero.
 */
#include "security/halvesk/session/session.h"

#include <algorithm>
#include <thread>

#include "base/crypto/random.h"
#include "base/json/strict.h"
#include "security/broker/wire.h"
#include "security/halvesk/session/operations.h"

namespace velmora::halvesk {
namespace {

constexpr std::size_t kReplyBuffer = kMaxReplyLine + 1;

Result<broker::Wire> readRequest(std::string_view line) {
    broker::Wire w;
    VM_TRY(json::strictJSONLimits(line, w, kMaxRequestLine, broker::kMaxRequestValues));
    return w;
}

// A request line that may follow an intermediate reply of a dispatch exchange.
bool exchangeLine(std::string_view line) {
    if (line.empty() || line.size() > kMaxRequestLine) return false;
    auto w = readRequest(line);
    return w && (w->Op == "finish" || w->Op == "dispatch.owner");
}

// The two fields of a dispatch reply that steer the exchange, read leniently: other keys are
// ignored, a null leaves a field unset. False when the reply does not decode into them.
struct Steering {
    bool admitted = false;
    std::optional<std::int64_t> ownerProtocol;
};

std::optional<Steering> steering(std::string_view reply) {
    json::Json v = json::Json::parse(reply, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    Steering s;
    if (v.is_null()) return s;
    if (!v.is_object()) return std::nullopt;
    if (auto it = v.find("admitted"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        s.admitted = it->get<bool>();
    }
    if (auto it = v.find("dispatch_owner_protocol"); it != v.end() && !it->is_null()) {
        // The library reports unsigned numbers as integers too, hence the split: -1 takes this
        // branch, 1 is parsed as unsigned and takes the next, and 1.5 or a value above INT64_MAX
        // leaves no result.
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            s.ownerProtocol = it->get<std::int64_t>();
        } else if (it->is_number_unsigned() &&
                   it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            s.ownerProtocol = static_cast<std::int64_t>(it->get<std::uint64_t>());
        } else {
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace

Session::Session(broker::Server& server, SessionOptions options) : server_(server), options_(options) {}

Session::~Session() {
    // Close comes first so that no new exchange can start a task behind the wait; the tasks use
    // the server through a bare pointer.
    Close();
    waitForBrokerTasks();
}

Result<std::string> Session::Call(const Context& ctx, std::string_view line) {
    if (line.empty() || line.size() > kMaxRequestLine) return reject("halvesk_size");
    VM_TRY_ASSIGN(broker::Wire request, readRequest(line));
    if (!admittedOperation(request.Op)) return reject("halvesk_operation");
    return exchange(ctx, line, nullptr);
}

Result<std::string> Session::Dispatch(const Context& ctx, std::string_view line, const Next& next) {
    if (line.empty() || line.size() > kMaxRequestLine || !next) return reject("halvesk_operation");
    auto request = readRequest(line);
    // Every failed check gives the same code, so the strict reader's own codes do not come out
    // here as they do from Call.
    if (!request || request->Op != "dispatch") return reject("halvesk_operation");
    return exchange(ctx, line, &next);
}

void Session::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

void Session::waitForBrokerTasks() {
    std::unique_lock lock(tasks_->mu);
    tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
}

void Session::startServe(std::shared_ptr<broker::Conn> end) {
    {
        std::lock_guard lock(tasks_->mu);
        // Counted before the thread exists, so a wait that begins right afterwards already sees
        // the task.
        ++tasks_->running;
    }
    // The task shares ownership of Tasks, so the mutex it unlocks last still exists even if the
    // session is gone by then.
    std::thread([server = &server_, end = std::move(end), tasks = tasks_]() mutable {
        try {
            server->Serve(end);
        } catch (...) {
            end->close();
        }
        end.reset();
        releaseThreadCryptoState();
        std::lock_guard lock(tasks->mu);
        --tasks->running;
        tasks->cv.notify_all();
    }).detach();
}

Result<std::string> Session::exchange(const Context& ctx, std::string_view line, const Next* next) {
    // Held for the whole exchange, the callback included: next must not call into this same
    // session, or it deadlocks.
    std::lock_guard lock(mu_);
    if (closed_) return reject("halvesk_closed");
    VM_TRY(ctx.err());

    auto [client, end] = broker::makePipe();
    // The session's end closes when the exchange returns, whatever the outcome; the broker task
    // then sees its next read or write fail and finishes on its own.
    struct Closer {
        broker::Conn& c;
        ~Closer() { c.close(); }
    } closer{*client};

    broker::Deadline deadline = std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.deadline);
    // Set once, so all rounds of a dispatch and the time spent in the callback draw on the same
    // limit.
    if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());
    client->setDeadline(deadline);
    auto watcher = ctx.onCancel([c = client] { c->close(); });

    startServe(std::move(end));
    broker::LineReader reader(*client, kReplyBuffer);

    std::string current(line);
    bool admitted = false;
    for (;;) {
        while (!current.empty() && (current.back() == '\n' || current.back() == '\r')) current.pop_back();
        current += '\n';
        if (!client->write(current)) return reject("halvesk_result_unknown");

        auto reply = reader.readLine();
        if (!reply || reply->size() > kMaxReplyLine || !json::Json::accept(*reply)) return reject("halvesk_response");
        if (!next) return std::move(*reply);

        auto s = steering(*reply);
        if (!s) return std::move(*reply);
        // An owner answer is intermediate just after an admitted reply has been relayed; as the
        // first reply it is final.
        const bool intermediate = s->admitted || (admitted && s->ownerProtocol == 1);
        if (!intermediate) return std::move(*reply);

        auto following = (*next)(*reply);
        // The broker has already admitted the dispatch here, so a failing callback cannot be
        // reported as a plain refusal.
        if (!following || !exchangeLine(*following)) return reject("halvesk_result_unknown");
        admitted = true;
        current = std::move(*following);
    }
}

}  // namespace velmora::halvesk
