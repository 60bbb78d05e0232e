// Envelopes against Ed25519 implementations we did not write: Python's cryptography package and
// the openssl command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/crypto/base64.h"
#include "base/json/strict.h"
#include "security/envelope.h"
#include "security/testsupport/request_fixture.h"

namespace velmora::security {
namespace {

namespace fs = std::filesystem;
using testsupport::Fixture;

const std::string kPeer = std::string(VELMORA_SOURCE_DIR) + "/security/testdata/ed25519_peer.py";

// A status of -1 means that the shell could not be started or that the command did not exit
// normally.
struct Outcome {
    int status = -1;
    std::string out;
};

// Gives each test its own temporary directory. The helpers pass data to the outside programs
// through files with fixed names there, so a later call overwrites what an earlier one left.
class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string;
        // afterwards tmpl holds the real directory name.
        std::string tmpl = (fs::temp_directory_path() / "velmora-envelope-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write(const std::string& name, std::string_view data) const {
        // The temporary stream closes at the end of the statement, so the data is on file before a
        // command opens it.
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Runs a shell command with input on its standard input; its exit status and output.
    Outcome run(const std::string& command, std::string_view input = {}) const {
        // Written even when input is empty, so the redirection below has a file to open and no
        // bytes of an earlier call are read again.
        write("stdin", input);
        Outcome r;
        FILE* p = popen((command + " < " + path("stdin") + " 2>" + path("stderr")).c_str(), "r");
        if (!p) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        // pclose returns a wait status, not an exit code. A command killed by a signal has no exit
        // code and is reported as -1.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // Error text is added only on failure, so a successful command's output can be compared
        // exactly, as with "valid".
        if (r.status != 0) r.out += read("stderr");
        return r;
    }

    std::string pythonVerify(const std::string& key, const Signed& s) const {
        json::Json in = {{"key", key}, {"body", s.Body}, {"signature", s.Signature}};
        Outcome r = run("python3 " + kPeer + " verify", in.dump());
        // The script must exit with 0 for a refused envelope too; its verdict is the returned
        // text, compared without a trailing newline.
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    // An openssl-made key: the PEM file name and the standard base64 of its public key.
    std::string opensslKey(const std::string& name) const {
        Outcome gen = run("openssl genpkey -algorithm ed25519 -out " + path(name + ".pem"));
        EXPECT_EQ(gen.status, 0) << gen.out;
        Outcome pub = run("openssl pkey -in " + path(name + ".pem") + " -pubout -outform DER -out " + path(name + ".der"));
        EXPECT_EQ(pub.status, 0) << pub.out;
        std::string der = read(name + ".der");
        EXPECT_EQ(der.size(), 44u);  // the SubjectPublicKeyInfo frame, then the 32 key bytes
        // Keeps the last 32 of the 44 bytes, dropping the 12-byte frame. Shorter output is
        // returned whole, because size() - 32 would wrap around and substr would throw.
        return base64Encode(der.size() >= 32 ? der.substr(der.size() - 32) : der);
    }

    Signed opensslSign(const std::string& keyName, const std::string& body) const {
        write("body", body);
        // With -rawin openssl takes the file as the message itself rather than as a digest made
        // beforehand, which matches how the envelope is signed.
        Outcome r = run("openssl pkeyutl -sign -rawin -inkey " + path(keyName + ".pem") + " -in " + path("body") +
                    " -out " + path("sig"));
        EXPECT_EQ(r.status, 0) << r.out;
        return Signed{base64Encode(body), base64Encode(read("sig"))};
    }

    // True when openssl accepts the envelope under the key (standard base64 of 32 bytes).
    bool opensslVerify(const std::string& key, const Signed& s) const {
        // The length 12 is given because the last byte is zero; without it the string would stop
        // after 11 bytes and the DER key would be malformed.
        static const std::string spkiPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
        write("pub.der", spkiPrefix + toText(*Decode(key, 32)));
        write("body", toText(*Decode(s.Body, -1)));
        write("sig", toText(*Decode(s.Signature, 64)));
        Outcome r = run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + path("pub.der") + " -rawin -in " +
                    path("body") + " -sigfile " + path("sig"));
        return r.status == 0;
    }

    fs::path dir_;
};

// The device policy that admits the peer-made grant for "console-py".
LocalPolicy policyFor(const std::string& ownerKey, std::int64_t now) {
    Fixture f;
    f.net().OwnerKey = ownerKey;
    // A copy, because replacing the Grants map below destroys the entry that local() refers to.
    // Fields not set here keep the fixture's values.
    LocalGrant l = f.local();
    l.Subject = "console-py";
    l.Actions = {"agent.run"};
    l.NotBefore = now - 100;
    l.Expires = now + 3600;
    f.net().Grants = {{"grant-py", l}};
    return f.p;
}

TEST_F(Interop, PythonSignedRequestVerifies) {
    const std::int64_t now = 1760000000;
    // The non-ASCII text checks that both sides hash the same UTF-8 bytes after the payload has
    // travelled through JSON to the script.
    const std::string payload = R"({"prompt":"привет","folder":"project-1"})";
    json::Json spec = {{"network", "net-1"}, {"device", "device-1"}, {"now", now}, {"payload", payload}};
    Outcome r = run("python3 " + kPeer + " sign", spec.dump());
    ASSERT_EQ(r.status, 0) << r.out;
    json::Json out = json::Json::parse(r.out);
    auto request = json::strictRead<Request>(out["request"].dump());
    ASSERT_TRUE(request.ok()) << request.code();

    LocalPolicy p = policyFor(out["owner_key"].get<std::string>(), now);
    auto v = Verify(*request, p, asBytes(payload), now);
    ASSERT_TRUE(v.ok()) << v.code();
    EXPECT_EQ(v->Command.ID, "cmd-py");
    EXPECT_EQ(v->Command.Expires, now + 60);
    // One added space changes the payload hash, though the JSON would still mean the same.
    EXPECT_EQ(Verify(*request, p, asBytes(payload + " "), now).code(), "command_denied");
    // The end of the window is exclusive: a command that expires at now + 60 is already refused at
    // that second.
    EXPECT_EQ(Verify(*request, p, asBytes(payload), now + 60).code(), "command_denied");
    p.Networks["net-1"].OwnerKey = Fixture().ownerPublic();
    EXPECT_EQ(Verify(*request, p, asBytes(payload), now).code(), "bad_signature");
}

TEST_F(Interop, OurEnvelopesVerifyInPython) {
    Fixture f;
    Request r = f.request();
    EXPECT_EQ(pythonVerify(f.ownerPublic(), r.Grant), "valid");
    EXPECT_EQ(pythonVerify(f.subjectPublic(), r.Command), "valid");
    EXPECT_EQ(pythonVerify(f.ownerPublic(), r.Command), "invalid");
    Signed tampered = r.Grant;
    // The added space leaves the JSON readable, but the signature covers the exact bytes, so the
    // peer must refuse it.
    tampered.Body = base64Encode(toText(*Decode(r.Grant.Body, -1)) + " ");
    EXPECT_EQ(pythonVerify(f.ownerPublic(), tampered), "invalid");
}

TEST_F(Interop, OpensslSignedRequestVerifies) {
    Fixture f;
    const std::string owner = opensslKey("owner");
    const std::string subject = opensslKey("subject");
    f.net().OwnerKey = owner;
    // Set before the grant is written as JSON and signed, since the grant carries the key that the
    // command is checked against.
    f.g.SubjectKey = subject;
    // Both calls use the same "body" and "sig" files. Braced initialisers are evaluated left to
    // right, so the first envelope is complete before the second starts.
    Request r{opensslSign("owner", json::canonical(f.g)), opensslSign("subject", json::canonical(f.c))};
    auto v = Verify(r, f.p, asBytes(f.payload), f.now);
    ASSERT_TRUE(v.ok()) << v.code();
    EXPECT_EQ(json::canonical(v->Command), json::canonical(f.c));
    // Swapped signers refuse.
    Request swapped{opensslSign("subject", json::canonical(f.g)), r.Command};
    // The command is unchanged and valid, so the refusal comes from the grant, which is no longer
    // signed by the policy's owner key.
    EXPECT_EQ(Verify(swapped, f.p, asBytes(f.payload), f.now).code(), "bad_signature");
}

TEST_F(Interop, OurEnvelopesVerifyInOpenssl) {
    Fixture f;
    Request r = f.request();
    EXPECT_TRUE(opensslVerify(f.ownerPublic(), r.Grant));
    EXPECT_TRUE(opensslVerify(f.subjectPublic(), r.Command));
    EXPECT_FALSE(opensslVerify(f.subjectPublic(), r.Grant));
    Bytes sig = *Decode(r.Command.Signature, 64);
    // Byte 31 is the last byte of R, the first half of the signature. The length stays 64, so only
    // the verification can fail.
    sig[31] ^= 0x80;
    EXPECT_FALSE(opensslVerify(f.subjectPublic(), Signed{r.Command.Body, base64Encode(sig)}));
}

}  // namespace
}  // namespace velmora::security
