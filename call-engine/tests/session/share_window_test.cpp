// Real windows of the test's X display shared into a room, as bob sees them: a window of another
// program captured and sent raw or by our own encoder, a change to a window that has closed, a
// window whose program is not known (shared without its sound), a window of our own, and what
// a share leaves running once it is over.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "share_live_fixture.h"
#include "test_window.h"
#include "zorv_rt/log.h"
#include "zorv_test/log_lines.h"

// Last: the X headers' macros take names the headers above use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "window_manager.h"

namespace zorv_call::session::test {
namespace {

using livekit::room::VideoCodec;
using zorv_call::video::TestWindow;
namespace lp = livekit_protocol;

ShareSettings window_settings(uint64_t window, VideoCodec codec = VideoCodec::VP8) {
  ShareSettings s;
  s.target = {ShareTarget::Kind::Window, window};
  s.bitrate = 1'500'000;
  s.frame_rate = 15;
  s.height = 360;
  s.codec = codec;
  return s;
}

using zorv_call::video::window_manager_manages;

class WindowShareLive : public ShareLive {
 public:
  void SetUp() override {
    ASSERT_TRUE(window_manager_manages());
    unsetenv("ZORV_SHARE");
    lines_.emplace(std::initializer_list<std::string_view>{"zorv_call::session"}, spdlog::level::info);
  }
  void TearDown() override {
    ShareLive::TearDown();
    lines_.reset();
    unsetenv("ZORV_ENCODER");
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& line : lines_->lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }
  std::string log_text() {
    std::string out;
    for (const auto& line : lines_->lines()) out += line.text + "\n";
    return out;
  }
  size_t tracks_of_alice(lp::TrackSource source) {
    size_t n = 0;
    for (const auto& t : alice_tracks())
      if (t.source == source) ++n;
    return n;
  }
  // bob decodes the running share's pictures, `width` wide.
  void bob_sees_the_share(livekit::room::Room::Connected& bob, int width) {
    auto publication = bob_gets(bob, TrackSource::ScreenShare, share_sid());
    ASSERT_TRUE(publication);
    int seen_width = 0;
    EXPECT_GE(frames_at_bob(*publication, &seen_width), 5);
    EXPECT_EQ(seen_width, width);
  }

  std::optional<zorv_test::LogLines> lines_;
};

struct Encoding {
  const char* name;
  const char* encoder;  // ZORV_ENCODER
  VideoCodec asked;
  bool pre_encoded;
  const char* mime;  // what alice's sender sends with
};

void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

class RealWindowShare : public WindowShareLive, public ::testing::WithParamInterface<Encoding> {};

TEST_P(RealWindowShare, AWindowOfAnotherProgramReachesBob) {
  const auto& e = GetParam();
  setenv("ZORV_ENCODER", e.encoder, 1);
  TestWindow window("zorv shared window", 640, 360, true);
  session_joins("r");
  auto& bob = peer_joins("bob");
  auto started = rt_.block_on(session->set_screen_share("r", true, window_settings(window.id(), e.asked)));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(session->own_screen().record_for_testing()->parts.pre_encoded, e.pre_encoded);
  const auto sid = share_sid();
  EXPECT_TRUE(eventually([&] { return sent_mime(sid) == e.mime; })) << sent_mime(sid);
  bob_sees_the_share(bob, 640);
}

// Raw frames go to the library's encoder (an H.264 request would go as VP9); our own encoder
// sends H.264 as it makes it.
INSTANTIATE_TEST_SUITE_P(Encodings, RealWindowShare,
                         ::testing::Values(Encoding{"Raw", "off", VideoCodec::VP8, false, "video/VP8"},
                                           Encoding{"SoftwareH264", "software", VideoCodec::H264, true, "video/H264"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowShareLive, AShareChangedToAClosedWindowEndsWithOneEvent) {
  setenv("ZORV_ENCODER", "off", 1);
  TestWindow shared("zorv shared window", 320, 240, true);
  TestWindow closed("zorv closed window", 320, 240, false);
  const uint64_t gone = closed.id();
  closed.destroy_window();
  session_joins("r");
  ASSERT_TRUE(rt_.block_on(session->set_screen_share("r", true, window_settings(shared.id()))));
  ASSERT_EQ(tracks_of_alice(lp::TrackSource::ScreenShare), 1u);
  (void)events_now();

  auto changed = rt_.block_on(session->change_screen_share("r", window_settings(gone)));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "NotFoundError: what was to be shared is gone");
  auto shares = of_kind<event::ScreenShare>(events_now());
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_FALSE(shares[0].enabled);
  EXPECT_TRUE(share_sid().empty());
  EXPECT_TRUE(eventually([&] { return tracks_of_alice(lp::TrackSource::ScreenShare) == 0; }));
}

// The threads of this process with the capture's name: the capture's own and its encoder's,
// which take their name from it.
int capture_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "zorv-screen";
  }
  return n;
}

struct ShareEnd {
  const char* name;
  bool changed_first;  // the share is changed in place (a new capture swapped in) before it ends
  bool by_leaving;     // the room is left instead of the share stopped
};

void PrintTo(const ShareEnd& e, std::ostream* os) { *os << e.name; }

class ShareEnds : public WindowShareLive, public ::testing::WithParamInterface<ShareEnd> {};

// Once the stop or the leave has answered, the share's threads are gone, given only the moment a
// thread takes to exit once its work is done (a busy machine can stretch that to some
// milliseconds): one still running would close its X display and its encoder later, even while
// the process exits. At one picture a second, stopped just after a picture, a capture not waited
// for sleeps on for most of a second.
TEST_P(ShareEnds, AShareThatIsOverLeavesNoThreadBehind) {
  const auto& e = GetParam();
  setenv("ZORV_ENCODER", "software", 1);
  TestWindow window("zorv shared window", 320, 240, true);
  session_joins("r");
  auto settings = window_settings(window.id(), VideoCodec::H264);
  settings.frame_rate = 1;
  auto started = rt_.block_on(session->set_screen_share("r", true, settings));
  ASSERT_TRUE(started) << started.error();
  ASSERT_GE(capture_threads(), 1);
  if (e.changed_first) {
    settings.height = 240;
    auto changed = rt_.block_on(session->change_screen_share("r", settings));
    ASSERT_TRUE(changed) << changed.error();
    ASSERT_FALSE(share_sid().empty());
  }
  auto pictures = session->own_screen().pictures_in("r");
  ASSERT_TRUE(pictures);
  ASSERT_TRUE(rt_.block_on(pictures->changed()));
  if (e.by_leaving)
    rt_.block_on(session->leave("r"));
  else
    ASSERT_TRUE(rt_.block_on(session->set_screen_share("r", false, settings)));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      zorv_test::eventually([] { return capture_threads() == 0; }, std::chrono::seconds(3), std::chrono::milliseconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(300));
}

INSTANTIATE_TEST_SUITE_P(Ends, ShareEnds,
                         ::testing::Values(ShareEnd{"Stopped", false, false}, ShareEnd{"Left", false, true},
                                           ShareEnd{"ChangedThenStopped", true, false},
                                           ShareEnd{"ChangedThenLeft", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window whose client stored this process's id as its program.
class OwnWindow {
 public:
  OwnWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 320, 240, 0, 0, 0x3080c0);
    XStoreName(display_, window_, "zorv own window");
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~OwnWindow() { XCloseDisplay(display_); }
  uint64_t id() const { return window_; }

 private:
  Display* display_;
  Window window_;
};

TEST_F(WindowShareLive, AWindowWhoseProgramIsNotKnownIsSharedWithoutItsSound) {
  setenv("ZORV_ENCODER", "off", 1);
  TestWindow window("zorv window without a program", 320, 240, true);  // it stores no _NET_WM_PID
  session_joins("r");
  auto& bob = peer_joins("bob");
  auto settings = window_settings(window.id());
  settings.sound = true;
  auto started = rt_.block_on(session->set_screen_share("r", true, settings));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(session->own_screen().record_for_testing()->sound_sid.has_value());
  EXPECT_EQ(logged("the sound of the share is not sent: the program of the window is not known"), 1) << log_text();
  bob_sees_the_share(bob, 320);
  EXPECT_EQ(tracks_of_alice(lp::TrackSource::ScreenShareAudio), 0u);
}

// Our own windows are neither offered nor captured (the window capture leaves them out, as the
// share sources do); the sound of one would be our own, and is refused as such.
TEST_F(WindowShareLive, OurOwnWindowIsNotSharedAndItsSoundIsRefused) {
  OwnWindow own;
  session_joins("r");
  auto sound = rt_.block_on(session->start_share_sound(own.id(), "r"));
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error(), "the window is our own");
  auto settings = window_settings(own.id());
  settings.sound = true;
  auto started = rt_.block_on(session->set_screen_share("r", true, settings));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "NotFoundError: what was to be shared is gone");
  EXPECT_TRUE(share_sid().empty());
  EXPECT_TRUE(alice_tracks().empty());
}

}  // namespace
}  // namespace zorv_call::session::test
