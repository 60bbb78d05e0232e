// The pairing operations of an open server, for its profile operations to forward to. They run
// under the broker lock, so an enrollment or revocation makes its policy the server's cached one.
#pragma once

#include <string>

#include "base/result.h"
#include "security/broker/pairing.h"
#include "security/broker/reply.h"
#include "security/broker/services.h"
#include "security/broker/wire.h"

namespace velmora::broker {

class Server;

// The server's folder, live policy and clock.
ProfileContext profileContext(const Server& server);
// With the owner credential as signer (none when it is empty or not a 64-byte key) and the
// server's cached policy as the place a written policy goes.
PairingContext pairingContext(Server& server);

class ServerPairing {
public:
    explicit ServerPairing(Server& server) : s_(server) {}

    Reply memoryPairing(const Wire& request);
    Reply controlPairing(const Wire& request);
    Result<std::string> peerPublic(const std::string& network, const std::string& peer);
    // "peer.invite": a control invitation and its link.
    Result<InvitationLink> invite(const std::string& network);
    // "peer.enroll": a control enrollment without the network check.
    Result<PairPacket> enroll(const PairPacket& packet);
    Status revokePeer(const std::string& network, const std::string& peer);

private:
    Server& s_;
};

}  // namespace velmora::broker
