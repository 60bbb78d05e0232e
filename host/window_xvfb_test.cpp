// Runs the built Drevanto under an X server of its own and looks at the real window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <QImage>

#include <gtest/gtest.h>

#include "host/host_start.h"
#include "host/test_env.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmora::host {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const std::string kBin = std::string(VELMORA_BINARY_DIR) + "/bin";
constexpr std::uint32_t kViewColour = 0xf4f5f7;  // the empty view of the app module

// Polls cond until it holds or the wait ends (the wait is for other processes, not a timer).
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 30s) {
    // The condition is tested before the clock, so even a limit of 0ms gives it one try.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One spawned process. The destructor kills and reaps a child not yet known to have ended, so a
// failed assertion leaves no process behind.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, int keepFd = -1) {
        std::vector<std::string> argvText{program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into argvText, which must not grow or change from here until the
        // spawn.
        for (auto& a : argvText) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Starts from the test's own environment; entries in env then replace inherited ones of
        // the same name.
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            std::size_t eq = kv.find('=');
            if (eq != std::string::npos) {
                all[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        }
        for (const auto& [k, v] : env) {
            all[k] = v;
        }
        // The test process may itself run with a Qt platform set. The child gets one only if env
        // names it, so an inherited value cannot keep it off the X server.
        all.erase("QT_QPA_PLATFORM");
        if (env.count("QT_QPA_PLATFORM")) {
            all["QT_QPA_PLATFORM"] = env.at("QT_QPA_PLATFORM");
        }
        std::vector<std::string> envText;
        for (const auto& [k, v] : all) {
            envText.push_back(k + "=" + v);
        }
        // Collected in a second loop because envText could move its strings while it was still
        // growing.
        std::vector<char*> envp;
        for (auto& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads end-of-file on standard input. The descriptor itself is close-on-exec,
        // but the copy that dup2 makes at 0 is not.
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, devnull, 0);
        if (keepFd >= 0) {
            // keepFd stays open across exec: it is not close-on-exec.
            (void)keepFd;
        }
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(devnull);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reports what the last poll found and does not ask the system, so call poll() first for a
    // current answer.
    bool running() const { return pid_ > 0 && !exited_; }
    // The exit code, once the child has ended within the wait.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 30s) {
        if (!exited_ && !waitFor([&] { return poll(); }, limit)) {
            return std::nullopt;
        }
        return code_;
    }
    // Never blocks. The outcome is stored because a child can be reaped only once, and later calls
    // answer from the stored value.
    bool poll() {
        if (exited_) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A death by signal is given the shell's form: SIGKILL, signal 9, becomes 137, which
            // cannot be confused with a normal exit of 0.
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_;
    }
    long pid() const { return pid_; }

private:
    // Stays -1 until a spawn succeeds; running() and the destructor take that as having no child.
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// An X server of the test's own on a free display.
class Xvfb {
public:
    // On failure conn stays null, which each test has to check before using any other method.
    Xvfb(int width, int height) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        // The server picks a free display itself and writes its number to the inherited pipe end,
        // so parallel runs do not fight over a fixed one. With -noreset it keeps its state when
        // the last client leaves.
        server_ = std::make_unique<Child>("/usr/bin/Xvfb",
                                          std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                                                   "-nolisten", "tcp", "-noreset"},
                                          std::map<std::string, std::string>{}, fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        // Waits until the server is ready and has sent its number, such as 7 and a newline for
        // display :7. If it dies first, the read ends too, because the parent has closed its own
        // write end.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            display = ":" + number;
            conn = xcb_connect(display.c_str(), nullptr);
            // xcb_connect returns an object even on failure, and that object still has to be
            // released with xcb_disconnect.
            if (xcb_connection_has_error(conn)) {
                xcb_disconnect(conn);
                conn = nullptr;
            } else {
                root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
            }
        }
    }
    // The connection is closed here, before the server_ member is destroyed and kills the server.
    ~Xvfb() {
        if (conn) {
            xcb_disconnect(conn);
        }
    }

    std::vector<xcb_window_t> topLevels() const {
        std::vector<xcb_window_t> out;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
        if (!tree) {
            return out;
        }
        xcb_window_t* kids = xcb_query_tree_children(tree);
        // The children lie inside the reply, so they are copied out before it is freed. The
        // stacking order is kept for callers that compare positions.
        out.assign(kids, kids + xcb_query_tree_children_length(tree));  // bottom to top
        std::free(tree);
        return out;
    }

    std::string netWmName(xcb_window_t w) const {
        xcb_atom_t name = atom("_NET_WM_NAME");
        // The length limit counts 32-bit units, so 1024 allows 4096 bytes of title.
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        if (!r) {
            return {};
        }
        // The property value has no terminator, so the length has to come from the reply. A window
        // without the property gives an empty string.
        std::string s(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return s;
    }

    bool viewable(xcb_window_t w) const {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr);
        // A window can vanish between the tree query and this one. Its missing reply counts as not
        // viewable, and free accepts the null.
        bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return v;
    }

    // The tests start no window manager, so nothing reparents the program's window and it is found
    // directly under the root.
    std::optional<xcb_window_t> findWindow(const std::string& title) const {
        for (xcb_window_t w : topLevels()) {
            if (viewable(w) && netWmName(w) == title) {
                return w;
            }
        }
        return std::nullopt;
    }

    struct Geometry {
        int x, y, width, height;
    };
    // The position is relative to the parent, which is the root here, so it can be used as screen
    // coordinates. Each field is -1 if the window is gone.
    Geometry geometry(xcb_window_t w) const {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
        Geometry out{g ? g->x : -1, g ? g->y : -1, g ? g->width : -1, g ? g->height : -1};
        std::free(g);
        return out;
    }

    QImage screenshot(int width, int height) const {
        xcb_get_image_reply_t* img = xcb_get_image_reply(
            conn,
            xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), ~0u),
            nullptr);
        if (!img) {
            return {};
        }
        // This QImage only borrows the reply's buffer, so the deep copy has to be made before the
        // reply is freed.
        QImage out(xcb_get_image_data(img), width, height, QImage::Format_RGB32);
        QImage copy = out.copy();
        std::free(img);
        return copy;
    }

    // Asks the window to close as a window manager would, so the program runs its normal shutdown
    // and its exit code can be checked.
    void close(xcb_window_t w) const {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("WM_PROTOCOLS");
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server sends the event to the client that created the
        // window.
        xcb_send_event(conn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn);
    }

    xcb_window_t coverWindow(int width, int height) const {
        xcb_window_t w = xcb_generate_id(conn);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        // The values must follow the bit order of the mask: background pixel first, then
        // override-redirect.
        uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, root, 0, 0, static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(conn, w);
        xcb_flush(conn);
        return w;
    }

    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    std::string display;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;

private:
    std::unique_ptr<Child> server_;
};

// Drops the alpha byte: 0xfff4f5f7 becomes 0xf4f5f7 and can be compared with kViewColour.
std::uint32_t pixel(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xffffff; }

class WindowXvfbTest : public ::testing::Test {
protected:
    // Points the home, data, config, runtime and temporary folders into the test's home and gives
    // the session bus an unusable address, so the user's own files and desktop settings do not
    // affect the result.
    std::map<std::string, std::string> env(const Xvfb& x) {
        return {{"DISPLAY", x.display},
                {"QT_QPA_PLATFORM", "xcb"},
                {"HOME", home.path("home")},
                {"XDG_DATA_HOME", home.path("data")},
                {"XDG_CONFIG_HOME", home.path("config")},
                {"XDG_RUNTIME_DIR", home.path("run")},
                {"TMPDIR", home.path("tmp")},
                {"NO_AT_BRIDGE", "1"},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    }
    std::string screenshotPath(const std::string& name) {
        // QImage::save does not create missing folders, so this has to happen first.
        stdfs::create_directories(kBin + "/../host/screenshots");
        return kBin + "/../host/screenshots/" + name + ".png";
    }

    // Opens the window on a screen of the given size and checks where it lands.
    void expectPlacement(int screenW, int screenH, Xvfb::Geometry want, const std::string& shot) {
        // Declared before the program, so the program is destroyed first and never outlives its
        // display.
        Xvfb x(screenW, screenH);
        ASSERT_NE(x.conn, nullptr) << "Xvfb did not start";
        Child drevanto(kBin + "/drevanto", {}, env(x));
        std::optional<xcb_window_t> w;
        // Also ends when the program exits, so a crash at startup fails at once instead of after
        // 30 seconds.
        ASSERT_TRUE(waitFor([&] { return (w = x.findWindow(kDesktopTitle)).has_value() || !drevanto.running() ||
                                         drevanto.poll(); }));
        ASSERT_TRUE(w.has_value()) << "no window; exit " << drevanto.waitExit(0ms).value_or(-1);
        Xvfb::Geometry g = x.geometry(*w);
        EXPECT_EQ(g.x, want.x);
        EXPECT_EQ(g.y, want.y);
        EXPECT_EQ(g.width, want.width);
        EXPECT_EQ(g.height, want.height);
        // The view is drawn: the window's middle shows the empty view's colour.
        QImage img;
        // A window can be mapped before it has painted, so the screen is captured again until the
        // colour shows. The last capture stays in img for the checks below.
        EXPECT_TRUE(waitFor([&] {
            img = x.screenshot(screenW, screenH);
            return !img.isNull() && pixel(img, g.x + g.width / 2, g.y + g.height / 2) == kViewColour;
        }));
        ASSERT_TRUE(img.save(QString::fromStdString(screenshotPath(shot))));
        // A window at the left edge has no pixel to its left to compare.
        if (g.x > 0) {
            EXPECT_NE(pixel(img, g.x - 1, g.y + 1), kViewColour);  // the screen outside the window
        }
        x.close(*w);
        EXPECT_EQ(drevanto.waitExit(), 0);
    }

    testing::TestHome home;
};

TEST_F(WindowXvfbTest, OpensAtTheLogicalOriginAndSize) {
    // Nothing needs clipping: the window ends at 1330 across and 910 down, inside 1920x1080.
    expectPlacement(1920, 1080, {10, 10, 1320, 900}, "window-1920x1080");
}

TEST_F(WindowXvfbTest, FillsAWorkAreaSmallerThanTheWindow) {
    expectPlacement(1024, 768, {0, 0, 1024, 768}, "window-1024x768");
}

TEST_F(WindowXvfbTest, SecondStartOfTheRemoteConsoleRaisesTheFirst) {
    // An installation of the remote-console build: the program, the module and the marker.
    std::string inst = home.path("console");
    // A separate copy keeps the marker file out of kBin, where the placement tests expect the
    // ordinary desktop title.
    stdfs::create_directories(inst + "/data");
    stdfs::copy_file(kBin + "/drevanto", inst + "/drevanto");
    stdfs::copy_file(kBin + "/data/app.so", inst + "/data/app.so");
    std::ofstream(inst + "/data/pult-client.flag").flush();

    Xvfb x(1920, 1080);
    ASSERT_NE(x.conn, nullptr) << "Xvfb did not start";
    auto e = env(x);
    // The first and second start share this folder, which is what makes the second one give way.
    e["BRENVIK_DATA_DIR"] = home.path("console-data");
    Child first(inst + "/drevanto", {}, e);
    std::optional<xcb_window_t> w;
    ASSERT_TRUE(waitFor([&] { return (w = x.findWindow(kRemoteTitle)).has_value() || first.poll(); }));
    ASSERT_TRUE(w.has_value());
    // The guard's socket is up once the window is marked.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& f : stdfs::directory_iterator(home.path("run") + "/drevanto")) {
            if (f.path().extension() == ".sock") {
                return true;
            }
        }
        return false;
    }));

    // Another window covers the console.
    xcb_window_t cover = x.coverWindow(1920, 1080);
    // Compares positions in the bottom-to-top list. It is false if either window is missing.
    auto above = [&] {
        std::vector<xcb_window_t> order = x.topLevels();
        auto a = std::find(order.begin(), order.end(), *w);
        auto b = std::find(order.begin(), order.end(), cover);
        return a != order.end() && b != order.end() && a > b;
    };
    // Proves that the console starts out covered, since the later check would otherwise pass
    // without any raise. The cover was requested on the same connection, so the server has handled
    // it before it answers this query.
    ASSERT_TRUE(waitFor([&] { return !above(); }, 5s));

    // Has to end by itself with code 0, leaving the raise to the first process.
    Child second(inst + "/drevanto", {}, e);
    EXPECT_EQ(second.waitExit(), 0);
    EXPECT_TRUE(waitFor(above, 10s)) << "the first window was not raised";
    // running() alone would repeat an old answer; the poll makes sure that the first process is
    // alive now.
    EXPECT_TRUE(first.running() && !first.poll());
    QImage img;
    Xvfb::Geometry g = x.geometry(*w);
    // The cover is black, so the view's colour in the middle shows that the console was really
    // redrawn on top.
    EXPECT_TRUE(waitFor([&] {
        img = x.screenshot(1920, 1080);
        return pixel(img, g.x + g.width / 2, g.y + g.height / 2) == kViewColour;
    }));
    img.save(QString::fromStdString(screenshotPath("remote-console-raised")));

    // A start for another data folder runs beside it.
    auto other = e;
    other["BRENVIK_DATA_DIR"] = home.path("other-data");
    Child third(inst + "/drevanto", {}, other);
    // No exit code after 1.5 seconds means it is still running. Its destructor ends it when the
    // test is over.
    EXPECT_FALSE(third.waitExit(1500ms).has_value());

    x.close(*w);
    EXPECT_EQ(first.waitExit(), 0);
}

}  // namespace
}  // namespace velmora::host
