// The network controller on a shaped link: the loopback interface of this test's own network
// namespace is limited to 2 Mbit/s with a token bucket, one of our peer connections sends video
// that could use twice that, and the sender's bandwidth estimate and the controller's
// once-a-second statistics lines are watched.
#include <gtest/gtest.h>
#include <zorv_rt/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <net/if.h>
#include <string_view>
#include <regex>

#include "bridge_peer.h"
#include "livekit_ffi/rtc_runtime.h"
#include "rtp_stats.h"
#include "test_pattern_source.h"
#include "zorv_test/log_lines.h"

namespace {

using namespace bridge_test;
using livekit_ffi::PeerConnectionState;

constexpr double kLinkBps = 2'000'000;

int64_t field(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + name + "=([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

struct Run {
  std::vector<double> estimates;  // availableOutgoingBitrate, twice a second
  std::vector<std::string> bwe;
};

// Shapes lo, sends noise video for `seconds` with a 4 Mbit/s ceiling on the encoding, and
// samples the sender's estimate.
// Shaping lo outside a private network namespace would slow every loopback connection of
// the machine (and outlive the test if it dies), so it is refused there.
bool in_private_network_namespace() {
  // The namespace the wrapper makes holds the loopback interface and nothing else.
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool only_lo = true;
  for (auto* n = names; n->if_index != 0; ++n)
    if (std::string_view(n->if_name) != "lo") only_lo = false;
  if_freenameindex(names);
  return only_lo;
}

// Takes the shaping off again when the call ends, however it ends.
struct LoopbackShaping {
  ~LoopbackShaping() { (void)std::system("tc qdisc del dev lo root 2>/dev/null"); }
};

Run run_shaped_call(int seconds) {
  if (!in_private_network_namespace())
    throw std::runtime_error("refusing to shape lo outside a private network namespace (run under loopback-netns)");
  LoopbackShaping unshape;
  if (std::system("tc qdisc replace dev lo root tbf rate 2mbit burst 4kb latency 100ms") != 0)
    throw std::runtime_error("cannot shape the loopback interface (tc tbf)");
  zorv_test::LogLines lines({"libwebrtc"});

  Run run;
  {
    Peer a, b;
    link_candidates(a, b);
    auto source = TestPatternSource::start(640, 360, 30, /*noise=*/true);
    auto track = a.factory->runtime()->get_or_create_media_stream_track(
        a.factory->rtc_factory()->CreateVideoTrack("noise", source.get()));
    livekit_ffi::RtpEncodingParameters encoding;
    encoding.has_max_bitrate_bps = true;
    encoding.max_bitrate_bps = 4'000'000;
    auto sent = a.pc->add_transceiver(track, {.direction = 1, .stream_ids = {"s"}, .send_encodings = {encoding}});
    if (!sent) throw std::runtime_error(sent.error());
    if (!negotiate(a, b) || !a.events->wait_state(PeerConnectionState::Connected))
      throw std::runtime_error("no connection");
    for (int i = 0; i < seconds * 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      double bps = 0;
      for (const auto& pair : entries(get_stats(*a.pc), "candidate-pair"))
        bps = std::max(bps, pair.value("availableOutgoingBitrate", 0.0));
      if (bps > 0) run.estimates.push_back(bps);
    }
    source->stop();
  }
  run.bwe = lines.with("zorv bwe: ");
  return run;
}

double median_of_last(std::vector<double> v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<ptrdiff_t>(n));
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST(ShapedLink, TheEstimateSettlesNearTheLinkRateAndOwnProbesRun) {
  ::setenv("ZORV_VIDEO_STATS", "1", 1);
  ::setenv("ZORV_WEBRTC_LOG", "info", 1);
  auto run = run_shaped_call(30);

  double settled = median_of_last(run.estimates, 16);  // the last 8 s
  std::printf("settled estimate %.0f bps on a %.0f bps link\n", settled, kLinkBps);
  EXPECT_GT(settled, 0.5 * kLinkBps);
  EXPECT_LT(settled, 1.4 * kLinkBps);

  // The receiving side's controller sends nothing and knows no streams (max_kbps=0); the
  // sender's knows the 4 Mbit/s ceiling of its one encoding.
  std::vector<std::string> sender;
  for (const auto& line : run.bwe)
    if (field(line, "max_kbps") > 0) sender.push_back(line);
  ASSERT_GE(sender.size(), 20u);  // about one a second
  int64_t own = 0, library = 0;
  for (const auto& line : sender) {
    own += field(line, "our_probes");
    library += field(line, "own_probes");
    EXPECT_GE(field(line, "max_kbps"), 4000) << line;
    EXPECT_LT(field(line, "sent_kbps"), 2600) << line;  // the link holds, probes included
    int64_t wait = field(line, "wait_ms");
    // 2 s at first, 500 ms after a probe that lifted the target, doubled by each failure up to 16 s.
    EXPECT_TRUE(wait == 500 || wait == 1000 || wait == 2000 || wait == 4000 || wait == 8000 || wait == 16000) << line;
  }
  EXPECT_GE(own, 1) << "no probe of our own in " << sender.size() << " lines";
  EXPECT_GE(library, 1);
}

TEST(ShapedLink, OwnProbesOffLeavesTheLibrarysController) {
  ::setenv("ZORV_OWN_PROBES", "off", 1);
  ::setenv("ZORV_VIDEO_STATS", "1", 1);
  ::setenv("ZORV_WEBRTC_LOG", "info", 1);
  auto run = run_shaped_call(12);
  EXPECT_TRUE(run.bwe.empty()) << run.bwe.front();
  EXPECT_FALSE(run.estimates.empty());  // the library's own controller still estimates
}

}  // namespace
