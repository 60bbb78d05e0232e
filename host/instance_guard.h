// The single-instance guard of the remote-console build.
//
// One instance per data folder and login session: the first holds an exclusive lock on
// "Zarnith.Control.<hash>.lock" in the session's private runtime folder and later answers
// activation requests on the local socket "Zarnith.Control.<hash>.sock" beside it. A second
// start finds the lock held, asks the running window over the socket to come forward, and
// exits with 0 when it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/fs/file.h"

namespace velmora::host {

inline constexpr const char* kActivationMessage = "Zarnith.Control.Activate.v1";

struct GuardTiming {
    std::chrono::milliseconds searchLimit{5000};
    std::chrono::milliseconds retryPause{50};
    std::chrono::milliseconds replyTimeout{2500};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // a real sleep when empty
};

class ControlInstanceGuard {
public:
    enum Outcome { kFailed = -1, kOwner = 0, kActivated = 1 };

    // BRENVIK_DATA_DIR, else <local app data>/Drevanto; empty when neither is known.
    static std::string dataFolder();

    // Acquires the guard for the data folder, or activates the instance that holds it.
    int acquire(const std::string& dataFolder, const GuardTiming& timing = {});

    std::uint64_t profileHash() const { return hash_; }
    const std::string& socketPath() const { return socketPath_; }
    bool held() const { return lock_.has_value(); }
    void release() { lock_.reset(); }

    // The guard's names for a raw hash, in the session's runtime folder.
    static std::string lockPath(std::uint64_t rawHash);
    static std::string socketPathFor(std::uint64_t rawHash);

private:
    // 1 activated, 0 no instance answered (yet), -1 answered but not confirmed.
    int tryActivate(const GuardTiming& timing);

    std::optional<fs::FileLock> lock_;
    std::uint64_t hash_ = 0;
    std::string socketPath_;
};

}  // namespace velmora::host
