/*
 * Forks a child, moves it into a new network namespace, sets up loopback there and runs the test
 * body, so the caller's own network setup stays as it was. The child reports back through its exit
 * status alone, which the parent turns into one of the three outcomes. Anything the body changes
 * in memory is lost with the child.
 */
#include "security/wake/testsupport/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <cstring>

namespace velmora::wake::testing {

namespace {

// Exit status kept for a setup that could not be made; a body's own result gives 0 or 1.
constexpr int kUnavailable = 77;

// The kernel reads this layout for SIOCSIFADDR on an IPv6 socket, so field order and sizes must
// stay.
struct In6Ifreq {
    in6_addr addr;
    std::uint32_t prefixlen;
    int ifindex;
};

// A new IPv6 address is tentative until the kernel's address work has run, even on
// loopback; wait (briefly, by polling) until it can be bound.
bool usable(const in6_addr& addr) {
    for (int i = 0; i < 2000; ++i) {
        const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = addr;
        // Port 0 lets the kernel pick, so a port in use cannot make the address look unready.
        const bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) ::close(s);
        if (bound) return true;
        ::usleep(1000);
    }
    return false;
}

bool configure() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
    // The flags were read first so that this adds IFF_UP and keeps the rest.
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
    ifreq a{};
    // The alias label adds a further address to lo instead of replacing the one it has.
    std::strncpy(a.ifr_name, "lo:77", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, kNetnsV4, &sin->sin_addr);
    ok = ok && ::ioctl(s, SIOCSIFADDR, &a) == 0;
    ::close(s);
    const int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s6 < 0) return false;
    In6Ifreq r6{};
    ::inet_pton(AF_INET6, kNetnsV6, &r6.addr);
    r6.prefixlen = 128;
    r6.ifindex = static_cast<int>(::if_nametoindex("lo"));
    ok = ok && ::ioctl(s6, SIOCSIFADDR, &r6) == 0;
    ::close(s6);
    return ok && usable(r6.addr);
}

}  // namespace

NetnsOutcome runInNetns(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return NetnsOutcome::unavailable;
    if (pid == 0) {
        // Without the privilege for a network namespace alone, a user namespace made along with it
        // can supply that privilege.
        if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kUnavailable);
        if (!configure()) ::_exit(kUnavailable);
        bool passed = false;
        try {
            passed = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        // _exit does not flush stdio, so buffered output would be lost without this.
        std::fflush(nullptr);
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    // A child ended by a signal, as after a crash in the body, counts as failed.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return NetnsOutcome::failed;
    if (WEXITSTATUS(status) == kUnavailable) return NetnsOutcome::unavailable;
    return WEXITSTATUS(status) == 0 ? NetnsOutcome::passed : NetnsOutcome::failed;
}

}  // namespace velmora::wake::testing
