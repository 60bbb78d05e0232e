// Test helper: profile operations whose status and dispatch handlers a test scripts; every other
// operation is refused as in this build. And a gate a handler can wait at.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "security/broker/server.h"

namespace velmora::halvesk::testing {

using broker::Outcome;
using broker::Reply;
using broker::Server;
using broker::Wire;

// Answers ownerStatus and dispatch from handlers that a test can replace, and forwards the
// remaining operations to the pending implementation, so a test scripts only what it needs.
class ScriptedProfile final : public broker::ProfileOperations {
public:
    explicit ScriptedProfile(broker::Server& s) : server(s) {}
    broker::Server& server;
    // Called without a check, so a replacement must be callable. Unlike onDispatch, it has no
    // fallback.
    std::function<Reply()> status = [] { return Reply().set("device", "device-1"); };
    // Empty by default, in which case dispatch reports "completed". A handler receives the server,
    // so it can call back into it during a dispatch.
    std::function<Outcome(Server&)> onDispatch;

    Reply ownerStatus() override { return status(); }
    Outcome dispatch(const security::Command&, ByteView) override {
        if (onDispatch) return onDispatch(server);
        return {"completed", "dispatch_acknowledged", {}};
    }
    Result<Reply> providerDevice(const Wire& w) override { return pending->providerDevice(w); }
    Result<Reply> providerOwner(const Wire& w) override { return pending->providerOwner(w); }
    Reply memoryPairing(const Wire& w) override { return pending->memoryPairing(w); }
    Reply controlPairing(const Wire& w) override { return pending->controlPairing(w); }
    Result<Reply> accountOwner(const Wire& w) override { return pending->accountOwner(w); }
    Result<std::string> peerPublic(const std::string& n, const std::string& p) override {
        return pending->peerPublic(n, p);
    }
    Result<broker::InvitationLink> invite(const std::string& n) override { return pending->invite(n); }
    Result<broker::PairPacket> enroll(const broker::PairPacket& p) override { return pending->enroll(p); }
    Status revokePeer(const std::string& n, const std::string& p) override { return pending->revokePeer(n, p); }
    Result<broker::Object> openDesktop(const security::Signed& s, const std::string& k) override {
        return pending->openDesktop(s, k);
    }
    Result<security::Signed> signSession(const broker::Object& o, const security::LocalPolicy& p, const std::string& a,
                                         ByteView k, std::int64_t n) override {
        return pending->signSession(o, p, a, k, n);
    }

private:
    // Created together with the object, so the forwarding methods can use it without a null check.
    std::unique_ptr<broker::ProfileOperations> pending = broker::pendingProfileOperations();
};

// A latch the status handler can wait on.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mu);
        // The condition is tested before sleeping and after each wake-up, so a release that came
        // first is not lost and a spurious wake-up does not let the waiter through.
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mu);
        // Set under the mutex that wait holds while testing it. Nothing sets it back, so later
        // waiters pass straight through and each scenario needs a new Gate.
        open = true;
        cv.notify_all();
    }
};

}  // namespace velmora::halvesk::testing
