/*
 * Checks the hashes, base64 codecs, AES-256-GCM and Ed25519 against fixed answers, round trips and
 * inputs that must be refused. The fixed answers pin the exact output bytes, which a round trip
 * alone could not do, since a matching error in both directions would cancel out. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/gcm.h"
#include "base/crypto/hash.h"

namespace velmora {
namespace {

TEST(Hash, KnownDigests) {
    EXPECT_EQ(Hash(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hash(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding "a" and then "bc" must give the digest of "abc": where the input is split may not
    // matter.
    Sha256 s;
    s.update(std::string_view("a"));
    s.update(std::string_view("bc"));
    Digest d = s.finish();
    EXPECT_EQ(hexLower(d), Hash(std::string_view("abc")));
}

TEST(Hash, HmacRfc4231Case2) {
    Digest d = hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"));
    EXPECT_EQ(hexLower(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

struct DecodeCase {
    std::string text;
    long wanted;
    std::string code;  // "" = accepted
};

// Each row compares the reject code, with "" standing for success. The oversize row made of '!'
// shows that the length is checked before the characters, as it would otherwise report
// invalid_encoding. Both oversize rows are one character over the limit of 0x40000.
TEST(Decode, StrictStandardBase64) {
    const std::vector<DecodeCase> cases = {
        {"", -1, ""},
        {"", 32, "invalid_encoding"},
        {"", 0, ""},
        {"AAAA", 3, ""},
        {"AAAA", 2, "invalid_encoding"},
        {"QQ==", -1, ""},
        {"QR==", -1, "invalid_encoding"},  // non-zero unused bits
        {"QQ", -1, "invalid_encoding"},    // padding missing
        {"QQ=", -1, "invalid_encoding"},
        {"QUJD\nREVG", -1, "invalid_encoding"},
        {"QUJDREVG", 6, ""},
        {"QUJD REVG", -1, "invalid_encoding"},
        {"-_-_", -1, "invalid_encoding"},  // base64url alphabet
        {"QQ==QQ==", -1, "invalid_encoding"},
        {std::string(0x40001, 'A'), -1, "oversize"},
        {std::string(0x40001, '!'), -1, "oversize"},
    };
    for (const auto& c : cases) {
        auto r = Decode(c.text, c.wanted);
        // The text is cut to 40 characters so that a failing oversize row does not flood the log.
        EXPECT_EQ(r.code(), c.code) << c.text.substr(0, 40);
    }
    auto r = Decode("QUJDREVG", -1);
    ASSERT_TRUE(r);
    EXPECT_EQ(toText(*r), "ABCDEF");
}

TEST(Base64Url, RoundTripUnpadded) {
    // These bytes split into the values 62, 63, 63, 62, so the result uses exactly the two symbols
    // in which the URL alphabet differs from the standard one.
    Bytes b = {0xfb, 0xff, 0xfe};
    EXPECT_EQ(base64UrlEncode(b), "-__-");
    EXPECT_EQ(base64UrlEncode(asBytes("a")), "YQ");
    auto d = base64UrlDecode("YQ");
    ASSERT_TRUE(d);
    EXPECT_EQ(toText(*d), "a");
    EXPECT_FALSE(base64UrlDecode("YQ=="));
    EXPECT_FALSE(base64UrlDecode("Y"));
}

TEST(Gcm, KeyLengthAndRoundTrip) {
    // 16 bytes is a valid AES key length in general, but gcm() takes 32 only.
    EXPECT_EQ(gcm(Bytes(16, 1)).code(), "invalid_channel_key");
    EXPECT_EQ(gcm(Bytes(33, 1)).code(), "invalid_channel_key");
    auto g = gcm(Bytes(32, 7));
    ASSERT_TRUE(g);
    Bytes nonce(12, 3);
    Bytes sealed = g->seal(nonce, asBytes("secret"), asBytes("aad"));
    ASSERT_EQ(sealed.size(), 6u + 16u);
    auto opened = g->open(nonce, sealed, asBytes("aad"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(toText(*opened), "secret");
    // Only the aad differs here, so this must run before the ciphertext is altered below;
    // otherwise the refusal would prove nothing about the aad.
    EXPECT_FALSE(g->open(nonce, sealed, asBytes("other")));
    sealed[0] ^= 1;
    EXPECT_FALSE(g->open(nonce, sealed, asBytes("aad")));
    // With no plaintext the result is the 16-byte tag alone, and open() must return an empty value
    // rather than nothing.
    Bytes empty = g->seal(nonce, {}, {});
    EXPECT_TRUE(g->open(nonce, empty, {}));
}

// NIST GCM test case 14 (AES-256, zero key, zero IV, one zero block).
TEST(Gcm, KnownAnswer) {
    auto g = gcm(Bytes(32, 0));
    ASSERT_TRUE(g);
    Bytes sealed = g->seal(Bytes(12, 0), Bytes(16, 0), {});
    // The first 32 digits are the ciphertext block and the last 32 the tag, which also fixes their
    // order in the output.
    EXPECT_EQ(hexLower(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

// RFC 8032 section 7.1, test 2.
TEST(Ed25519, Rfc8032Vector) {
    Bytes seed, pub, sig;
    ASSERT_TRUE(hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", seed));
    ASSERT_TRUE(hexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", pub));
    ASSERT_TRUE(hexDecode("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
                          sig));
    auto key = Ed25519Key::fromSeed(seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->publicKey().begin(), key->publicKey().end()), pub);
    Bytes msg = {0x72};
    auto s = key->sign(msg);
    // Ed25519 signatures are deterministic, so the bytes can be compared exactly.
    EXPECT_EQ(Bytes(s.begin(), s.end()), sig);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig));
    // One flipped message bit must make the same signature fail.
    msg[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(pub, msg, sig));
    EXPECT_FALSE(Ed25519Key::fromSeed(Bytes(31, 0)));
}

}  // namespace
}  // namespace velmora
