/*
 * Runs a small HTTPS server on a thread of its own that plays the managed target in tests, and
 * makes the certificates and answers it needs. A test creates a certificate, constructs the
 * server, hands it a script of answers and later reads back the requests received. serve accepts
 * one connection at a time and handle takes the next scripted answer for each request, across
 * connections. Script position and received requests are shared with the test thread under mu_,
 * and an eventfd tells the server thread to stop.
 */
#include "security/wake/testsupport/fake_amt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace velmora::wake::testing {

namespace {

// Gives two lower-case digits per byte, high half first: the byte 0x0a becomes "0a". HTTP digest
// hashes over this text form, so the letter case matters.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string digestOf(const EVP_MD* md, const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
    return hex(out, n);
}

// Runs a program found through PATH, silences its output and waits for it. args needs at least two
// entries, because the error text reads args[1]. An exec that fails ends the child with 127, which
// the parent reports like any other non-zero exit.
void run(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + args[0] + " " + args[1]);
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Appends one chunk to buf. Returns false on stop, on ten seconds without data, and on a closed or
// failed connection, and callers then give up on the connection.
bool readAll(SSL* ssl, int fd, int stop, std::string& buf) {
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so polling while
    // some are pending could wait for data that is already here.
    if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, 10000) <= 0 || p[1].revents != 0) return false;
    }
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Splits a Digest header into its parameters; another scheme gives an empty map. Group 2 holds a
// quoted value and group 3 a bare one, so qop=auth and realm="x" yield "auth" and "x". The
// iterator walks h itself, which therefore has to outlive the loop.
std::map<std::string, std::string> digestParams(std::string h) {
    std::map<std::string, std::string> out;
    if (h.rfind("Digest ", 0) != 0) return out;
    static const std::regex param(R"(([a-z]+)=(?:\"([^\"]*)\"|([^, ]*)))");
    for (std::sregex_iterator it(h.begin() + 7, h.end(), param), end; it != end; ++it) {
        out[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    }
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string();
    if (const char* b = std::getenv("VELMORA_BINARY_DIR"); b != nullptr && *b != '\0') base = b;
    // mkdtemp overwrites the six X characters in place, so the string must be writable and holds
    // the real path afterwards.
    std::string tmpl = base + "/wake-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Creates a P-256 key and a self-signed certificate in dir/name, with name also used as the common
// name. Validity goes through "openssl ca" because its start and end date options allow expired or
// not yet valid certificates; both dates must be in the format that command takes. The config and
// database files have to exist before it runs.
TestCertificate makeCertificate(const std::string& dir, const std::string& name, const std::string& notBefore,
                                const std::string& notAfter) {
    const std::string d = dir + "/" + name;
    std::filesystem::create_directories(d + "/db");
    writeFile(d + "/db/index.txt", "");
    writeFile(d + "/db/serial", "01\n");
    writeFile(d + "/ca.cnf",
              "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/db/index.txt\nnew_certs_dir=" + d +
                  "/db\nserial=" + d + "/db/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n");
    TestCertificate c{d + "/cert.pem", d + "/key.pem", ""};
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", c.keyPath});
    run({"openssl", "req", "-new", "-key", c.keyPath, "-subj", "/CN=" + name, "-out", d + "/req.csr"});
    run({"openssl", "ca", "-batch", "-notext", "-config", d + "/ca.cnf", "-selfsign", "-keyfile", c.keyPath, "-in",
         d + "/req.csr", "-out", c.certPath, "-startdate", notBefore, "-enddate", notAfter});
    FILE* f = std::fopen(c.certPath.c_str(), "r");
    if (f == nullptr) throw std::runtime_error("no certificate");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x == nullptr) throw std::runtime_error("unreadable certificate");
    unsigned char* der = nullptr;
    // With a null der pointer i2d_X509 allocates the buffer itself, so it must be released with
    // OPENSSL_free.
    const int len = i2d_X509(x, &der);
    unsigned char md[32];
    unsigned int mdLen = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(x);
    // The pin is the SHA-256 of the whole DER certificate, 64 hex digits, and not of the public
    // key alone.
    c.pin = hex(md, mdLen);
    return c;
}

// Content-Length is computed from the body and added after the given headers, so callers must not
// pass their own. Headers come without line ends.
std::string httpResponse(int status, const std::string& body, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// Matches the a: prefix literally, as AMTPowerOnSOAP writes it. A body without that element gives
// an empty string.
std::string messageIdOf(const std::string& body) {
    static const std::regex id("<a:MessageID>uuid:([^<]*)</a:MessageID>");
    std::smatch m;
    return std::regex_search(body, m, id) ? m[1].str() : std::string();
}

// Both arguments are inserted unescaped. With the id from the request and the value "0" the result
// meets the rules of validatePowerResponse, although it uses other prefixes than the request.
std::string powerOkBody(const std::string& messageId, const std::string& returnValue) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a:Envelope xmlns:a=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:b=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:g=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_PowerManagementService\"><a:Header>"
           "<b:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</b:To><b:RelatesTo>uuid:" +
           messageId +
           "</b:RelatesTo><b:Action a:mustUnderstand=\"true\">http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/"
           "CIM_PowerManagementService/RequestPowerStateChangeResponse</b:Action><b:MessageID>uuid:00000000-8086-8086-"
           "8086-000000000001</b:MessageID></a:Header><a:Body><g:RequestPowerStateChange_OUTPUT><g:ReturnValue>" +
           returnValue + "</g:ReturnValue></g:RequestPowerStateChange_OUTPUT></a:Body></a:Envelope>";
}

FakeAmt::FakeAmt(const TestCertificate& cert, Options options)
    : options_(std::move(options)), certPath_(cert.certPath), keyPath_(cert.keyPath) {
    // A client that gives up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // A colon appears in IPv6 addresses and not in IPv4 ones, which is enough to choose the
    // family.
    const bool v6 = options_.address.find(':') != std::string::npos;
    listen_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(options_.port));
        ::inet_pton(AF_INET6, options_.address.c_str(), &a.sin6_addr);
        rc = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        // Read back from the socket because with port 0 the kernel picks a free port.
        port_ = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
        rc = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    if (rc != 0 || ::listen(listen_, 8) != 0) throw std::runtime_error("fake target cannot listen");
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since serve uses listen_ and stop_ at once.
    thread_ = std::thread([this] { serve(); });
}

FakeAmt::~FakeAmt() {
    std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and ends whichever poll the server thread is
    // in, one after the other. Only after the join are the descriptors closed, as the thread still
    // uses them until then.
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listen_);
    ::close(stop_);
}

// Replaces the script and starts again at its first answer; requests received so far are kept.
void FakeAmt::script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_ = std::move(answers);
    next_ = 0;
}

std::vector<Received> FakeAmt::received() const {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the caller can look through it while the server goes on
    // recording.
    return received_;
}

// The header value is fixed when this is called, not when the answer is sent. extra is appended
// directly after the nonce and so has to bring its own leading comma.
Answer FakeAmt::challenge(const std::string& extra) const {
    const std::string value = "Digest realm=\"" + options_.realm + "\", nonce=\"" + nonce() + "\"" + extra;
    return Answer{[value](const Received&) { return httpResponse(401, "", {"WWW-Authenticate: " + value}); }};
}

// Decides when the request arrives: wrong credentials get a bare 401 without a challenge, good
// ones a power answer relating to the id in that request. The answer refers to this object and
// must not outlive it.
Answer FakeAmt::confirm() const {
    return Answer{[this](const Received& r) {
        if (!authorized(r)) return httpResponse(401, "");
        return httpResponse(200, powerOkBody(messageIdOf(r.body)), {"Content-Type: application/soap+xml;charset=UTF-8"});
    }};
}

// Recomputes the digest response from the configured credentials and compares it. Any algorithm
// other than exactly "SHA-256", including none, means MD5.
bool FakeAmt::authorized(const Received& r) const {
    const auto h = r.headers.find("authorization");
    if (h == r.headers.end()) return false;
    // Not const, because operator[] adds an empty value for a missing parameter. That does not
    // disturb the count of "qop" below, since that key is never indexed.
    auto p = digestParams(h->second);
    const EVP_MD* md = p["algorithm"] == "SHA-256" ? EVP_sha256() : EVP_md5();
    const std::string ha1 = digestOf(md, options_.username + ":" + options_.realm + ":" + options_.password);
    const std::string ha2 = digestOf(md, r.method + ":" + p["uri"]);
    const std::string expected =
        p.count("qop") ? digestOf(md, ha1 + ":" + nonce() + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2)
                       : digestOf(md, ha1 + ":" + nonce() + ":" + ha2);
    return p["username"] == options_.username && p["realm"] == options_.realm && p["nonce"] == nonce() &&
           p["uri"] == r.target && p["response"] == expected;
}

void FakeAmt::serve() {
    while (true) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handshake, so connections that fail or stall in TLS get a number too.
        const int index = ++connections_;
        if (options_.stallHandshake) {
            pollfd q[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
            // Reads and discards the client's bytes without ever replying, so its handshake stays
            // open until it hangs up or the server is stopped.
            while (::poll(q, 2, -1) > 0 && q[1].revents == 0) {
                char b[512];
                if (::recv(fd, b, sizeof b, 0) <= 0) break;
            }
        } else {
            handle(fd, index);
        }
        ::close(fd);
    }
}

// Serves requests on one connection until the client leaves, the script runs out or an answer asks
// to close. The descriptor still belongs to serve, which closes it afterwards.
void FakeAmt::handle(int fd, int index) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, certPath_.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, keyPath_.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_accept reads without watching stop_, so this limits each wait for a silent client to
    // five seconds.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
        // Lives outside the loop because one read may bring in the start of the next request as
        // well.
        std::string buf;
        while (true) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!readAll(ssl, fd, stop_, buf)) goto done;
            Received r;
            r.connection = index;
            {
                std::string head = buf.substr(0, end);
                buf.erase(0, end + 4);
                std::size_t lineEnd = head.find("\r\n");
                const std::string requestLine = head.substr(0, lineEnd);
                const auto sp1 = requestLine.find(' ');
                const auto sp2 = requestLine.find(' ', sp1 + 1);
                r.method = requestLine.substr(0, sp1);
                r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
                // Each turn takes the line behind the previous line break; npos marks the last
                // one. With no headers at all the loop is skipped.
                while (lineEnd != std::string::npos) {
                    const std::size_t start = lineEnd + 2;
                    lineEnd = head.find("\r\n", start);
                    const std::string h = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                    const auto colon = h.find(':');
                    std::string name = h.substr(0, colon);
                    // Header names are case-insensitive, and the lookups of "authorization" and
                    // "content-length" use lower case.
                    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = h.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    r.headers.emplace(name, value);
                }
            }
            // Only Content-Length delimits a body; without it the body counts as empty and what
            // follows is read as the next request.
            const std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            while (buf.size() < length)
                if (!readAll(ssl, fd, stop_, buf)) goto done;
            r.body = buf.substr(0, length);
            buf.erase(0, length);
            Answer a;
            {
                std::lock_guard lock(mu_);
                // Recorded before the script is consulted, so a request left without an answer
                // still shows up in received(). The answer is copied out so that the lock is not
                // held while sending.
                received_.push_back(r);
                if (next_ >= script_.size()) goto done;
                a = script_[next_++];
            }
            if (a.stall) {
                std::string ignored;
                // Swallows whatever arrives without answering until the client closes, the server
                // stops or ten seconds pass without data.
                while (readAll(ssl, fd, stop_, ignored)) {
                }
                goto done;
            }
            const std::string out = a.raw(r);
            std::size_t off = 0;
            while (off < out.size()) {
                // Sends at most 16384 bytes at a time, the largest payload of one TLS record:
                // 40000 bytes go out as 16384, 16384 and 7232.
                const int n = SSL_write(ssl, out.data() + off, static_cast<int>(std::min<std::size_t>(out.size() - off, 16384)));
                if (n <= 0) goto done;
                off += static_cast<std::size_t>(n);
            }
            if (a.close) break;
        }
    }
done:
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

}  // namespace velmora::wake::testing
