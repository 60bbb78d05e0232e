/*
 * Sends single HTTP POSTs over TLS to an endpoint whose leaf certificate must match a pin.
 * client() prepares the TLS settings and the endpoint; post() then takes the idle connection or
 * opens one, writes the request, reads the reply and may keep the connection for the next call.
 * Connection passes bytes between OpenSSL's memory buffers and a non-blocking socket, with
 * waitFor() bounding each wait by a deadline and the context. The idle connection is kept without
 * a lock, so calls on one Client must not overlap.
 */
#include "security/wake/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "base/crypto/hash.h"

namespace velmora::wake {

namespace {

using std::chrono::milliseconds;

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Sole owner of a descriptor, with -1 meaning empty. The declared move operations rule out
// copying, so two objects cannot close the same number, which might by then belong to another
// file.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; dialTcp() returns its socket this
    // way.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Waits until fd is ready for events, the deadline passes or the context is cancelled.
Status waitFor(int fd, short events, const Context& ctx, Deadline until) {
    while (true) {
        // Checked on each pass, because a cancellation wakes poll() through the second entry and
        // leaves p[0].revents at zero. The loop then comes back here and ends.
        if (ctx.cancelled()) return ErrAMT;
        const auto now = SteadyClock::now();
        if (now >= until) return ErrAMT;
        // Rounded up, so that 0.4 ms left becomes a 1 ms wait; rounding down to 0 would make the
        // loop spin until the deadline.
        auto left = std::chrono::ceil<milliseconds>(until - now).count();
        // Without a cancel descriptor nothing can wake poll() on cancellation, so the flag is
        // looked at again at least about every 50 ms.
        if (ctx.cancelFd() < 0) left = std::min<long long>(left, 50);
        pollfd p[2] = {{fd, events, 0}, {ctx.cancelFd(), POLLIN, 0}};
        // The 60000 ms cap keeps the value within int; a longer wait simply takes more passes.
        const int n = ::poll(p, ctx.cancelFd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n < 0 && errno != EINTR) return ErrAMT;
        // Error and hang-up events count as ready too. The caller's next socket call then reports
        // what happened.
        if (n > 0 && p[0].revents != 0) return {};
    }
}

// The leaf's validity (both ends inclusive) and its pin, checked after the handshake.
bool acceptPeer(SSL* ssl, const std::string& pin, std::time_t now) {
    // A borrowed pointer: the certificate still belongs to ssl and must not be freed here.
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf == nullptr) return false;
    std::tm notBefore{};
    std::tm notAfter{};
    if (ASN1_TIME_to_tm(X509_get0_notBefore(leaf), &notBefore) != 1 ||
        ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &notAfter) != 1)
        return false;
    // Certificate times are UTC, so timegm is used; mktime would shift them by the local time
    // zone.
    if (now < ::timegm(&notBefore) || now > ::timegm(&notAfter)) return false;
    unsigned char* der = nullptr;
    // With a null der, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    const int len = i2d_X509(leaf, &der);
    if (len <= 0) return false;
    const std::string digest = Hash(ByteView(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    // The comparison is of text, so case counts; client() has already put the pin in lower case.
    return constantTimeEqual(asBytes(digest), asBytes(pin));
}

bool redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// TLS over a non-blocking socket, with OpenSSL working on memory buffers so that every wait
// goes through poll() and every send uses MSG_NOSIGNAL.
class Connection {
public:
    Connection(Fd fd, std::unique_ptr<SSL, SslFree> ssl, BIO* in, BIO* out)
        : fd_(std::move(fd)), ssl_(std::move(ssl)), in_(in), out_(out) {}

    Status handshake(const Context& ctx, Deadline until) {
        return drive([this] { return SSL_connect(ssl_.get()); }, ctx, until).ok() ? okStatus() : ErrAMT;
    }

    Status writeAll(std::string_view data, const Context& ctx, Deadline until) {
        while (!data.empty()) {
            std::size_t n = 0;
            // data does not change until the write succeeds, so each retry passes the same buffer
            // and length, as OpenSSL requires of a repeated write.
            auto r = drive([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1 ? 1 : -1; }, ctx,
                           until);
            if (!r.ok() || *r == 0) return ErrAMT;
            data.remove_prefix(n);
        }
        return {};
    }

    Result<std::size_t> read(char* buf, std::size_t size, const Context& ctx, Deadline until) {
        std::size_t n = 0;
        VM_TRY_ASSIGN(const int r, drive([&] { return SSL_read_ex(ssl_.get(), buf, size, &n) == 1 ? 1 : -1; }, ctx,
                                          until));
        return r == 0 ? std::size_t{0} : n;
    }

    // An idle kept-alive connection is usable while the peer has sent nothing, not even its close.
    bool idleUsable() const {
        if (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(in_) > 0 || peerClosed_) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        // A zero time-out makes this a look without waiting. A result of 0 means nothing has
        // arrived; a readable close gives 1 and an error gives -1, and both rule out reuse.
        return ::poll(&p, 1, 0) == 0;
    }

    SSL* ssl() const { return ssl_.get(); }

private:
    Status flush(const Context& ctx, Deadline until) {
        char buf[16384];
        while (BIO_ctrl_pending(out_) > 0) {
            const int n = BIO_read(out_, buf, sizeof buf);
            if (n <= 0) return ErrAMT;
            std::size_t off = 0;
            while (off < static_cast<std::size_t>(n)) {
                // A send may take part of the buffer, so off marks where the next one starts.
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of
                // SIGPIPE, which by default ends the process.
                const ssize_t w = ::send(fd_.get(), buf + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
                if (w > 0) {
                    off += static_cast<std::size_t>(w);
                } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    VM_TRY(waitFor(fd_.get(), POLLOUT, ctx, until));
                } else if (!(w < 0 && errno == EINTR)) {
                    return ErrAMT;
                }
            }
        }
        return {};
    }

    Status receive(const Context& ctx, Deadline until) {
        VM_TRY(waitFor(fd_.get(), POLLIN, ctx, until));
        char buf[16384];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n > 0) {
            if (BIO_write(in_, buf, static_cast<int>(n)) != n) return ErrAMT;
        } else if (n == 0) {
            peerClosed_ = true;
            // From now on an empty input buffer reads as end of file instead of "try again", so
            // OpenSSL can see that the stream is over.
            BIO_set_mem_eof_return(in_, 0);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return ErrAMT;
        }
        return {};
    }

    // Runs op until it completes: 1 on success, 0 for a clean end of the stream (reads only).
    template <class Op>
    Result<int> drive(Op op, const Context& ctx, Deadline until) {
        while (true) {
            if (ctx.done() || SteadyClock::now() >= until) return ErrAMT;
            // SSL_get_error also looks at this thread's error queue; an old entry left there could
            // turn a plain wish for more data into a failure.
            ERR_clear_error();
            const int r = op();
            // Output goes out before the result is examined. A handshake message left in out_
            // while receive() waits for its answer would leave both ends waiting.
            VM_TRY(flush(ctx, until));
            if (r > 0) return 1;
            switch (SSL_get_error(ssl_.get(), r)) {
                case SSL_ERROR_WANT_READ:
                    // No more bytes can come after the peer's close, so waiting again would be
                    // pointless.
                    if (peerClosed_) return ErrAMT;
                    VM_TRY(receive(ctx, until));
                    break;
                case SSL_ERROR_WANT_WRITE:
                    break;
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                default:
                    return ErrAMT;
            }
        }
    }

    Fd fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_;   // owned by ssl_
    BIO* out_;  // owned by ssl_
    bool peerClosed_ = false;
};

}  // namespace

Result<int> dialTcp(const std::string& host, const std::string& port, const Context& ctx, Deadline until) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only: a name lookup could block with no regard to the deadline or to
    // cancellation.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return ErrAMT;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return ErrAMT;
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return ErrAMT;
        VM_TRY(waitFor(fd.get(), POLLOUT, ctx, until));
        int err = 0;
        socklen_t len = sizeof err;
        // The socket becomes writable when a connect fails as well as when it succeeds; SO_ERROR
        // tells the two apart.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ErrAMT;
    }
    return fd.release();
}

struct Client::Impl {
    Endpoint endpoint;
    std::string pin;  // lower case
    ClientOptions options;
    std::unique_ptr<SSL_CTX, CtxFree> tls;
    // Empty while post() is using the connection. Being declared last, it is destroyed before the
    // TLS context.
    std::unique_ptr<Connection> idle;

    Result<std::unique_ptr<Connection>> open(const Context& ctx, Deadline until) {
        VM_TRY_ASSIGN(const int raw, options.dial(endpoint.host, endpoint.port, ctx, until));
        Fd fd(raw);
        // The dial hook may return a blocking socket, on which recv or send could outlast the
        // deadline.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return ErrAMT;
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.get()));
        if (!ssl) return ErrAMT;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            return ErrAMT;
        }
        // An empty input buffer must mean "more may come" until receive() sees the peer close;
        // otherwise the handshake would fail at its first read.
        BIO_set_mem_eof_return(in, -1);
        // Ownership of both buffers passes to ssl here, so the later error paths must not free
        // them.
        SSL_set_bio(ssl.get(), in, out);
        auto conn = std::make_unique<Connection>(std::move(fd), std::move(ssl), in, out);
        // The earlier limit wins: with 30 s left for the request and a handshake time-out of 10 s,
        // the handshake gets 10 s.
        const Deadline handshakeUntil = std::min(until, SteadyClock::now() + options.handshakeTimeout);
        VM_TRY(conn->handshake(ctx, handshakeUntil));
        // This comes before post() writes anything, so a peer with the wrong certificate receives
        // no request and no Authorization header.
        if (!acceptPeer(conn->ssl(), pin, options.now())) return ErrAMT;
        return conn;
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

void Client::closeIdleConnections() { impl_->idle.reset(); }

Result<std::unique_ptr<Client>> client(const AMTConfig& config, const ClientOptions& options) {
    auto endpoint = parseEndpoint(config.endpoint);
    // Calling an empty hook would throw, so missing ones are refused at the start.
    if (!endpoint || !options.dial || !options.now) return ErrAMT;
    auto impl = std::make_unique<Client::Impl>();
    impl->endpoint = std::move(*endpoint);
    impl->pin = config.certificateSHA256;
    for (char& c : impl->pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    impl->options = options;
    impl->tls.reset(SSL_CTX_new(TLS_client_method()));
    if (!impl->tls) return ErrAMT;
    SSL_CTX* t = impl->tls.get();
    if (SSL_CTX_set_min_proto_version(t, TLS1_2_VERSION) != 1) return ErrAMT;
    // The chain and the name are not checked; the pin of the leaf is, after every handshake.
    SSL_CTX_set_verify(t, SSL_VERIFY_NONE, nullptr);
    // With the first option a peer that closes TCP without a TLS close message is treated as a
    // normal end of stream, and read() returns 0.
    SSL_CTX_set_options(t, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(t, SSL_SESS_CACHE_OFF);
    // The constructor is private and make_unique cannot reach it, while this friend function can.
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<HttpReply> Client::post(const Context& ctx, std::string_view body, std::string_view authorization) {
    if (ctx.done()) return ErrAMT;
    // waitFor() looks at the context's cancellation but not at its deadline, so that deadline has
    // to be folded into until here.
    const Deadline until = ctx.clamp(SteadyClock::now() + impl_->options.requestTimeout);
    // Taken out of impl_ first, so that an early return destroys the connection and a
    // half-finished exchange is not reused.
    std::unique_ptr<Connection> conn = std::move(impl_->idle);
    if (conn && !conn->idleUsable()) conn.reset();
    if (!conn) {
        VM_TRY_ASSIGN(conn, impl_->open(ctx, until));
    }

    std::string request = "POST " + impl_->endpoint.path + " HTTP/1.1\r\nHost: " + impl_->endpoint.hostPort +
                          "\r\nContent-Type: application/soap+xml;charset=UTF-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    if (!authorization.empty()) request.append("Authorization: ").append(authorization).append("\r\n");
    request.append("\r\n").append(body);
    const Status sent = conn->writeAll(request, ctx, until);
    // Wiped before the status is examined, so the header with the credentials' digest is cleared
    // after a failed write as well.
    wipe(request);
    VM_TRY(sent);

    Connection* c = conn.get();
    HttpResponseReader reader([c, &ctx, until](char* buf, std::size_t n) { return c->read(buf, n, ctx, until); });
    auto reply = reader.read(kMaxBody);
    if (!reply.ok() || redirect(reply->status)) return ErrAMT;
    // Bytes beyond this reply would be taken for the start of the next one, so such a connection
    // is dropped.
    if (reply->keepAlive && !reader.leftover()) impl_->idle = std::move(conn);
    return reply;
}

}  // namespace velmora::wake
