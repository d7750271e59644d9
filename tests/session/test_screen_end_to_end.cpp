// screen_capture end to end: qv-device on a private X server (Xvfb) answers the fake service
// with a JPEG of the screen's size, which an independent decoder (gdk-pixbuf through Python)
// reads whole; without any display the answer is that capture is not offered. The private
// temporary folder the capture used is gone afterwards either way.
#include "tests/session/end_to_end_support.hpp"
#include "tests/support/scoped_env.hpp"

#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace qv::session::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A private session bus, with the fake desktop portal on it answering as `mode` says.
class PrivatePortal {
public:
    // The bus has to be up first, because the portal is started with the bus's address in its
    // environment. A failure at either step leaves address_ empty, and the tests assert on that
    // before they use the portal.
    PrivatePortal(const std::string& mode, const fs::path& pictures) {
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"});
        // With --print-address=1 the bus daemon writes its address to standard output, so the
        // first line that starts with "unix:" is both the address and the sign that the bus is
        // ready.
        auto at = bus_->wait_for([](const std::string& line) { return line.starts_with("unix:"); });
        // portal_ stays null on this path, so the destructor tests it, and calls() may be used
        // only after address() was found non-empty.
        if (!at) return;
        address_ = bus_->lines()[*at];
        portal_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", QV_SOURCE_DIR "/tests/peers/fake_portal.py", mode,
                                     pictures.string()},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_});
        // Clearing the address makes a non-empty address() mean that both the bus and the portal
        // are running.
        if (!portal_->wait_for(equals("ready"))) address_.clear();
    }
    // The portal is a client of the bus, so it is stopped and waited for before the bus goes away.
    ~PrivatePortal() {
        if (portal_) {
            portal_->signal(SIGTERM);
            (void)portal_->wait_exit();
        }
        bus_->signal(SIGTERM);
        (void)bus_->wait_exit();
    }
    const std::string& address() const { return address_; }
    // Picks the portal's own report of its calls out of its output: a line such as `call
    // {"interactive":false}` gives the JSON text after the five characters of "call ".
    std::vector<std::string> calls() const {
        std::vector<std::string> calls;
        for (auto& line : portal_->lines())
            if (line.starts_with("call ")) calls.push_back(line.substr(5));
        return calls;
    }

private:
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> portal_;
    std::string address_;
};

// A private X server of 800x600; its display number comes from -displayfd once it listens.
class PrivateXServer {
public:
    PrivateXServer() {
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                                     "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"});
        // Waits for a line of digits alone, so any other output of the server is passed over. A
        // line "99" becomes the display ":99"; without such a line display_ stays empty, which the
        // test checks.
        auto at = server_->wait_for([](const std::string& line) {
            return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        });
        if (at) display_ = ":" + server_->lines()[*at];
    }
    ~PrivateXServer() {
        server_->signal(SIGTERM);
        (void)server_->wait_exit();
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

class ScreenEndToEnd : public ::testing::Test {
protected:
    TempFolder folder;
    // Depends on folder being declared before it. The path is made canonical before "tmp" is
    // added, because that directory does not exist until SetUp creates it.
    fs::path temporary = fs::canonical(folder.path()) / "tmp";
    qv::test::ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    // The device inherits it (see the file for the one leak it names).
    qv::test::ScopedEnv leak_rules{"LSAN_OPTIONS",
                                   "suppressions=" QV_SOURCE_DIR "/tests/session/screen_capture.lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"};
    // Optional because TMPDIR is set in SetUp, once the directory it names exists. Declared last,
    // it is also destroyed before the folder.
    std::optional<qv::test::ScopedEnv> tmpdir;

    void SetUp() override {
        fs::create_directories(temporary);
        fs::create_directories(folder.path() / "root");
        tmpdir.emplace("TMPDIR", temporary.string());
    }

    // One screen_capture call through qv-device; the device's answer.
    json capture() {
        // The environment must be complete before this call: the tests set DISPLAY,
        // WAYLAND_DISPLAY and the bus address first, since the device is started in here.
        ServiceOptions options;
        options.script = {{"after_login",
                           {request_step(1, "tools/call", {{"name", "screen_capture"}, {"arguments", json::object()}}),
                            wait_frames(2)}}};
        FakeService service(folder.path(), options);
        auto device = start_device(folder.path(), {"--url", "ws://127.0.0.1:" + std::to_string(service.port()),
                                                   "--root", (folder.path() / "root").string()});
        // The signal must wait for the answer to request 1, or the device could be stopped in the
        // middle of the capture. EXPECT is used because the ASSERT macros cannot return from a
        // function that gives back a value.
        EXPECT_TRUE(service.wait_record([](const json& entry) { return answered(entry, 1); }));
        device->signal(SIGTERM);
        // Once the process has ended, the callers can check that the temporary folder is empty
        // without racing its cleanup.
        EXPECT_EQ(device->wait_exit(), 0);
        return answer_bodies(service)[1];
    }
};

// Format, width and height as gdk-pixbuf reads them after decoding the whole picture.
std::string decoded_by_pixbuf(const fs::path& picture) {
    // get_file_info supplies the format's name, while new_from_file decodes all the pixels, so a
    // picture with a good header and broken data fails here too. A full screen picture prints
    // "jpeg 800 600".
    const std::string program =
        "import sys, gi\n"
        "gi.require_version('GdkPixbuf', '2.0')\n"
        "from gi.repository import GdkPixbuf\n"
        "info = GdkPixbuf.Pixbuf.get_file_info(sys.argv[1])\n"
        "pixbuf = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])\n"
        "print(info[0].get_name(), pixbuf.get_width(), pixbuf.get_height())\n";
    Child python({"/usr/bin/python3", "-c", program, picture.string()}, {"PATH=/usr/bin:/bin"});
    python.close_input();
    EXPECT_EQ(python.wait_exit(), 0);
    auto lines = python.lines();
    // The last line is taken, so earlier output does not matter. If nothing was printed, the empty
    // string makes the caller's comparison fail without calling back() on an empty vector.
    return lines.empty() ? "" : lines.back();
}

TEST_F(ScreenEndToEnd, on_an_x_server_the_answer_is_a_jpeg_of_the_screens_size) {
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    // Set after the server has reported its number, and undone before the server stops, since
    // locals are destroyed in reverse order.
    qv::test::ScopedEnv display("DISPLAY", server.display());

    const json answer = capture();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const json& result = answer["result"];
    EXPECT_EQ(result["media_type"], "image/jpeg");
    EXPECT_EQ(result["width"], 800);
    EXPECT_EQ(result["height"], 600);
    auto bytes = qv::base::decode_base64(result["base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    const fs::path picture = folder.path() / "screen.jpg";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    EXPECT_EQ(decoded_by_pixbuf(picture), "jpeg 800 600");
    // The decoded copy was written beside this folder, not in it, so anything found here would be
    // left over from the capture.
    EXPECT_TRUE(fs::is_empty(temporary));
}

class PortalAnswers : public ScreenEndToEnd, public ::testing::WithParamInterface<std::string> {};

// "forged_first": another program on the bus answers the request first; only the portal's
// answer counts.
TEST_P(PortalAnswers, the_portals_picture_is_answered_as_jpeg) {
    const fs::path pictures = fs::canonical(folder.path()) / "pictures";
    fs::create_directories(pictures);
    PrivatePortal portal(GetParam(), pictures);
    ASSERT_FALSE(portal.address().empty()) << "the private bus or the fake portal did not start";
    qv::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", portal.address());
    // Overrides the fixture's no_wayland for the length of this test, so that the device takes the
    // Wayland path.
    qv::test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    // An X server beside Wayland shows none of its windows: the portal is asked, not X.
    qv::test::ScopedEnv display("DISPLAY", ":12345");

    const json answer = capture();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // The size differs from the 800x600 of the X server test, so the picture can be told apart
    // from one taken there.
    EXPECT_EQ(answer["result"]["width"], 320);
    EXPECT_EQ(answer["result"]["height"], 200);
    auto bytes = qv::base::decode_base64(answer["result"]["base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    const fs::path picture = folder.path() / "screen.jpg";
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    EXPECT_EQ(decoded_by_pixbuf(picture), "jpeg 320 200");
    // One call in both modes: a forged answer must not make the device ask again. This is an
    // ASSERT because the next line reads the first element.
    ASSERT_EQ(portal.calls().size(), 1u);
    EXPECT_EQ(json::parse(portal.calls()[0])["interactive"], false);
    EXPECT_TRUE(fs::is_empty(temporary));
}

// Each value runs the test once, and is passed to the fake portal as its mode.
INSTANTIATE_TEST_SUITE_P(OnWayland, PortalAnswers, ::testing::Values("accept", "forged_first"));

TEST_F(ScreenEndToEnd, on_wayland_a_refusal_by_the_person_is_the_answer) {
    PrivatePortal portal("refuse", folder.path());
    ASSERT_FALSE(portal.address().empty()) << "the private bus or the fake portal did not start";
    qv::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", portal.address());
    qv::test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    // The whole answer is compared, so a stray "result" would fail as well. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(capture(), (json{{"id", 1},
                               {"error", {{"code", -1}, {"message", "the desktop did not give a screen picture"}}}}));
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(ScreenEndToEnd, without_a_display_capture_is_not_offered) {
    // The fixture has already removed WAYLAND_DISPLAY, so with DISPLAY gone neither kind of
    // desktop can be found. The message differs from that of a refusal, where a desktop exists but
    // gives no picture.
    qv::test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(capture(), (json{{"id", 1},
                               {"error", {{"code", -1}, {"message", "screen capture is not offered on this device's system"}}}}));
    EXPECT_TRUE(fs::is_empty(temporary));
}

} // namespace
