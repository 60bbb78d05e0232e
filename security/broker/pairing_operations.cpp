/*
 * Builds a fresh Pairing from the server's state for each pairing call and forwards the call to
 * it, so ServerPairing itself holds nothing but the server reference. The context callbacks
 * capture the server by reference too, so the server must outlive them. A peer lookup takes the
 * profile part alone, since it needs neither a signer nor a place to put a new policy.
 */
#include "security/broker/pairing_operations.h"

#include <chrono>

#include "base/crypto/base64.h"
#include "security/broker/peer_public.h"
#include "security/broker/server.h"

namespace velmora::broker {

ProfileContext profileContext(const Server& server) {
    ProfileContext c;
    c.Directory = server.directory();
    c.LivePolicy = [&server] { return server.livePolicy(); };
    c.Now = [&server] {
        using namespace std::chrono;
        return static_cast<std::int64_t>(duration_cast<seconds>(server.clock()().time_since_epoch()).count());
    };
    return c;
}

PairingContext pairingContext(Server& server) {
    PairingContext c;
    c.Profile = profileContext(server);
    // A credential that is empty, undecodable or refused as a key leaves Owner unset without an
    // error here; pairing on an account network then answers pair_owner_required.
    if (!server.credentials().Owner.empty()) {
        if (auto raw = Decode(server.credentials().Owner, 64)) {
            SecureBytes key(std::move(*raw));
            if (auto signer = security::signerFromKey(key.view())) c.Owner = std::move(*signer);
        }
    }
    c.CachePolicy = [&server](const LocalPolicy& p) { server.setPolicyLocked(p); };
    c.Random = systemRandom();
    return c;
}

Reply ServerPairing::memoryPairing(const Wire& request) { return Pairing(pairingContext(s_)).memoryPairing(request); }

Reply ServerPairing::controlPairing(const Wire& request) {
    return Pairing(pairingContext(s_)).controlPairing(request);
}

Result<std::string> ServerPairing::peerPublic(const std::string& network, const std::string& peer) {
    return PeerPublic(profileContext(s_), network, peer);
}

Result<InvitationLink> ServerPairing::invite(const std::string& network) {
    // The false picks the control family rather than memory.
    VM_TRY_ASSIGN(Invitation inv, Pairing(pairingContext(s_)).invite(network, false));
    return InvitationLink{pairLink(inv), inv.Expires};
}

Result<PairPacket> ServerPairing::enroll(const PairPacket& packet) {
    return Pairing(pairingContext(s_)).enroll(packet, "", false);
}

Status ServerPairing::revokePeer(const std::string& network, const std::string& peer) {
    return Pairing(pairingContext(s_)).RevokePeer(network, peer);
}

}  // namespace velmora::broker
