/*
 * Plays the second start with a second guard in the same process, so the lock must conflict
 * between two guard objects, and the peer check finds its own user and program. Tests with an
 * activation server run the second guard on a thread, since its acquire blocks until this thread
 * has served the socket. The time limit is tested with a fake clock instead of a real wait.
 */
#include "host/instance_guard.h"

#include <future>

#include <gtest/gtest.h>

#include "host/activation_server.h"
#include "host/test_env.h"
#include "toolkit/test_support.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the guard sleeps.
struct FakeTime {
    std::chrono::steady_clock::time_point t{};
    int sleeps = 0;
    // The lambdas point back at this object, so it must outlive the timing it hands out. The reply
    // timeout is not faked, as poll waits in real time.
    GuardTiming timing() {
        GuardTiming g;
        g.now = [this] { return t; };
        g.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            t += d;
        };
        return g;
    }
};

class InstanceGuardTest : public ::testing::Test {
protected:
    void SetUp() override { toolkit::testing::application(); }
    testing::TestHome home;
};

// Runs the second guard on a thread while this thread serves the first one's socket.
int acquireOnThread(ControlInstanceGuard& guard, const std::string& folder, GuardTiming timing) {
    // Capturing by reference works because done.get() waits for the thread before this function
    // returns.
    auto done = std::async(std::launch::async, [&] { return guard.acquire(folder, timing); });
    // The zero wait only polls, which leaves this thread free to serve the socket. 20 s leaves
    // ample room for the guard's own limits of 5 s of search and 2.5 s for a reply.
    toolkit::testing::spinUntil([&] { return done.wait_for(0ms) == std::future_status::ready; }, 20s);
    return done.get();
}

TEST_F(InstanceGuardTest, FirstOwnsSecondActivatesIt) {
    std::string folder = home.path("data/Drevanto");
    ControlInstanceGuard first;
    ASSERT_EQ(first.acquire(folder), ControlInstanceGuard::kOwner);
    int activations = 0;
    // Built after acquire, which fills in the socket path and the hash.
    ActivationServer server(first.socketPath(), first.profileHash(), [&] {
        ++activations;
        return true;
    });
    ASSERT_TRUE(server.listen());

    ControlInstanceGuard second;
    // Another spelling of the same folder finds the same guard.
    EXPECT_EQ(acquireOnThread(second, home.path("data/./Drevanto/"), {}), ControlInstanceGuard::kActivated);
    EXPECT_EQ(activations, 1);
    // The guard that woke the other one never owns the folder.
    EXPECT_FALSE(second.held());
}

TEST_F(InstanceGuardTest, UnconfirmedActivationFails) {
    std::string folder = home.path("data/Drevanto");
    ControlInstanceGuard first;
    ASSERT_EQ(first.acquire(folder), ControlInstanceGuard::kOwner);
    // The window refuses, so tryActivate returns -1 and the search ends without a retry.
    ActivationServer server(first.socketPath(), first.profileHash(), [] { return false; });
    ASSERT_TRUE(server.listen());
    ControlInstanceGuard second;
    EXPECT_EQ(acquireOnThread(second, folder, {}), ControlInstanceGuard::kFailed);
}

TEST_F(InstanceGuardTest, NoWindowWithinTheSearchLimitFails) {
    std::string folder = home.path("data/Drevanto");
    ControlInstanceGuard first;
    ASSERT_EQ(first.acquire(folder), ControlInstanceGuard::kOwner);  // no window answers yet
    FakeTime time;
    ControlInstanceGuard second;
    // Nobody listens, so each attempt returns 0. The clock reaches 5000 ms after 100 sleeps of 50
    // ms, and the attempt that follows is the last.
    EXPECT_EQ(second.acquire(folder, time.timing()), ControlInstanceGuard::kFailed);
    EXPECT_EQ(time.sleeps, 100);  // every 50 ms for 5 s
}

TEST_F(InstanceGuardTest, OtherFoldersRunSideBySideAndAReleasedGuardIsFree) {
    ControlInstanceGuard a;
    ControlInstanceGuard b;
    ASSERT_EQ(a.acquire(home.path("one")), ControlInstanceGuard::kOwner);
    EXPECT_EQ(b.acquire(home.path("two")), ControlInstanceGuard::kOwner);
    // The guard object stays alive, so it is release and not the destructor that frees the folder.
    a.release();
    ControlInstanceGuard c;
    EXPECT_EQ(c.acquire(home.path("one")), ControlInstanceGuard::kOwner);
}

TEST_F(InstanceGuardTest, DataFolderFollowsTheOverride) {
    EXPECT_EQ(ControlInstanceGuard::dataFolder(), home.path("data") + "/Drevanto");
    // An empty override counts as unset and falls back to the local data folder.
    setenv("BRENVIK_DATA_DIR", "", 1);
    EXPECT_EQ(ControlInstanceGuard::dataFolder(), home.path("data") + "/Drevanto");
    setenv("BRENVIK_DATA_DIR", "/srv/console", 1);
    EXPECT_EQ(ControlInstanceGuard::dataFolder(), "/srv/console");
    ControlInstanceGuard g;
    unsetenv("BRENVIK_DATA_DIR");
    // An empty folder name is refused and not taken for the current directory.
    EXPECT_EQ(g.acquire(""), ControlInstanceGuard::kFailed);
}

}  // namespace
}  // namespace velmora::host
