/*
 * Sends a tool call as one JSON line over a local socket and turns the answer into result or error
 * text. forwardCall checks the lease, the request size and the endpoint before it opens a socket,
 * then passes the connected descriptor to exchange. exchange writes the line, reads until the peer
 * closes and leaves the verdict to readReply. The socket is non-blocking, so waiting happens in
 * poll against a monotonic deadline. A check that fails yields a CallOutcome with failed set.
 */
#include "cmd/service-tools/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cmd/service-tools/json_form.h"
#include "cmd/service-tools/raw_json.h"

namespace velmora::service_tools {
namespace {

using Clock = std::chrono::steady_clock;

CallOutcome failure(const char* text) { return {text, true}; }

// Accepts exactly 64 lower-case hex digits. An unset variable arrives as an empty string and fails
// on length.
bool isLeaseText(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Owns the descriptor and closes it on every return path. Copying is off so that it is closed
// once; -1 from a failed socket call may be held and is skipped.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Milliseconds left until deadline, for poll; 0 once it has passed.
int remainingMs(Clock::time_point deadline) {
    // Rounds up, so 0.4 ms left becomes 1. Rounding down would give 0, which waitFor takes as a
    // time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until fd is ready for events; false on time-out or failure.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Computed anew on each pass, so a wait interrupted by signals still ends at the original
        // deadline.
        const int ms = remainingMs(deadline);
        if (ms == 0) return false;
        const int r = ::poll(&p, 1, ms);
        // poll also returns a positive count for an error or hang-up, so true only means that the
        // next socket call will not block; that call reports the failure.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool connectTo(const Endpoint& ep, int fd, std::chrono::milliseconds timeout) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (ep.unixSocket) {
        auto* un = reinterpret_cast<sockaddr_un*>(&addr);
        // The path must leave room for a closing zero byte. On Linux sun_path has 108 bytes, so
        // 107 is the longest path accepted.
        if (ep.path.size() >= sizeof(un->sun_path)) return false;
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, ep.path.data(), ep.path.size());
        // The added 1 counts the closing zero, which is already there because addr was zeroed.
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + ep.path.size() + 1);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(ep.port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
    // In both cases the connection attempt goes on in the background, so it is waited for and not
    // started again.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!waitFor(fd, POLLOUT, Clock::now() + timeout)) return false;
    int err = 0;
    socklen_t errLen = sizeof err;
    // A socket also becomes writable when connecting fails; SO_ERROR tells the two apart.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

bool writeAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
        // process; with it, send fails with EPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads until the peer closes, keeping at most limit bytes; false on failure or time-out.
bool readToEnd(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
    char buf[16384];
    while (out.size() < limit) {
        // Never asks for more than the room left, so out cannot grow past limit. Filling it ends
        // the loop and counts as success, so the caller has to judge the size.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno == EINTR) {
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(fd, POLLIN, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

Environment processEnvironment() {
    return [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return v ? std::string(v) : std::string();
    };
}

std::string encodeRequest(const ForwardedCall& call, std::string_view lease) {
    // Sorts a copy, as the call is const. The outer member names are written below in alphabetical
    // order by hand, so a new one must go in its place.
    auto args = call.args;
    std::sort(args.begin(), args.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{\"account\":";
    appendString(out, call.account);
    out += ",\"args\":{";
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (k) out += ',';
        appendString(out, args[k].first);
        out += ':';
        appendCompact(out, args[k].second);
    }
    out += "},\"lease\":";
    appendString(out, lease);
    out += ",\"operation\":";
    appendString(out, call.operation);
    out += ",\"request_id\":";
    appendString(out, call.requestId);
    out += ",\"version\":1}";
    return out;
}

bool parseEndpoint(std::string_view text, Endpoint& out) {
    if (text.starts_with("unix:")) {
        const std::string_view path = text.substr(5);
        if (path.empty() || path.front() != '/') return false;
        out = Endpoint{true, std::string(path), 0};
        return true;
    }
    constexpr std::string_view tcp = "tcp:127.0.0.1:";
    if (!text.starts_with(tcp)) return false;
    const std::string_view port = text.substr(tcp.size());
    // At most five digits keep value at or below 99999, so the sum cannot overflow before the
    // range check. Leading zeros are allowed: "00080" gives 80.
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    out = Endpoint{false, {}, value};
    return true;
}

CallOutcome readReply(std::string_view bytes) {
    if (bytes.size() > kMaxReplyLine) return failure("Ответ слишком большой; уменьшите страницу");
    constexpr const char* malformed = "Некорректный ответ сервисов";
    // The final newline shows that the reply was not cut short, since a peer that stops midway
    // also looks like a normal close.
    if (bytes.empty() || bytes.back() != '\n' || !validUtf8(bytes)) return failure(malformed);
    const std::string_view line = bytes.substr(0, bytes.size() - 1);
    if (line.find('\n') != std::string_view::npos) return failure(malformed);
    const auto members = parseObject(line);
    if (!members) return failure(malformed);
    bool ok = false;
    std::optional<std::string_view> result;
    std::string error;
    // A repeated name overrides the earlier one. A null "ok" leaves the value as it was, while a
    // null "error" clears it. The type of "result" is checked only after the loop, and only if ok
    // is true.
    for (const auto& m : *members) {
        const Kind kind = kindOf(m.value);
        if (sameNameIgnoringCase(m.name, "ok")) {
            if (kind == Kind::Boolean) ok = m.value == "true";
            else if (kind != Kind::Null) return failure(malformed);
        } else if (sameNameIgnoringCase(m.name, "result")) {
            result = m.value;
        } else if (sameNameIgnoringCase(m.name, "error")) {
            if (kind == Kind::String) error = *decodeString(m.value);
            else if (kind == Kind::Null) error.clear();
            else return failure(malformed);
        } else {
            return failure(malformed);
        }
    }
    if (ok) {
        if (!result || kindOf(*result) != Kind::Object) return failure("Некорректный результат сервисов");
        // Copies the text, because result is a view into the caller's bytes.
        return {std::string(*result), false};
    }
    // Also reached when "ok" is absent. An empty error or one above 4096 bytes is replaced with a
    // fixed text.
    if (error.empty() || error.size() > 4096) return failure("Вызов сервиса не разрешён");
    return {std::move(error), true};
}

CallOutcome forwardCall(const ForwardedCall& call, const Environment& env, const ForwardOptions& options) {
    const std::string lease = env("VELMORA_SERVICE_LEASE");
    const std::string endpointText = env("VELMORA_SERVICE_ENDPOINT");
    if (!isLeaseText(lease)) return failure("Нет текущего допуска к сервисам");

    std::string line = encodeRequest(call, lease);
    // The limit includes the newline added below, so 102399 encoded bytes pass and 102400 do not.
    if (line.size() + 1 > kMaxRequestLine) return failure("Слишком большой вызов сервиса");
    line += '\n';

    Endpoint ep;
    if (!parseEndpoint(endpointText, ep)) return failure("Нет частного подключения сервисов");

    Socket sock(::socket(ep.unixSocket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0 || !connectTo(ep, sock.fd(), options.connectTimeout))
        return failure("Нет текущего подключения к сервисам");
    // The clock for the exchange starts here, so a slow connect does not shorten it.
    return exchange(sock.fd(), line, Clock::now() + options.exchangeTimeout);
}

CallOutcome exchange(int fd, std::string_view line, Clock::time_point deadline) {
    if (!writeAll(fd, line, deadline)) return failure("Вызов сервисов не передан");
    std::string reply;
    // Asks for one byte above the limit so that readReply can tell an oversized reply from one
    // that just fits. The request has been sent by now and may have taken effect, so the error
    // text advises checking before a repeat.
    if (!readToEnd(fd, reply, kMaxReplyLine + 1, deadline))
        return failure("Результат не получен; проверьте сохранённое предложение перед повтором");
    return readReply(reply);
}

// GoogleTest finds this by name when it prints a failed comparison; the cut keeps long replies
// readable.
void PrintTo(const CallOutcome& outcome, std::ostream* os) {
    *os << (outcome.failed ? "error " : "result ") << outcome.text.substr(0, 200);
}

}  // namespace velmora::service_tools
