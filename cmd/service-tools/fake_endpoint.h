// A stand-in for the app's service-tool endpoint, for tests: it listens on loopback TCP or on a
// local stream socket, records what each connection sends and answers as the test scripts it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::service_tools::testing {

class FakeEndpoint {
public:
    enum class Mode {
        Reply,          // read one line, send the scripted reply, close
        Hold,           // read one line, then keep the connection open without a word
        Reset,          // read one line, then reset the connection
        HoldUnread,     // read nothing and keep the connection open
    };

    // Listens on 127.0.0.1 with a port the system picks.
    static std::unique_ptr<FakeEndpoint> tcp(int receiveBuffer = 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
            throw std::runtime_error("fake endpoint: bind");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return std::unique_ptr<FakeEndpoint>(new FakeEndpoint(fd, "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));
    }

    // Listens on a local stream socket at path (an absolute path that does not exist yet).
    static std::unique_ptr<FakeEndpoint> local(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
            throw std::runtime_error("fake endpoint: bind " + path);
        return std::unique_ptr<FakeEndpoint>(new FakeEndpoint(fd, "unix:" + path));
    }

    FakeEndpoint(const FakeEndpoint&) = delete;
    FakeEndpoint& operator=(const FakeEndpoint&) = delete;
    ~FakeEndpoint() {
        char b = 1;
        (void)!::write(wake_[1], &b, 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    const std::string& address() const { return address_; }
    void script(Mode mode, std::string reply = {}) {
        std::lock_guard lock(mu_);
        mode_ = mode;
        reply_ = std::move(reply);
    }
    // What each connection sent, in order of arrival.
    std::vector<std::string> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    FakeEndpoint(int listener, std::string address) : listener_(listener), address_(std::move(address)) {
        if (::pipe(wake_) != 0) throw std::runtime_error("fake endpoint: pipe");
        thread_ = std::thread([this] { run(); });
    }

    // Waits for fd or the wake pipe; false when woken to stop.
    bool wait(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
        }
        return (p[1].revents & POLLIN) == 0;
    }

    void run() {
        while (wait(listener_)) {
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve(conn);
            ::close(conn);
        }
    }

    void serve(int conn) {
        Mode mode;
        std::string reply;
        {
            std::lock_guard lock(mu_);
            mode = mode_;
            reply = reply_;
            received_.emplace_back();
        }
        if (mode == Mode::HoldUnread) {
            wait(wake_[0]);
            return;
        }
        std::string got;
        char buf[65536];
        while (got.find('\n') == std::string::npos) {
            if (!wait(conn)) return;
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            received_.back() = got;
        }
        if (mode == Mode::Hold) {
            wait(wake_[0]);
        } else if (mode == Mode::Reset) {
            linger l{1, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            std::string_view left = reply;
            while (!left.empty()) {
                const ssize_t n = ::send(conn, left.data(), left.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
        }
    }

    int listener_;
    std::string address_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mu_;
    Mode mode_ = Mode::Reply;
    std::string reply_ = "{\"ok\":true,\"result\":{}}\n";
    std::vector<std::string> received_;
};

}  // namespace velmora::service_tools::testing
