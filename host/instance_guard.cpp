/*
 * Settles at start-up whether this process owns a data folder or has to wake the process that
 * does. acquire fills hash_ and socketPath_ first, then tries the lock, and only when another
 * holder has it loops over tryActivate, which reads both fields. The raw hash names the lock and
 * socket files, while the control hash travels in the request.
 */
#include "host/instance_guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "host/host_start.h"
#include "platform/private_folder.h"
#include "platform/user_folders.h"

namespace velmora::host {
namespace {

std::string runtimeFolder() { return platform::sessionRuntimeDir() + "/drevanto"; }

std::string baseName(std::uint64_t rawHash) { return "Zarnith.Control." + std::to_string(rawHash); }

struct PeerCheck {
    bool sameUser = false;
    bool sameProgram = false;
};

// Both flags stay false when the credentials cannot be read, so an unidentified peer is treated
// like a foreign one. An empty image path never counts as a match.
PeerCheck checkPeer(int fd) {
    PeerCheck c;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return c;
    }
    c.sameUser = cred.uid == ::geteuid();
    std::string peer = processImagePath(cred.pid);
    c.sameProgram = !peer.empty() && peer == processImagePath(0);
    return c;
}

}  // namespace

std::string ControlInstanceGuard::dataFolder() {
    if (std::optional<std::string> v = platform::environmentString("BRENVIK_DATA_DIR")) {
        return *v;
    }
    if (std::optional<std::string> local = platform::localAppDataDir()) {
        return *local + "/Drevanto";
    }
    return {};
}

std::string ControlInstanceGuard::lockPath(std::uint64_t rawHash) {
    return runtimeFolder() + "/" + baseName(rawHash) + ".lock";
}

std::string ControlInstanceGuard::socketPathFor(std::uint64_t rawHash) {
    return runtimeFolder() + "/" + baseName(rawHash) + ".sock";
}

int ControlInstanceGuard::acquire(const std::string& folder, const GuardTiming& timing) {
    // Hashing the full path lets "data/./Drevanto/" and "data/Drevanto" meet at the same lock.
    std::optional<std::string> full = fullPathName(folder);
    if (!full) {
        return kFailed;
    }
    std::uint64_t raw = rawProfileHash(*full);
    hash_ = controlProfileHash(*full);
    socketPath_ = socketPathFor(raw);
    // The outer folder comes first because the second lies inside it. The length test keeps one
    // byte of sun_path for the terminating zero, which tryActivate copies along with the path.
    if (!platform::ensurePrivateFolder(platform::sessionRuntimeDir()) ||
        !platform::ensurePrivateFolder(runtimeFolder()) || socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
        return kFailed;
    }
    lock_ = fs::FileLock::tryLock(lockPath(raw));
    if (lock_) {
        return kOwner;
    }
    // Only EWOULDBLOCK means that someone else holds the lock. errno must be read before another
    // call can overwrite it.
    if (errno != EWOULDBLOCK) {
        return kFailed;
    }
    auto sleep = timing.sleep ? timing.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto start = timing.now();
    for (;;) {
        int r = tryActivate(timing);
        if (r != 0) {
            return r > 0 ? kActivated : kFailed;
        }
        // Checked after the attempt, so even a search limit of zero makes one try.
        if (timing.now() - start >= timing.searchLimit) {
            return kFailed;
        }
        sleep(timing.retryPause);
    }
}

int ControlInstanceGuard::tryActivate(const GuardTiming& timing) {
    fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return 0;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return 0;  // not listening yet, or no instance any more
    }
    PeerCheck peer = checkPeer(fd.get());
    if (!peer.sameUser || !peer.sameProgram) {
        return 0;  // never activate another program's window
    }
    // For hash 42 the line is "Zarnith.Control.Activate.v1 42" and a newline.
    std::string request = std::string(kActivationMessage) + " " + std::to_string(hash_) + "\n";
    // From here on a failure is -1 and not 0, so acquire gives up and does not send the request a
    // second time.
    if (!fs::writeAll(fd.get(), asBytes(request))) {
        return -1;
    }
    pollfd p{fd.get(), POLLIN, 0};
    int waited = ::poll(&p, 1, static_cast<int>(timing.replyTimeout.count()));
    char reply = 0;
    // A timeout gives 0 from poll. A peer that hangs up can still give 1, but then read returns 0
    // bytes, which also counts as unconfirmed.
    if (waited != 1 || ::read(fd.get(), &reply, 1) != 1) {
        return -1;
    }
    return reply == '1' ? 1 : -1;
}

}  // namespace velmora::host
