// Shared pieces of the journal tests: a scratch folder, records, and rows sealed by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/gcm.h"
#include "base/crypto/hash.h"
#include "security/journal.h"

namespace velmora::security::journaltest {

namespace stdfs = std::filesystem;

inline const Bytes kKey(32, 0x5a);
inline Ed25519Key deviceKey() { return *Ed25519Key::fromSeed(Bytes(32, 0x33)); }

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "velmora-journal-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The kernel may stop a killed process's write between two pages of the file, leaving the row it
// was appending torn; that row was never acknowledged, and the journal refuses to open rather than
// take it. This is the repair by hand: it cuts the torn row off. False, with nothing changed, when
// the log ends in a whole line (then a refusal is not a torn tail).
inline bool cutTornTail(const std::string& log) {
    const std::string text = readFile(log);
    if (text.empty() || text.back() == '\n') return false;
    const std::size_t lf = text.rfind('\n');
    return ::truncate(log.c_str(), static_cast<off_t>(lf == std::string::npos ? 0 : lf + 1)) == 0;
}
inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start + 1));
    return out;
}

inline LocalPolicy policyOf(std::uint64_t revision) {
    LocalPolicy p;
    p.Version = 1;
    p.Device = "device-1";
    p.DeviceKey = base64Encode(deviceKey().publicKey());
    p.Revision = revision;
    return p;
}

inline JournalRecord attempt(const std::string& id, const std::string& digest = "") {
    JournalRecord r;
    r.Kind = "attempt";
    r.ID = id;
    r.Digest = digest.empty() ? Hash(id) : digest;
    return r;
}

inline JournalRecord row(const std::string& kind) {
    JournalRecord r;
    r.Kind = kind;
    return r;
}

inline JournalRecord identityRow(const std::string& device, const std::string& key = "") {
    JournalRecord r = row("identity");
    r.Device = device;
    r.DeviceKey = key;
    return r;
}

inline JournalRecord policyRow(std::uint64_t revision, const std::string& hash) {
    JournalRecord r = row("policy");
    r.Revision = revision;
    r.PolicyHash = hash;
    return r;
}

inline Signed someReceipt(const std::string& tag) { return Signed{base64Encode(tag), base64Encode(Bytes(64, 9))}; }

inline JournalRecord terminal(const std::string& id, const std::string& digest = "") {
    JournalRecord r = attempt(id, digest);
    r.Kind = "terminal";
    r.Receipt = someReceipt("receipt for " + id);
    return r;
}

inline JournalRecord receiptRow(const std::string& kind, const std::string& id, const std::string& tag) {
    JournalRecord r = row(kind);
    r.ID = id;
    r.Digest = Hash(tag);
    r.Receipt = someReceipt(tag);
    return r;
}

// One row line sealed with key, as the journal writes it, whatever the record says.
inline std::string sealLine(ByteView key, std::uint64_t sequence, const std::string& previous,
                            const std::string& plaintext, const Bytes& nonce = Bytes(12, 1)) {
    auto cipher = gcm(key);
    std::string aad = json::canonical(RowAAD{sequence, previous});
    Bytes sealed = cipher->seal(nonce, asBytes(plaintext), asBytes(aad));
    return json::canonical(DiskRow{sequence, previous, base64Encode(nonce), base64Encode(sealed)}) + "\n";
}

}  // namespace velmora::security::journaltest
