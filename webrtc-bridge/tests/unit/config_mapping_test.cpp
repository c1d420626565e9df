// The engine's configuration and option records as the library receives them.
#include <gtest/gtest.h>

#include "livekit_ffi/config_mapping.h"
#include "livekit_ffi/factory_seams.h"

namespace {

using namespace livekit_ffi;
using RTCConfiguration = webrtc::PeerConnectionInterface::RTCConfiguration;

// One server has a single URL and the other has two that share credentials, so the mapping must
// keep URLs grouped: two servers come out, not three.
TEST(ConfigMapping, IceServersAndPolicies) {
  RtcConfiguration config;
  config.ice_servers = {{{"stun:stun.example.org"}, "", ""},
                        {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:443"}, "user", "secret"}};
  // The record carries plain integers: 1 must come out as GATHER_CONTINUALLY here, and 1 as kRelay
  // for the transport type below.
  config.continual_gathering_policy = 1;
  config.ice_transport_type = 1;
  config.enable_sctp_snap = true;
  RTCConfiguration out = to_rtc_configuration(config);
  // The size check is an ASSERT because the lines after it index both entries and would read out
  // of bounds if one were absent.
  ASSERT_EQ(out.servers.size(), 2u);
  EXPECT_EQ(out.servers[0].urls, std::vector<std::string>{"stun:stun.example.org"});
  EXPECT_EQ(out.servers[1].urls.size(), 2u);
  EXPECT_EQ(out.servers[1].username, "user");
  EXPECT_EQ(out.servers[1].password, "secret");
  EXPECT_EQ(out.continual_gathering_policy, webrtc::PeerConnectionInterface::GATHER_CONTINUALLY);
  EXPECT_EQ(out.type, webrtc::PeerConnectionInterface::kRelay);
}

TEST(ConfigMapping, TransportTypesAndDefaultsElsewhere) {
  // A default-constructed library configuration is the reference, so these checks follow the
  // library if its defaults change.
  const RTCConfiguration defaults;
  // The transport type keeps its number across the boundary: 2 in the record must still be 2 when
  // the library's enum is cast back. A renumbering on either side would fail here.
  for (int type = 0; type <= 3; ++type) {
    RtcConfiguration config{.ice_servers = {}, .continual_gathering_policy = 0, .ice_transport_type = type};
    RTCConfiguration out = to_rtc_configuration(config);
    EXPECT_EQ(static_cast<int>(out.type), type);
    EXPECT_EQ(out.continual_gathering_policy, webrtc::PeerConnectionInterface::GATHER_ONCE);
    EXPECT_TRUE(out.servers.empty());
    // Nothing the record does not name moves off the library's default.
    EXPECT_EQ(out.bundle_policy, defaults.bundle_policy);
    EXPECT_EQ(out.rtcp_mux_policy, defaults.rtcp_mux_policy);
    EXPECT_EQ(out.sdp_semantics, defaults.sdp_semantics);
    EXPECT_TRUE(out.certificates.empty());
    // Except the smoothing queue before the sinks, which would freeze pictures after a jump.
    EXPECT_TRUE(defaults.prerenderer_smoothing());
    // The default is checked to be true just before this, so the false here can only come from the
    // mapping and not from the library.
    EXPECT_FALSE(out.prerenderer_smoothing());
  }
}

// Each row pairs a record with the library fields expected from it. The has_ flags decide whether
// an optional is filled, so a flagged max_retransmits of 0 gives 0, which forbids retransmission,
// while the unflagged 3 gives an empty optional, which sets no limit.
TEST(ConfigMapping, DataChannelInitTable) {
  struct Case {
    DataChannelInit init;
    bool ordered;
    absl::optional<int> max_retransmit_time;
    absl::optional<int> max_retransmits;
    absl::optional<webrtc::Priority> priority;
  } cases[] = {
      {{.ordered = true}, true, absl::nullopt, absl::nullopt, absl::nullopt},
      // The "_lossy" channel: unordered, no retransmits.
      {{.ordered = false, .has_max_retransmits = true, .max_retransmits = 0}, false, absl::nullopt, 0, absl::nullopt},
      // A value without its flag is ignored.
      {{.ordered = true, .max_retransmit_time = 500, .max_retransmits = 3}, true, absl::nullopt, absl::nullopt,
       absl::nullopt},
      {{.ordered = true, .has_max_retransmit_time = true, .max_retransmit_time = 500}, true, 500, absl::nullopt,
       absl::nullopt},
      {{.ordered = true, .has_priority = true, .priority = 2}, true, absl::nullopt, absl::nullopt,
       webrtc::Priority::kMedium},
      {{.ordered = true, .priority = 3}, true, absl::nullopt, absl::nullopt, absl::nullopt},
  };
  for (const auto& c : cases) {
    auto out = to_rtc_data_channel_init(c.init);
    // The library's reliable field stays false in every row, even for channels without a limit;
    // reliability is expressed by leaving both retransmit fields empty.
    EXPECT_FALSE(out.reliable);
    EXPECT_EQ(out.ordered, c.ordered);
    EXPECT_EQ(out.maxRetransmitTime, c.max_retransmit_time);
    EXPECT_EQ(out.maxRetransmits, c.max_retransmits);
    EXPECT_EQ(out.priority, c.priority);
  }
  // A negotiated channel is not announced in band, so both ends must use the same id; the 7 has to
  // arrive unchanged along with the flag.
  auto negotiated = to_rtc_data_channel_init({.protocol = "p", .negotiated = true, .id = 7});
  EXPECT_EQ(negotiated.protocol, "p");
  EXPECT_TRUE(negotiated.negotiated);
  EXPECT_EQ(negotiated.id, 7);
}

// Neighbouring fields get different values, such as 1 for video and 0 for audio, so that a swapped
// pair shows up. The flags are set opposite to the library's defaults, so a field that is not
// copied fails its check as well.
TEST(ConfigMapping, OfferAnswerOptionsCopyEveryField) {
  RtcOfferAnswerOptions o{.offer_to_receive_video = 1,
                          .offer_to_receive_audio = 0,
                          .voice_activity_detection = false,
                          .ice_restart = true,
                          .use_rtp_mux = false,
                          .raw_packetization_for_video = true,
                          .num_simulcast_layers = 3,
                          .use_obsolete_sctp_sdp = true};
  auto out = to_rtc_offer_answer_options(o);
  EXPECT_EQ(out.offer_to_receive_video, 1);
  EXPECT_EQ(out.offer_to_receive_audio, 0);
  EXPECT_FALSE(out.voice_activity_detection);
  EXPECT_TRUE(out.ice_restart);
  EXPECT_FALSE(out.use_rtp_mux);
  EXPECT_TRUE(out.raw_packetization_for_video);
  EXPECT_EQ(out.num_simulcast_layers, 3);
  EXPECT_TRUE(out.use_obsolete_sctp_sdp);
}

// The stream ids are given in reverse alphabetical order, so a mapping that sorted them or passed
// them through a set would fail. Direction 2 must become kRecvOnly.
TEST(ConfigMapping, TransceiverInitKeepsOrder) {
  RtpTransceiverInit init{.direction = 2, .stream_ids = {"b", "a"}};
  init.send_encodings.push_back({.rid = "f"});
  // Only the second encoding is inactive, which ties the active flag to its own rid and not just
  // to the list.
  init.send_encodings.push_back({.active = false, .rid = "h"});
  auto out = to_rtc_transceiver_init(init);
  EXPECT_EQ(out.direction, webrtc::RtpTransceiverDirection::kRecvOnly);
  EXPECT_EQ(out.stream_ids, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(out.send_encodings.size(), 2u);
  EXPECT_EQ(out.send_encodings[0].rid, "f");
  EXPECT_EQ(out.send_encodings[1].rid, "h");
  EXPECT_FALSE(out.send_encodings[1].active);
}

}  // namespace

namespace {

// The comparison is exact: another case or a trailing space, as in "off ", still selects the own
// controller.
TEST(FactorySeams, OnlyExactlyOffLeavesTheOwnControllerOut) {
  EXPECT_FALSE(livekit_ffi::wants_own_network_controller("off"));
  for (const char* other : {"OFF", "0", "", "on", "off "})
    EXPECT_TRUE(livekit_ffi::wants_own_network_controller(other)) << other;
  // With no value at all the own controller is used, so leaving it out takes an explicit choice.
  EXPECT_TRUE(livekit_ffi::wants_own_network_controller(std::nullopt));
}

}  // namespace
