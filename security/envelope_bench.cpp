// Verify of a typical request beside the two raw OpenSSL Ed25519 verifications it contains; the
// difference is what the policy, the strict reads, the checks and the hashes cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/crypto/base64.h"
#include "security/envelope.h"
#include "security/testsupport/request_fixture.h"

namespace {

using velmora::Bytes;
using velmora::security::testsupport::Fixture;

// Must stay above kRequest: globals in one source file are initialised in order of definition, and
// kRequest is built from this one.
const Fixture kFixture;
const velmora::security::Request kRequest = kFixture.request();

void BM_VerifyRequest(benchmark::State& state) {
    const auto payload = velmora::asBytes(kFixture.payload);
    for (auto _ : state) {
        // The request is made once before timing and now is fixed, so no signing is counted and
        // the request cannot expire during a long run.
        auto v = velmora::security::Verify(kRequest, kFixture.p, payload, kFixture.now);
        if (!v.ok()) state.SkipWithError(v.code().c_str());
        benchmark::DoNotOptimize(v);
    }
}

bool rawVerify(const Bytes& key, const Bytes& body, const Bytes& sig) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest type is null because Ed25519 does its own hashing and takes the whole message in
    // one call. OpenSSL can return negative values on error, hence the comparison with 1. The &&
    // chain keeps a null pkey or ctx from being used, and both free calls accept null.
    bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), body.data(), body.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

void BM_RawEd25519TwoVerifies(benchmark::State& state) {
    // All base64 decoding happens before the loop, so only the two signature checks are timed.
    const Bytes ownerKey = *velmora::Decode(kFixture.ownerPublic(), 32);
    const Bytes subjectKey = *velmora::Decode(kFixture.subjectPublic(), 32);
    const Bytes grantBody = *velmora::Decode(kRequest.Grant.Body, -1);
    const Bytes grantSig = *velmora::Decode(kRequest.Grant.Signature, 64);
    const Bytes commandBody = *velmora::Decode(kRequest.Command.Body, -1);
    const Bytes commandSig = *velmora::Decode(kRequest.Command.Signature, 64);
    for (auto _ : state) {
        // The second check runs only when the first succeeds, so a failure would time one
        // verification, not two.
        bool ok = rawVerify(ownerKey, grantBody, grantSig) && rawVerify(subjectKey, commandBody, commandSig);
        if (!ok) state.SkipWithError("raw verification failed");
        benchmark::DoNotOptimize(ok);
    }
}

}  // namespace

BENCHMARK(BM_VerifyRequest);
BENCHMARK(BM_RawEd25519TwoVerifies);
