/*
 * Runs VerifyMemoryEnrollment against packets that are really signed. One table spoils a valid
 * grant field by field, or moves the clock, so that the field comparison decides the code. A
 * second test damages the key, body or signature instead, so that openSigned's codes come through.
 * Both start from the grant that enrollment() builds and a Fixture that supplies the keys.
 */
#include "security/memory_enrollment.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/base64.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

using testsupport::Fixture;
constexpr std::int64_t kNow = 1760000000;

// The owner enrols this device ("device-1", its key) for the peer "phone-7" in "net-1".
Grant enrollment(const Fixture& f) {
    Grant g;
    g.Version = 1;
    g.Kind = "grant";
    g.Network = "net-1";
    g.ID = "peer-device-1";
    g.Revision = 4;
    g.Subject = "device-1";
    g.SubjectKey = f.p.DeviceKey;
    // Matches the source argument, while Subject matches the target argument: from the caller's
    // side the two names are crossed.
    g.Target = "phone-7";
    g.Actions = {"memory.sync"};
    g.Resources = {"memory"};
    // With kNow + 10 below, the first accepted second is kNow - 10 and the last is kNow + 9.
    g.NotBefore = kNow - 10;
    g.Expires = kNow + 10;
    return g;
}

TEST(VerifyMemoryEnrollment, Codes) {
    struct Case {
        const char* name;
        std::function<void(Grant&)> change;
        std::int64_t now;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"valid", [](Grant&) {}, kNow, ""},
        {"from not_before", [](Grant&) {}, kNow - 10, ""},
        {"before not_before", [](Grant&) {}, kNow - 11, "memory_enrollment_required"},
        {"last second", [](Grant&) {}, kNow + 9, ""},
        {"at expires", [](Grant&) {}, kNow + 10, "memory_enrollment_required"},
        {"version", [](Grant& g) { g.Version = 2; }, kNow, "memory_enrollment_required"},
        {"kind", [](Grant& g) { g.Kind = "command"; }, kNow, "memory_enrollment_required"},
        {"network", [](Grant& g) { g.Network = "net-2"; }, kNow, "memory_enrollment_required"},
        {"id", [](Grant& g) { g.ID = "device-1"; }, kNow, "memory_enrollment_required"},
        {"subject", [](Grant& g) { g.Subject = "device-2"; }, kNow, "memory_enrollment_required"},
        {"subject key", [](Grant& g) { g.SubjectKey = base64Encode(Bytes(32, 1)); }, kNow,
         "memory_enrollment_required"},
        {"target is this device", [](Grant& g) { g.Target = "device-1"; }, kNow, "memory_enrollment_required"},
        {"revision 0", [](Grant& g) { g.Revision = 0; }, kNow, "memory_enrollment_required"},
    };
    for (const auto& c : cases) {
        Fixture f;
        Grant g = enrollment(f);
        c.change(g);
        // Signed after the change, so the signature holds and the row tests the field rather than
        // ending in bad_signature.
        Signed packet = *SignWith(g, f.ownerSigner);
        EXPECT_EQ(VerifyMemoryEnrollment(packet, f.ownerPublic(), "net-1", "phone-7", "device-1", f.p.DeviceKey, c.now)
                      .code(),
                  c.code)
            << c.name;
    }
}

TEST(VerifyMemoryEnrollment, EnvelopeCodes) {
    Fixture f;
    Signed packet = *SignWith(enrollment(f), f.ownerSigner);
    auto verify = [&](const Signed& s, const std::string& owner) {
        return VerifyMemoryEnrollment(s, owner, "net-1", "phone-7", "device-1", f.p.DeviceKey, kNow).code();
    };
    EXPECT_EQ(verify(packet, f.ownerPublic()), "");
    // A well-formed key of another party gets as far as the signature check.
    EXPECT_EQ(verify(packet, f.subjectPublic()), "bad_signature");
    EXPECT_EQ(verify(packet, base64Encode(Bytes(33, 0))), "invalid_encoding");
    EXPECT_EQ(verify(Signed{packet.Body + "\n", packet.Signature}, f.ownerPublic()), "invalid_encoding");
    // Four base64 characters stand for three bytes, so the rest still decodes but is too short.
    EXPECT_EQ(verify(Signed{packet.Body, packet.Signature.substr(4)}, f.ownerPublic()), "invalid_encoding");
    // 262,148 is a multiple of four, so the body could be valid base64; it is refused for its
    // size.
    EXPECT_EQ(verify(Signed{std::string(262148, 'A'), packet.Signature}, f.ownerPublic()), "oversize");
    EXPECT_EQ(verify(*signBytes(R"({"kind":"grant","peer":1})", f.ownerSigner), f.ownerPublic()), "invalid_schema");
}

}  // namespace
}  // namespace velmora::security
