// A fake Intel AMT target for tests: a TLS server on a given address that answers each request
// from a script, checks digest authorization itself and records what it received.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::wake::testing {

// A self-signed certificate and key made by the openssl command in dir.
struct TestCertificate {
    std::string certPath;
    std::string keyPath;
    std::string pin;  // lowercase hex SHA-256 of the DER form
};
// Dates as openssl wants them: YYYYMMDDHHMMSSZ. Throws when the command fails.
TestCertificate makeCertificate(const std::string& dir, const std::string& name,
                                const std::string& notBefore = "20000101000000Z",
                                const std::string& notAfter = "20991231235959Z");

// A fresh private folder under the build tree, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Received {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased; first value kept
    std::string body;
    int connection = 0;  // 1 for the first connection accepted, and so on
};

// What the target does with one request.
struct Answer {
    std::function<std::string(const Received&)> raw;  // the whole response, bytes as sent
    bool stall = false;                              // never answer this request
    bool close = false;                              // close the connection after answering
};

// A raw HTTP/1.1 response with Content-Length.
std::string httpResponse(int status, const std::string& body, const std::vector<std::string>& headers = {});
// The message id of a power-on request (the text after "uuid:" in a:MessageID), or "".
std::string messageIdOf(const std::string& body);
// A confirming power answer for the message id.
std::string powerOkBody(const std::string& messageId, const std::string& returnValue = "0");

class FakeAmt {
public:
    struct Options {
        std::string address = "127.0.0.1";
        int port = 0;  // 0 picks a free one
        bool stallHandshake = false;  // accept TCP and never speak TLS
        std::string realm = "Digest:4A1B0000000000000000000000000000";
        std::string username = "admin";
        std::string password = "P@ssw0rd!";
    };

    FakeAmt(const TestCertificate& cert, Options options);
    ~FakeAmt();
    FakeAmt(const FakeAmt&) = delete;
    FakeAmt& operator=(const FakeAmt&) = delete;

    int port() const { return port_; }
    void script(std::vector<Answer> answers);
    std::vector<Received> received() const;
    int connections() const { return connections_.load(); }

    // The answers of a healthy target: a challenge to Identify, then a confirmation of a
    // correctly authorized power request (and 401 to a wrong one).
    Answer challenge(const std::string& extra = ", qop=\"auth\"") const;
    Answer confirm() const;
    // Checks an Authorization header against this target's credentials, as a target would.
    bool authorized(const Received& r) const;
    std::string nonce() const { return "n0nce-4f2a"; }

private:
    void serve();
    void handle(int fd, int index);

    Options options_;
    std::string certPath_;
    std::string keyPath_;
    int listen_ = -1;
    int stop_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Answer> script_;
    std::size_t next_ = 0;
    std::vector<Received> received_;
    std::atomic<int> connections_{0};
};

}  // namespace velmora::wake::testing
