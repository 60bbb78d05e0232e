// Arbitrary pair message bodies, as a peer or the relay could send them: a pair request through
// its strict read, and a pair response (carrying a valid MAC) through the joiner's check. An
// accepted request writes back to a body that reads the same; a response is accepted only when it
// answers the joining state it is checked against.
#include <cstdlib>
#include <string>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "security/broker/join_records.h"
#include "security/broker/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    using namespace velmora::broker;
    const std::string text(reinterpret_cast<const char*>(data), size);

    PairRequest req;
    if (json::Strict(text, req)) {
        PairRequest again;
        if (!json::Strict(json::canonical(req), again) || json::canonical(again) != json::canonical(req)) std::abort();
    }

    JoinState state;
    state.Invitation.ID = std::string(32, 'a');
    state.Invitation.Secret = base64Encode(std::string(32, '\x05'));
    state.Invitation.Network = "network-1";
    state.Invitation.Target = "device-a";
    state.Invitation.OwnerKey = base64Encode(std::string(32, '\x01'));
    state.Invitation.DeviceKey = base64Encode(std::string(32, '\x02'));
    const std::string device = "device-b";
    const std::string key = base64Encode(std::string(32, '\x03'));
    PairPacket packet;
    packet.Body = base64Encode(text);
    auto mac = pairMAC(state.Invitation.Secret, packet.Body);
    if (!mac) std::abort();
    packet.Mac = *mac;
    auto r = verifyJoinResponse(state, packet, device, key, 1'700'000'000);
    if (r && (r->Peer != device || r->PublicKey != key || r->Network != state.Invitation.Network ||
              r->Target != state.Invitation.Target || r->OwnerKey != state.Invitation.OwnerKey))
        std::abort();
    return 0;
}
