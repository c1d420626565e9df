#pragma once
// A test fixture with our peer connection on one side and headless Chromium on the other,
// candidates trickled both ways, and the offer/answer steps and waits the browser tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge_peer.h"
#include "chromium_peer.h"
#include "zorv_test/eventually.h"

namespace zorv_test {

// How often a wait asks the browser: each question is a round trip to its page.
inline constexpr std::chrono::milliseconds kBrowserPeriod{100};

class BridgeWithChromium : public ::testing::Test {
 protected:
  // Starts Chromium, wires the candidates and creates the page's peer connection.
  void SetUp() override;
  // Stops forwarding, closes ours, then ends Chromium.
  void TearDown() override;

  // Our offer, Chromium's answer; `answer_args` go with the page's "answer" request.
  void we_offer(const livekit_ffi::RtcOfferAnswerOptions& options = {},
                nlohmann::json answer_args = nlohmann::json::object());
  // Chromium's offer, our answer.
  void chromium_offers();
  // Both sides report the connection up.
  void wait_connected();

  // Sends `source` on a send-only video line limited to `mime`, pinned to the pass-through
  // encoder, and negotiates it with Chromium until ours is connected.
  void publish_pinned(webrtc::VideoTrackSourceInterface* source, const std::string& track_id,
                      const std::string& mime);

  // A page request made while the candidate courier may be calling too.
  nlohmann::json call_locked(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
  // The page's first inbound video statistics, or an empty object.
  nlohmann::json inbound_video_stats();
  // Those statistics once Chromium has decoded `frames` pictures, or the last ones at `limit`.
  nlohmann::json wait_frames_decoded(int frames, std::chrono::milliseconds limit);
  // Repeats a page request until `ok` holds (a failed request counts as a miss); the last answer.
  nlohmann::json poll(const std::string& cmd, const nlohmann::json& args,
                      const std::function<bool(const nlohmann::json&)>& ok);

  // Declared before ours_, so that a candidate task of its courier still queued at the end, run as
  // ours_ goes, finds the lock and the (by then empty) browser still there.
  std::mutex chrome_mutex_;
  std::unique_ptr<ChromiumPeer> chrome_;
  bridge_test::Peer ours_;
};

}  // namespace zorv_test
