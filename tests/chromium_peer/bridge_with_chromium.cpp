/*
 * Connects a local peer connection to a page in Chromium: session descriptions travel as text
 * through ChromiumPeer::call, and ICE candidates trickle both ways while a test runs. Chromium's
 * candidates come in on its reader thread and go straight to ours_.pc, while ours are posted to
 * the courier thread, which makes a blocking call to the page. chrome_mutex_ keeps chrome_ alive
 * during such a call, and TearDown takes it before dropping the browser. The negotiation steps use
 * ASSERT, which leaves only the current function, so a caller has to check for a fatal failure
 * itself.
 */
#include "bridge_with_chromium.h"

#include <api/rtp_transceiver_interface.h>

#include <vector>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_runtime.h"
#include "video_coding/fixed_video_encoder_selector.h"

namespace zorv_test {

using bridge_test::create_answer;
using bridge_test::create_offer;
using bridge_test::set_local;
using bridge_test::set_remote;
using nlohmann::json;

namespace {
// The encoder factory's index of the pass-through backend.
constexpr uint32_t kPassThroughBackend = 6;
}  // namespace

void BridgeWithChromium::SetUp() {
  chrome_ = std::make_unique<ChromiumPeer>();
  // Chromium's candidates go to our connection as they come.
  chrome_->on_event([this](const json& e) {
    if (e.value("event", "") != "candidate") return;
    auto candidate = livekit_ffi::create_ice_candidate(e["sdpMid"].get<std::string>(), e["sdpMLineIndex"].get<int>(),
                                                       e["candidate"].get<std::string>());
    if (candidate)
      ours_.pc->add_ice_candidate(*candidate, webrtc_bridge::peer_connection::ffi::PeerContext::make(0),
                                  [](webrtc_bridge::peer_connection::ffi::PeerContextBox, livekit_ffi::RtcError) {});
  });
  // Ours go to Chromium from the courier thread, never from the signaling thread.
  ours_.events->rec.update([&] {
    ours_.events->forward_candidate = [this](std::shared_ptr<livekit_ffi::IceCandidate> c) {
      // The fields are read here and travel as plain values. The call waits for a reply, so making
      // it on this thread would stall the connection's own work.
      ours_.courier->post([this, line = c->candidate(), mid = c->sdp_mid(), index = c->sdp_mline_index()] {
        // Held for the whole call, so TearDown cannot destroy the browser in the middle of it.
        std::lock_guard lock(chrome_mutex_);
        if (!chrome_) return;  // the test is over
        try {
          chrome_->call("candidate", {{"candidate", line}, {"sdpMid", mid}, {"sdpMLineIndex", index}});
        } catch (const std::exception&) {
          // Chromium may close first at the end of a test.
        }
      });
    };
  });
  // Comes last: both directions must be wired before the page's connection can produce a
  // candidate.
  chrome_->call("create");
}

void BridgeWithChromium::TearDown() {
  // Cleared first, so that closing posts no further candidates; tasks already queued find chrome_
  // empty.
  ours_.events->rec.update([&] { ours_.events->forward_candidate = nullptr; });
  ours_.pc->close();
  std::lock_guard lock(chrome_mutex_);
  chrome_.reset();
}

void BridgeWithChromium::we_offer(const livekit_ffi::RtcOfferAnswerOptions& options, json answer_args) {
  auto offer = create_offer(*ours_.pc, options);
  ASSERT_TRUE(offer);
  // The text is taken now because set_local consumes the offer.
  auto sdp = (*offer)->stringify();
  const auto local = set_local(*ours_.pc, std::move(*offer));
  ASSERT_TRUE(local.ok()) << local.message << "\n" << sdp;
  answer_args["sdp"] = sdp;
  auto answer = chrome_->call("answer", std::move(answer_args));
  auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Answer, answer["sdp"]);
  ASSERT_TRUE(desc) << desc.error();
  ASSERT_TRUE(set_remote(*ours_.pc, std::move(*desc)).ok());
}

void BridgeWithChromium::chromium_offers() {
  auto offer = chrome_->call("offer");
  auto desc = livekit_ffi::create_session_description(livekit_ffi::SdpType::Offer, offer["sdp"]);
  ASSERT_TRUE(desc) << desc.error();
  ASSERT_TRUE(set_remote(*ours_.pc, std::move(*desc)).ok());
  auto answer = create_answer(*ours_.pc);
  ASSERT_TRUE(answer);
  auto sdp = (*answer)->stringify();
  ASSERT_TRUE(set_local(*ours_.pc, std::move(*answer)).ok());
  chrome_->call("remote", {{"type", "answer"}, {"sdp", sdp}});
}

void BridgeWithChromium::wait_connected() {
  ASSERT_TRUE(ours_.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
  // Stored events are searched too, so a "connected" reported during the wait above still counts.
  ASSERT_TRUE(chrome_->wait_event([](const json& e) { return e.value("state", "") == "connected"; }));
}

void BridgeWithChromium::publish_pinned(webrtc::VideoTrackSourceInterface* source, const std::string& track_id,
                                        const std::string& mime) {
  auto track = ours_.factory->rtc_factory()->CreateVideoTrack(track_id, source);
  auto wrapped = ours_.factory->runtime()->get_or_create_media_stream_track(track);
  livekit_ffi::RtpTransceiverInit init;
  init.direction = 1;  // send only
  auto transceiver = ours_.pc->add_transceiver(wrapped, init);
  ASSERT_TRUE(transceiver);
  auto raw = (*transceiver)->rtc_object();
  std::vector<webrtc::RtpCodecCapability> codecs;
  for (const auto& c : ours_.factory->rtc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
    if (c.mime_type() == mime) codecs.push_back(c);
  // An empty list would not restrict anything: WebRTC takes it as a return to the default codecs.
  ASSERT_FALSE(codecs.empty());
  ASSERT_TRUE(raw->SetCodecPreferences(codecs).ok());
  raw->sender()->SetEncoderSelector(std::make_unique<livekit_ffi::FixedVideoEncoderSelector>(kPassThroughBackend));
  we_offer();
  // A failed ASSERT in we_offer returns only from there; without this check the wait below would
  // still run.
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(ours_.events->wait_state(livekit_ffi::PeerConnectionState::Connected));
}

json BridgeWithChromium::call_locked(const std::string& cmd, json args) {
  std::lock_guard lock(chrome_mutex_);
  return chrome_->call(cmd, std::move(args));
}

json BridgeWithChromium::inbound_video_stats() {
  auto stats = call_locked("inboundVideoStats");
  // An empty object instead of null lets callers use value() with a default, which throws on null.
  return stats.empty() ? json::object() : stats[0];
}

json BridgeWithChromium::wait_frames_decoded(int frames, std::chrono::milliseconds limit) {
  // Lives outside the check, so at the limit the caller gets the last statistics, possibly with
  // too few frames, and must check them.
  json stats;
  eventually(
      [&] {
        stats = inbound_video_stats();
        return stats.value("framesDecoded", 0) >= frames;
      },
      limit, std::chrono::milliseconds(200));
  return stats;
}

json BridgeWithChromium::poll(const std::string& cmd, const json& args, const std::function<bool(const json&)>& ok) {
  json last;
  eventually(
      [&] {
        try {
          last = chrome_->call(cmd, args);
          // Inside the try, so an exception from `ok`, such as a wrong JSON type, is also a miss
          // and replaces the answer with an "error" object.
          return ok(last);
        } catch (const std::exception& e) {
          last = json{{"error", e.what()}};
          return false;
        }
      },
      bridge_test::kWait, std::chrono::milliseconds(200));
  return last;
}

}  // namespace zorv_test
