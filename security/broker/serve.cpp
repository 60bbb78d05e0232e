// The request server: one request line in, one reply line out, routed by the operation name.
#include <sys/stat.h>

#include <exception>
#include <map>
#include <set>

#include "base/crypto/base64.h"
#include "base/fs/file.h"
#include "base/json/strict.h"
#include "security/broker/server.h"

namespace velmora::broker {
namespace {

// Anything unexpected a handler throws is answered as "internal_error", never with its message.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    // The return type is whatever f returns, so it must be one that reject() converts to, such as
    // Status or Result. A throw then reaches the caller as an ordinary error value, and callers
    // need only one failure test.
    try {
        return f();
    } catch (...) {
        return reject("internal_error");
    }
}

// The counterpart for handlers that build their Reply themselves and so have no error value to
// carry the code.
template <class F>
Reply guardedReply(F&& f) {
    try {
        return f();
    } catch (...) {
        return Reply::refusal("internal_error");
    }
}

// A handler's map with "allowed" set, or the refusal with its code.
Reply fields(const Result<Reply>& r) {
    if (!r) return Reply::refusal(r.code());
    Reply out = *r;
    // Set after the copy, so it overrides any "allowed" the handler put in its own map.
    out.set("allowed", true);
    return out;
}

Reply allowedOr(const Status& s) { return s ? Reply::allowed() : Reply::refusal(s.code()); }

// key names the reply field that holds the signed record: "signed" for most callers, "proof" for
// remembered.proof.
Reply signedOr(const Result<security::Signed>& r, const char* key = "signed") {
    if (!r) return Reply::refusal(r.code());
    return Reply::allowed().setRecord(key, *r);
}

// Dispatch and result replies say "admitted" where the other operations say "allowed", so
// Reply::refusal does not fit them.
Reply dispatchRefusal(const std::string& code) { return Reply().set("admitted", false).set("code", code); }

// The decoded form of session-origin.json; sessionProof passes the audience on to the signer.
struct SessionOrigin {
    std::string Audience;
};
VM_JSON_RECORD(SessionOrigin, VM_FIELD("audience", Audience))

constexpr std::size_t kMaxSessionOrigin = 4096;

// The names that routes() sends to memory(). A name belongs either here or in kUnlocked, since
// Serve looks at kUnlocked first and would never reach the route.
const std::set<std::string>& memoryOperations() {
    static const std::set<std::string> names = {
        "memory.read",          "memory.apply",           "memory.notes",
        "memory.recall",        "memory.status",          "memory.append",
        "memory.outbox",        "memory.context",         "memory.message",
        "memory.initialize",    "memory.source.get",      "memory.checkpoint",
        "memory.task.record",   "memory.task.status",     "memory.sharing.get",
        "memory.sharing.set",   "memory.task.effects",    "memory.conversation",
        "memory.conversations", "memory.prompt.shared",   "memory.source.ensure",
        "memory.source.rotate", "memory.prompt.context",  "memory.task.invocation",
        "memory.task.text_source", "memory.prompt.shared.source",
        // Not admitted by Halvesk's operation table.
        "memory.task.terminal", "memory.task.continuations", "memory.task.withdraw.local",
        "memory.task.withdraw.status", "memory.task.withdraw.preview"};
    return names;
}

// Operations that Serve answers without taking mu_. They have no entry in routes(). Serve picks
// out memory.task.resolve, task.chat.submit and task.runtime.prepare by name and hands the rest to
// runtimeRequest, so a name added here goes there too unless it gets its own branch.
const std::set<std::string> kUnlocked = {"memory.runtime.configure", "memory.runtime.stop", "memory.runtime.status",
                                         "memory.task.resolve", "task.chat.submit", "task.runtime.prepare"};

}  // namespace

// Maps an operation name to a function that checks the request parts it needs, calls one provider
// under a guard and shapes the reply. Routes run with mu_ held, because only route() calls them
// and Serve locks first. Optional request parts are tested before they are dereferenced, each with
// its own "missing_..." code.
const Server::RouteTable& Server::routes() {
    using W = const Wire&;
    // Built once, on first use; initialisation of a local static is thread-safe.
    static const RouteTable table = [] {
        RouteTable t;
        auto add = [&t](std::initializer_list<const char*> names, Route r) {
            // emplace leaves an existing entry alone, so if a name is listed twice the first route
            // stays and the second is dropped silently.
            for (const char* n : names) t.emplace(n, r);
        };
        add({"provider.device.sign"}, [](Server& s, W w) { return fields(guarded([&] { return s.profile_->providerDevice(w); })); });
        add({"provider.owner.identity", "provider.owner.sign"},
            [](Server& s, W w) { return fields(guarded([&] { return s.profile_->providerOwner(w); })); });
        add({"peer.memory.status", "peer.memory.invite", "peer.memory.enroll", "peer.memory.revoke"},
            [](Server& s, W w) { return guardedReply([&] { return s.profile_->memoryPairing(w); }); });
        add({"peer.control.status", "peer.control.invite", "peer.control.enroll", "peer.control.revoke"},
            [](Server& s, W w) { return guardedReply([&] { return s.profile_->controlPairing(w); }); });
        add({"account.owner.status", "account.owner.prepare", "account.owner.commit", "account.owner.abort",
             "account.owner.activate"},
            [](Server& s, W w) { return fields(guarded([&] { return s.profile_->accountOwner(w); })); });
        add({"memory.share.set", "memory.access.status", "memory.receive.prepare", "memory.receive.cancel"},
            [](Server& s, W w) { return fields(guarded([&] { return s.memory_->memoryAccess(w); })); });
        add({"memory.index.status"},
            [](Server& s, W w) { return fields(guarded([&] { return s.memory_->memoryIndexStatus(w); })); });
        add({"task.chat.state"}, [](Server& s, W w) { return fields(guarded([&] { return s.memory_->chatState(w); })); });
        add({"task.chat.stop"}, [](Server& s, W w) { return fields(guarded([&] { return s.memory_->stopChat(w); })); });
        add({"task.runtime.admit"},
            [](Server& s, W w) { return fields(guarded([&] { return s.memory_->admitNativeTask(w); })); });
        add({"task.runtime.start", "task.runtime.status"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.memory_->taskRuntimeRequest(w); });
            if (!r) return Reply::refusal(r.code());
            return Reply::allowed().setObject("runtime", r->Value);
        });
        // One route serves all these names; the whole request is passed on, so memory() can tell
        // them apart by Op.
        for (const auto& name : memoryOperations())
            t.emplace(name, [](Server& s, W w) { return fields(guarded([&] { return s.memory_->memory(w); })); });
        add({"prepare"}, [](Server& s, W w) {
            if (!w.Intent) return Reply::refusal("missing_intent");
            auto r = guarded([&] { return s.power_->prepare(*w.Intent); });
            if (!r) return Reply::refusal(r.code());
            return Reply::allowed().setRecord("envelope", *r);
        });
        add({"peer.public"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.profile_->peerPublic(w.Network, w.Peer); });
            if (!r) return Reply::refusal(r.code());
            return Reply::allowed().set("public_key", *r);
        });
        add({"peer.invite"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.profile_->invite(w.Network); });
            if (!r) return Reply::refusal(r.code());
            // The Json wrapper matters: a bare number would convert to bool in overload
            // resolution, and 1750000000 would be written as true.
            return Reply::allowed().set("link", r->Link).set("expires", Json(r->Expires));
        });
        add({"peer.enroll"}, [](Server& s, W w) {
            if (!w.Pair) return Reply::refusal("missing_pair_packet");
            auto r = guarded([&] { return s.profile_->enroll(*w.Pair); });
            if (!r) return Reply::refusal(r.code());
            return Reply::allowed().setRecord("pair", *r);
        });
        add({"peer.revoke"},
            [](Server& s, W w) { return allowedOr(guarded([&] { return s.profile_->revokePeer(w.Network, w.Peer); })); });
        add({"peer.join.begin", "peer.join.adopt", "peer.join.pending", "peer.join.cancel", "peer.join.finish"},
            [](Server& s, W w) { return fields(guarded([&] { return s.power_->join(w); })); });
        add({"power.open"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.power_->openPower(w); });
            if (!r) return Reply::refusal(r.code());
            return Reply::allowed().setObject("desktop", r->Value);
        });
        add({"power.peer"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.power_->powerIdentity(w.Network, w.Peer); });
            if (!r) return Reply::refusal(r.code());
            return Reply::allowed().set("public_key", *r);
        });
        add({"power.prepare"}, [](Server& s, W w) {
            if (!w.Desktop) return Reply::refusal("missing_power_intent");
            return signedOr(guarded([&] { return s.power_->preparePower(*w.Desktop); }));
        });
        add({"power.result"}, [](Server& s, W w) {
            // The flag is the only difference from desktop.result, which calls the same method
            // with false.
            return signedOr(guarded([&] { return s.power_->signResourceResult(w.ResourceResult, true); }));
        });
        add({"power.network.root"}, [](Server& s, W w) { return s.powerNetworkRoot(w); });
        add({"power.network.accept"}, [](Server& s, W w) {
            return allowedOr(guarded([&] { return s.power_->acceptPowerMembers(w.Network, w.Signed); }));
        });
        add({"power.network.enable"}, [](Server& s, W w) {
            return allowedOr(guarded([&] { return s.power_->enableNetworkPower(w.Network, w.Value); }));
        });
        add({"power.network.members"},
            [](Server& s, W w) { return fields(guarded([&] { return s.power_->powerMembership(w.Network); })); });
        add({"wake.routes", "wake.signal", "wake.reserve", "wake.configure", "wake.amt.signal", "wake.amt.status",
             "wake.amt.configure", "wake.wol.configure"},
            [](Server& s, W w) { return fields(guarded([&] { return s.power_->wakeAMT(w); })); });
        add({"desktop.prepare"}, [](Server& s, W w) {
            if (!w.Desktop) return Reply::refusal("missing_desktop_intent");
            return signedOr(guarded([&] { return s.power_->prepareDesktop(*w.Desktop); }));
        });
        add({"desktop.open"}, [](Server& s, W w) { return s.desktopOpen(w); });
        add({"desktop.result"}, [](Server& s, W w) {
            return signedOr(guarded([&] { return s.power_->signResourceResult(w.ResourceResult, false); }));
        });
        add({"session.proof"}, [](Server& s, W w) { return s.sessionProof(w); });
        add({"remembered.proof"}, [](Server& s, W w) {
            if (!w.Remembered) return Reply::refusal("missing_remembered_context");
            return signedOr(guarded([&] { return s.power_->rememberedProof(*w.Remembered); }), "proof");
        });
        add({"vault.read"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.power_->readState(w.Key); });
            // Every failure, a thrown one included, gets this one code; the provider's own code is
            // not passed on. vault.write does the same.
            if (!r) return Reply::refusal("protected_state_unavailable");
            Reply out = Reply::allowed();
            // The result holds an optional. A key without a value is still a success and is
            // answered with null, which stays distinct from a stored empty string, written as "".
            if (*r)
                out.set("value", **r);
            else
                out.setNull("value");
            return out;
        });
        add({"vault.write"}, [](Server& s, W w) {
            auto r = guarded([&] { return s.power_->writeState(w.Key, w.Value); });
            return r ? Reply::allowed() : Reply::refusal("protected_state_write_failed");
        });
        return t;
    }();
    return table;
}

// The first three names are handled by route() itself and the unlocked ones by Serve, so neither
// group is in the table and both are added here by hand. A new operation handled outside the table
// must be added too.
std::vector<std::string> Server::routedOperations() {
    std::vector<std::string> names = {"status", "dispatch", "result"};
    names.insert(names.end(), kUnlocked.begin(), kUnlocked.end());
    for (const auto& [name, route] : routes()) names.push_back(name);
    return names;
}

// Handles one connection from request line to reply. The order of the locals is part of the
// design: they are destroyed in reverse, so on each return the lock is released first, then the
// end action runs, and the connection is closed last.
void Server::Serve(const std::shared_ptr<Conn>& conn) {
    struct Closer {
        Conn& c;
        ~Closer() { c.close(); }
    } closer{*conn};
    // An absolute time set once before the first read, so waiting for mu_ uses up the same
    // allowance as reading and writing.
    conn->setDeadline(std::chrono::steady_clock::now() + kExchangeDeadline);
    // The same reader is handed down to serveDispatch, so input it has buffered beyond the request
    // line is not lost.
    LineReader reader(*conn, kReaderBuffer);

    Wire request;
    if (auto r = read(reader, request); !r) {
        (void)send(*conn, Reply::refusal(r.code()));
        return;
    }

    // Runs after the broker lock below is released.
    struct EndAction {
        // f stays empty when beginMemoryForeground throws or returns no function, and calling an
        // empty std::function would throw inside a destructor.
        std::function<void()> f;
        ~EndAction() {
            if (f) f();
        }
    } end;
    // Called for each request that was read, before the name is checked, so it also sees unknown
    // operations. It returns a function and not a Result, which is why guarded() cannot be used.
    try {
        end.f = memory_->beginMemoryForeground(request.Op);
    } catch (...) {
        (void)send(*conn, Reply::refusal("internal_error"));
        return;
    }

    // These return before the lock, so they can run while another request holds mu_ and must not
    // rely on it for shared state.
    if (kUnlocked.count(request.Op)) {
        const std::string& op = request.Op;
        // This handler gets the connection and writes its own answer, so a Reply is sent only when
        // it throws.
        if (op == "memory.task.resolve") {
            try {
                memory_->serveTaskResolveSnapshot(*conn, request);
            } catch (...) {
                (void)send(*conn, Reply::refusal("internal_error"));
            }
            return;
        }
        Reply reply;
        if (op == "task.chat.submit") {
            reply = fields(guarded([&] { return memory_->submitChat(request); }));
        } else if (op == "task.runtime.prepare") {
            auto r = guarded([&] { return memory_->prepareTaskRuntime(request); });
            // Both flags are fixed here and do not come from the handler: success means the
            // runtime is configured, and says in so many words that execution is not authorized.
            reply = r ? Reply::allowed().set("configured", true).set("execution_authorized", false)
                      : Reply::refusal(r.code());
        } else {
            auto r = guarded([&] { return memory_->runtimeRequest(request); });
            reply = r ? Reply::allowed().setRecord("runtime", *r) : Reply::refusal(r.code());
        }
        (void)send(*conn, reply);
        return;
    }

    // Held until the reply has been sent, so locked operations run one at a time. serveDispatch
    // depends on this for active_ and reader_, which are shared by the whole server.
    std::unique_lock lock(mu_);
    // Read under mu_. A request that got the lock after closing ends without a reply line; the
    // client just sees the connection close.
    if (closed_) return;
    route(*conn, reader, request);
}

// Dispatch and result leave first because they need the reader and answer in their own shape. Any
// other name gets exactly one reply here, and a name without a route is refused with
// "operation_denied".
void Server::route(Conn& conn, LineReader& reader, const Wire& request) {
    const std::string& op = request.Op;
    if (op == "dispatch" || op == "result") return serveDispatch(conn, reader, request);
    Reply reply;
    if (op == "status") {
        reply = guardedReply([&] { return profile_->ownerStatus(); });
    } else if (auto it = routes().find(op); it != routes().end()) {
        reply = it->second(*this, request);
    } else {
        reply = Reply::refusal("operation_denied");
    }
    (void)send(conn, reply);
}

// Answers both dispatch and result. The checks run in order: the envelope and intent are present,
// the payload matches the intent, the issue time has been waited for, and only then is the engine
// called. Each failing step sends its refusal and returns.
void Server::serveDispatch(Conn& conn, LineReader& reader, const Wire& request) {
    if (!request.Envelope || !request.Intent) {
        (void)send(conn, dispatchRefusal("signature_required"));
        return;
    }
    const Envelope& envelope = *request.Envelope;
    auto payload = Decode(envelope.Payload, -1);
    // The decoded payload must equal the canonical JSON of the intent byte for byte, so one extra
    // space or two swapped fields is a mismatch. A payload that does not decode gets the same
    // code.
    if (!payload || asText(*payload) != json::canonical(*request.Intent)) {
        (void)send(conn, dispatchRefusal("transport_intent_mismatch"));
        return;
    }
    // Runs with mu_ held and before active_ is set. The clock and sleep come from providers_, so
    // the wait follows the injected time source.
    Status early = guarded([&] {
        return waitForIssued(source_, providers_.Clock, providers_.Sleep, envelope.Request, envelope.Payload);
    });
    if (!early) {
        (void)send(conn, dispatchRefusal(early.code()));
        return;
    }

    // Both point to objects on Serve's stack and are valid only during the engine call. guarded()
    // turns a throw into an error value, so the two resets below are always reached.
    active_ = &conn;
    reader_ = &reader;
    SignedResult receipt = guarded([&] {
        // Both operations pass the same checks and arguments; only the engine method differs.
        return request.Op == "dispatch" ? engine_->Execute(envelope.Request, *payload)
                                        : engine_->Result(envelope.Request, *payload);
    });
    active_ = nullptr;
    reader_ = nullptr;

    // A refusal carries only "admitted" and "code". A receipt also says "admitted" false, so a
    // client must tell them apart by the code "dispatch_receipt" or by the "receipt" and
    // "terminal" fields.
    if (!receipt) {
        (void)send(conn, dispatchRefusal(receipt.code()));
        return;
    }
    (void)send(conn, Reply()
                         .set("admitted", false)
                         .set("code", "dispatch_receipt")
                         .setRecord("receipt", *receipt)
                         .set("terminal", true));
}

// Looks the network up in livePolicy() and not in policy_, which desktopOpen and sessionProof use.
// Its route adds no guard, so the call that may throw is guarded here.
Reply Server::powerNetworkRoot(const Wire& request) {
    auto policy = guarded([&] { return livePolicy(); });
    if (!policy) return Reply::refusal(policy.code());
    auto it = policy->Networks.find(request.Network);
    if (it == policy->Networks.end()) return Reply::refusal("network_denied");
    return Reply::allowed().set("owner_key", it->second.OwnerKey);
}

// Opens a signed desktop intent with the public key kept for the named peer, then checks that the
// signed content fits this request and this device. The signature alone is not enough: an intent
// signed for another network or target would open just as well.
Reply Server::desktopOpen(const Wire& request) {
    if (!request.Signed) return Reply::refusal("desktop_signature_required");
    auto key = guarded([&] { return profile_->peerPublic(request.Network, request.Peer); });
    if (!key) return Reply::refusal(key.code());
    auto intent = guarded([&] { return profile_->openDesktop(*request.Signed, *key); });
    // Dereferences intent, so it may be called only after intent has been tested. A member that is
    // missing or not a string reads as an empty string.
    auto text = [&](const char* name) -> std::string {
        auto it = intent->Value.find(name);
        return it != intent->Value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The order of the tests matters, as the later ones need a valid object. With policy_.Device
    // "device-1", an intent whose target is "device-2" is refused. A failed open gets the same
    // code as a mismatch.
    if (!intent || !intent->Value.is_object() || text("network") != request.Network ||
        text("sender") != request.Peer || text("target") != policy_.Device)
        return Reply::refusal("desktop_context_denied");
    return Reply::allowed().setObject("desktop", intent->Value);
}

// Signs the session context for the audience pinned in session-origin.json. The audience comes
// from that file and not from the request, so a client cannot choose it.
Reply Server::sessionProof(const Wire& request) {
    if (!request.Session) return Reply::refusal("missing_session_context");
    struct stat st {};
    auto raw = fs::readRegularFile(fs::joinPath(directory_, "session-origin.json"), kMaxSessionOrigin, &st);
    // st is filled by the read, so raw is tested first. The mask 077 covers all group and other
    // permission bits: mode 0600 passes, while 0640 leaves 040 and is refused.
    if (!raw || (st.st_mode & 077) != 0) return Reply::refusal("session_origin_not_pinned");
    auto tree = json::strictValue(*raw, kMaxRequestBytes, kMaxRequestValues);
    SessionOrigin origin;
    // The member is asked for by name, so a file without "audience" is refused before decoding and
    // cannot lead to a proof for an empty audience.
    if (!tree || !tree->is_object() || !tree->contains("audience") || !json::decodeTree(*tree, origin))
        return Reply::refusal("session_origin_not_pinned");
    auto device = Decode(credentials_.Device, 64);
    if (!device) return Reply::refusal("device_key_unavailable");
    SecureBytes key(std::move(*device));
    auto proof = guarded([&] { return profile_->signSession(*request.Session, policy_, origin.Audience, key, unixNow()); });
    if (!proof) return Reply::refusal(proof.code());
    // The device's public key from the policy goes along with the proof, so the receiver has the
    // key to check it with.
    return Reply::allowed().setRecord("proof", *proof).set("public_key", policy_.DeviceKey);
}

}  // namespace velmora::broker
