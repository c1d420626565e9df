// Our peer connection against headless Chromium over loopback: both offer directions, the two
// data channels with binary messages both ways, audio and video transceivers, an ICE restart,
// statistics and close.
#include <gtest/gtest.h>

#include "bridge_with_chromium.h"
#include "livekit_ffi/rtc_error.h"

namespace {

using namespace bridge_test;
using livekit_ffi::DataState;
using livekit_ffi::PeerConnectionState;
using nlohmann::json;

const livekit_ffi::DataChannelInit kReliable{.ordered = true};
// Unordered and never retransmitted; the first test checks that Chromium sees exactly these
// settings.
const livekit_ffi::DataChannelInit kLossy{.ordered = false, .has_max_retransmits = true, .max_retransmits = 0};

// Adds channel helpers to the shared Chromium fixture. The tests set up channels or transceivers,
// negotiate in one direction, then compare what both peers report.
class WithChromium : public zorv_test::BridgeWithChromium {
 protected:
  // The wrapper given to the channel and the caller share one event record, so the test can go on
  // reading it while the channel reports into it.
  std::shared_ptr<ChannelEvents> observe(const std::shared_ptr<livekit_ffi::DataChannel>& channel) {
    auto events = std::make_shared<ChannelEvents>();
    channel->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(events));
    return events;
  }

  // Binary messages, an empty one among them, both ways on one channel.
  void exchange(const std::shared_ptr<livekit_ffi::DataChannel>& channel, ChannelEvents& events) {
    const std::string label = channel->label();
    // Covers plain text, a zero-length message, and bytes that are not valid UTF-8 or contain a
    // zero, which would show up any text conversion or cut at a terminator.
    const std::vector<std::vector<uint8_t>> payloads = {bytes("from zorv"), {}, {0, 128, 255}};
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    for (const auto& p : payloads) ASSERT_TRUE(channel->send(p, true));
    for (const auto& p : payloads) {
      auto got = chrome_->wait_event([&](const json& e) {
        return e.value("event", "") == "message" && e["label"] == label && e["binary"] == true &&
               zorv_test::from_base64(e["data"]) == p;
      });
      EXPECT_TRUE(got) << label << " message of " << p.size() << " bytes did not reach Chromium";
    }
    // The bytes travel to the page as base64 because JSON strings cannot carry arbitrary binary
    // data.
    for (const auto& p : payloads) chrome_->call("send", {{"label", label}, {"data", zorv_test::to_base64(p)}});
    // Wait for the full count first; the comparison below expects all three messages to be
    // present.
    ASSERT_TRUE(events.wait_messages(payloads.size()));
    events.rec.read([&] {
      std::vector<std::vector<uint8_t>> received;
      for (const auto& [data, binary] : events.messages) {
        EXPECT_TRUE(binary);
        received.push_back(data);
      }
      // Over loopback even the unordered channel delivers all three; order is promised only on
      // the reliable one.
      if (label == "_reliable") {
        EXPECT_EQ(received, payloads);
      } else {
        // Sorting both sides compares content without order: the empty message comes first, then
        // the one starting with 0, then the text. Duplicates or losses still fail.
        std::sort(received.begin(), received.end());
        auto expected = payloads;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(received, expected);
      }
    });
  }
};

// Channels are created and observed before the offer, so the offer already describes data and no
// opening event is missed. Closing comes last because the message exchange and the statistics need
// a live connection.
TEST_F(WithChromium, WeOfferChromiumAnswersDataChannelsStatsAndClose) {
  auto reliable = ours_.pc->create_data_channel("_reliable", kReliable).value();
  auto lossy = ours_.pc->create_data_channel("_lossy", kLossy).value();
  auto reliable_events = observe(reliable);
  auto lossy_events = observe(lossy);
  we_offer();
  wait_connected();
  ASSERT_TRUE(reliable_events->wait_state(DataState::Open));
  ASSERT_TRUE(lossy_events->wait_state(DataState::Open));
  auto lossy_seen = chrome_->wait_event([](const json& e) { return e.value("label", "") == "_lossy" && e.value("event", "") == "datachannel"; });
  ASSERT_TRUE(lossy_seen);
  EXPECT_EQ((*lossy_seen)["ordered"], false);
  EXPECT_EQ((*lossy_seen)["maxRetransmits"], 0);
  auto reliable_seen = chrome_->wait_event([](const json& e) { return e.value("label", "") == "_reliable" && e.value("event", "") == "datachannel"; });
  ASSERT_TRUE(reliable_seen);
  EXPECT_EQ((*reliable_seen)["ordered"], true);

  exchange(reliable, *reliable_events);
  exchange(lossy, *lossy_events);

  auto stats = json::parse(get_stats(*ours_.pc));
  std::map<std::string, int> types;
  // Tallies the report's entries by type; an entry without one counts under the empty string.
  for (const auto& [id, entry] : stats.items()) ++types[entry.value("type", "")];
  EXPECT_GE(types["transport"], 1);
  // Exactly the two channels made above, so a stray or missing one fails.
  EXPECT_EQ(types["data-channel"], 2);

  ours_.pc->close();
  // These states are read straight after close, with no wait: closing must have taken effect on
  // our side by the time it returns.
  EXPECT_EQ(ours_.pc->signaling_state(), livekit_ffi::SignalingState::Closed);
  EXPECT_EQ(ours_.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_EQ(ours_.pc->ice_connection_state(), livekit_ffi::IceConnectionState::Closed);
  EXPECT_EQ(reliable->state(), DataState::Closed);
  EXPECT_EQ(lossy->state(), DataState::Closed);
  // A closed channel must refuse the message by its return value.
  EXPECT_FALSE(reliable->send(bytes("late"), true));
  // Chromium learns of the close over the network, so this one has to be waited for.
  EXPECT_TRUE(chrome_->wait_event([](const json& e) { return e.value("event", "") == "channel-close" && e["label"] == "_reliable"; }));
}

// The reverse direction: Chromium creates the channels, and ours arrive through the connection's
// observer instead of being made locally.
TEST_F(WithChromium, ChromiumOffersWeAnswer) {
  chrome_->call("channel", {{"label", "_reliable"}, {"ordered", true}});
  chrome_->call("channel", {{"label", "_lossy"}, {"ordered", false}, {"maxRetransmits", 0}});
  chromium_offers();
  wait_connected();
  ASSERT_TRUE(ours_.events->rec.wait([&] { return ours_.events->remote_channels.size() == 2; }));
  // The lambda returns the list by value, so the loop works on a copy and does its long waits
  // outside the recorder's read.
  auto channels = ours_.events->rec.read([&] { return ours_.events->remote_channels; });
  for (const auto& channel : channels) {
    auto events = observe(channel);
    // A remote channel may already be open before we observe it, and then no further opening event
    // would come. Registering first and checking the state afterwards covers both cases.
    ASSERT_TRUE(channel->state() == DataState::Open || events->wait_state(DataState::Open));
    exchange(channel, *events);
  }
  // The description types confirm the roles: the remote side offered and we answered.
  EXPECT_EQ(ours_.pc->current_remote_description()->sdp_type(), livekit_ffi::SdpType::Offer);
  EXPECT_EQ(ours_.pc->current_local_description()->sdp_type(), livekit_ffi::SdpType::Answer);
}

// Two rounds on one connection: first we offer audio and video, then Chromium adds its own pair
// and offers. Transceiver positions are compared by index, so audio must be added before video.
TEST_F(WithChromium, AudioAndVideoTransceiversNegotiateBothWays) {
  auto audio = ours_.pc->add_transceiver(ours_.factory->create_device_audio_track("microphone"),
                                         {.direction = 0, .stream_ids = {"zorv"}});
  ASSERT_TRUE(audio) << audio.error();
  auto video = ours_.pc->add_transceiver_for_media(livekit_ffi::MediaType::Video, {.direction = 2});
  ASSERT_TRUE(video) << video.error();
  we_offer();
  wait_connected();
  auto state = chrome_->call("state");
  ASSERT_EQ(state["transceivers"].size(), 2u);
  EXPECT_EQ(state["transceivers"][0]["kind"], "audio");
  // Chromium has nothing to send: it receives our audio and leaves video idle.
  EXPECT_EQ(state["transceivers"][0]["currentDirection"], "recvonly");
  EXPECT_EQ(state["transceivers"][1]["kind"], "video");
  EXPECT_EQ(state["transceivers"][1]["currentDirection"], "inactive");
  EXPECT_TRUE(chrome_->wait_event([](const json& e) { return e.value("event", "") == "track" && e["kind"] == "audio"; }));
  auto transceivers = ours_.pc->get_transceivers();
  ASSERT_EQ(transceivers.size(), 2u);
  // Equal mids show that both peers tie this transceiver to the same media section of the
  // description.
  EXPECT_EQ(transceivers[0]->mid(), state["transceivers"][0]["mid"].get<std::string>());
  auto codecs = (*audio)->sender()->get_parameters().codecs;
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(codecs[0].mime_type, "audio/opus");

  // And Chromium offering its own audio and video.
  chrome_->call("transceiver", {{"kind", "audio"}, {"direction", "sendrecv"}});
  chrome_->call("transceiver", {{"kind", "video"}, {"direction", "sendonly"}});
  chromium_offers();
  // Track events arrive asynchronously, so wait for Chromium's two before counting transceivers.
  ASSERT_TRUE(ours_.events->rec.wait([&] { return ours_.events->tracks.size() >= 2; }));
  // Our first two are already bound to their media sections, so Chromium's two new sections get
  // transceivers of their own: 2 + 2 = 4.
  EXPECT_EQ(ours_.pc->get_transceivers().size(), 4u);
}

// Restarts ICE on a live connection and checks that the credentials change while the existing data
// channel keeps working.
TEST_F(WithChromium, IceRestartRenegotiates) {
  auto reliable = ours_.pc->create_data_channel("_reliable", kReliable).value();
  auto events = observe(reliable);
  we_offer();
  wait_connected();
  ASSERT_TRUE(events->wait_state(DataState::Open));
  // Takes the first ufrag line up to its carriage return, name included: "a=ice-ufrag:abcd"
  // followed by CRLF yields "a=ice-ufrag:abcd". Only equality matters, so the prefix does no harm.
  auto ufrag = [](const std::string& sdp) {
    auto at = sdp.find("a=ice-ufrag:");
    return sdp.substr(at, sdp.find('\r', at) - at);
  };
  // Must be read before the second offer, which replaces the current local description.
  auto before = ufrag(ours_.pc->current_local_description()->stringify());
  we_offer({.ice_restart = true});
  auto after = ufrag(ours_.pc->current_local_description()->stringify());
  // An ICE restart is signalled by new credentials; an unchanged fragment would mean an ordinary
  // renegotiation.
  EXPECT_NE(before, after);
  EXPECT_EQ(ours_.pc->signaling_state(), livekit_ffi::SignalingState::Stable);
  ASSERT_TRUE(ours_.events->wait_state(PeerConnectionState::Connected));
  // Sent on the channel opened before the restart, so its arrival proves that the channel survived
  // and data still flows.
  ASSERT_TRUE(reliable->send(bytes("after restart"), true));
  EXPECT_TRUE(chrome_->wait_event([](const json& e) {
    return e.value("event", "") == "message" && zorv_test::from_base64(e["data"]) == bytes("after restart");
  }));
}

}  // namespace
