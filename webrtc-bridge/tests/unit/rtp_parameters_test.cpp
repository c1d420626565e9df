// RTP parameter and capability records against the library's types, both ways.
#include <gtest/gtest.h>

#include "livekit_ffi/rtp_parameters.h"

namespace {

using namespace livekit_ffi;

// An optional of the library becomes a flag and a plain value in the record. An empty one gives
// false and zero, and on the way back the flag decides whether the optional is filled.
TEST(RtpParameters, CodecOptionalsCrossAsFlags) {
  webrtc::RtpCodecParameters codec;
  codec.name = "VP8";
  codec.kind = cricket::MEDIA_TYPE_VIDEO;
  codec.payload_type = 96;
  auto record = to_record(codec);
  // The record's MIME type is built from the codec's kind and name; the codec itself was given no
  // such string.
  EXPECT_EQ(record.mime_type, "video/VP8");
  EXPECT_FALSE(record.has_clock_rate);
  EXPECT_EQ(record.clock_rate, 0);
  EXPECT_FALSE(record.has_ptime);
  EXPECT_FALSE(record.has_max_ptime);
  // A clock rate of 0 with its flag unset must not come back as a real rate of 0.
  auto back = to_webrtc(record);
  EXPECT_FALSE(back.clock_rate.has_value());

  codec.clock_rate = 90000;
  codec.num_channels = 2;
  codec.ptime = 20;
  record = to_record(codec);
  EXPECT_TRUE(record.has_clock_rate);
  EXPECT_EQ(record.clock_rate, 90000);
  EXPECT_TRUE(record.has_num_channels);
  // The library's packet times never reach the engine, and the engine's are not written back.
  EXPECT_FALSE(record.has_ptime);
  // Flags and values are both set on the engine's side, so the empty results below cannot be due
  // to a missing flag.
  record.has_ptime = true;
  record.ptime = 40;
  record.has_max_ptime = true;
  record.max_ptime = 60;
  back = to_webrtc(record);
  EXPECT_FALSE(back.ptime.has_value());
  EXPECT_FALSE(back.max_ptime.has_value());
  // The rate survives the same conversion, which shows that the packet times alone are left out.
  EXPECT_EQ(back.clock_rate, 90000);
}

TEST(RtpParameters, ParameterMapOrderAndDuplicates) {
  webrtc::RtpCodecParameters codec;
  // Inserted as b, then a, but the library keeps parameters in a sorted map, so the record lists a
  // first.
  codec.parameters.emplace("b", "2");
  codec.parameters.emplace("a", "1");
  auto record = to_record(codec);
  ASSERT_EQ(record.parameters.size(), 2u);
  EXPECT_EQ(record.parameters[0], (StringKeyValue{"a", "1"}));
  EXPECT_EQ(record.parameters[1], (StringKeyValue{"b", "2"}));

  RtpCodecParameters engine;
  // The engine's list may repeat a key, the library's map cannot. The first value wins: three
  // entries shrink to two and "42e01f" stays.
  engine.parameters = {{"profile-level-id", "42e01f"}, {"profile-level-id", "640c1f"}, {"packetization-mode", "1"}};
  auto out = to_webrtc(engine);
  EXPECT_EQ(out.parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(out.parameters.size(), 2u);
}

TEST(RtpParameters, MimeTypeFromTheEngineIsIgnored) {
  // The MIME type given here contradicts the other two fields on purpose. Name and kind decide,
  // with kind 1 meaning video, so the result is "video/VP9" and the conversion back reports the
  // same.
  RtpCodecCapability cap{.mime_type = "audio/opus", .name = "VP9", .kind = 1};
  auto out = to_webrtc(cap);
  EXPECT_EQ(out.mime_type(), "video/VP9");
  EXPECT_EQ(to_record(out).mime_type, "video/VP9");
  // Codec parameters follow the same rule as capabilities.
  RtpCodecParameters params{.mime_type = "audio/opus", .name = "H264", .kind = 1};
  EXPECT_EQ(to_webrtc(params).mime_type(), "video/H264");
}

TEST(RtpParameters, EncodingTable) {
  // A default record has all its flags unset, so the library sees no limits at all instead of
  // limits of zero.
  RtpEncodingParameters plain;
  auto out = to_webrtc(plain);
  EXPECT_FALSE(out.scalability_mode.has_value());
  EXPECT_FALSE(out.ssrc.has_value());
  EXPECT_FALSE(out.max_bitrate_bps.has_value());

  // Each field gets a value that differs from its default, so a field that the conversion forgot
  // would show up below.
  RtpEncodingParameters full{.has_ssrc = true, .ssrc = 1234, .bitrate_priority = 2.0, .network_priority = 3,
                             .has_max_bitrate_bps = true, .max_bitrate_bps = 2'500'000,
                             .has_min_bitrate_bps = true, .min_bitrate_bps = 100'000,
                             .has_max_framerate = true, .max_framerate = 30.0,
                             .has_num_temporal_layers = true, .num_temporal_layers = 3,
                             .has_scale_resolution_down_by = true, .scale_resolution_down_by = 2.0,
                             .has_scalability_mode = true, .scalability_mode = "L1T3",
                             .active = false, .rid = "q", .adaptive_ptime = true};
  out = to_webrtc(full);
  EXPECT_EQ(out.ssrc, 1234u);
  EXPECT_EQ(out.bitrate_priority, 2.0);
  // The engine's number 3 stands for the library's highest priority, and the way back has to give
  // 3 again.
  EXPECT_EQ(out.network_priority, webrtc::Priority::kHigh);
  EXPECT_EQ(out.max_bitrate_bps, 2'500'000);
  EXPECT_EQ(out.min_bitrate_bps, 100'000);
  EXPECT_EQ(out.max_framerate, 30.0);
  EXPECT_EQ(out.num_temporal_layers, 3);
  EXPECT_EQ(out.scale_resolution_down_by, 2.0);
  EXPECT_EQ(out.scalability_mode, "L1T3");
  EXPECT_FALSE(out.active);
  EXPECT_EQ(out.rid, "q");
  EXPECT_TRUE(out.adaptive_ptime);

  auto back = to_record(out);
  EXPECT_TRUE(back.has_scalability_mode);
  EXPECT_EQ(back.scalability_mode, "L1T3");
  EXPECT_EQ(back.max_bitrate_bps, 2'500'000);
  EXPECT_EQ(back.network_priority, 3u);
  // For an encoding with nothing set, the record falls back to an empty string and zero, and
  // readers have to look at the flag first.
  auto empty_back = to_record(webrtc::RtpEncodingParameters{});
  EXPECT_FALSE(empty_back.has_scalability_mode);
  EXPECT_EQ(empty_back.scalability_mode, "");
  EXPECT_FALSE(empty_back.has_max_framerate);
  EXPECT_EQ(empty_back.max_framerate, 0.0);
}

TEST(RtpParameters, WholeParametersRoundTrip) {
  RtpParameters p;
  p.transaction_id = "t1";
  p.mid = "0";
  // The two feedback entries cover both forms, one without a message type and one with it.
  p.codecs.push_back({.name = "opus", .kind = 0, .payload_type = 111, .has_clock_rate = true, .clock_rate = 48000,
                      .has_num_channels = true, .num_channels = 2,
                      .rtcp_feedback = {{.feedback_type = 4}, {.feedback_type = 2, .has_message_type = true,
                                                               .message_type = 1}},
                      .parameters = {{"minptime", "10"}, {"useinbandfec", "1"}}});
  p.header_extensions.push_back({"urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1, false});
  p.header_extensions.push_back({"urn:ietf:params:rtp-hdrext:sdes:mid", 4, true});
  // The two encodings differ just in their rid, which is enough to notice if their order changed.
  p.encodings.push_back({.rid = "a"});
  p.encodings.push_back({.rid = "b"});
  p.rtcp = {.has_ssrc = true, .ssrc = 99, .cname = "cn", .reduced_size = true, .mux = true};
  p.has_degradation_preference = true;
  p.degradation_preference = 2;

  auto w = to_webrtc(p);
  EXPECT_EQ(w.transaction_id, "t1");
  EXPECT_EQ(w.mid, "0");
  ASSERT_EQ(w.codecs.size(), 1u);
  EXPECT_EQ(w.codecs[0].mime_type(), "audio/opus");
  ASSERT_EQ(w.codecs[0].rtcp_feedback.size(), 2u);
  // Feedback type 4 is the library's TRANSPORT_CC. It was given without a message type, so that
  // optional stays empty and does not turn into message type 0.
  EXPECT_EQ(w.codecs[0].rtcp_feedback[0].type, webrtc::RtcpFeedbackType::TRANSPORT_CC);
  EXPECT_FALSE(w.codecs[0].rtcp_feedback[0].message_type.has_value());
  EXPECT_EQ(w.codecs[0].rtcp_feedback[1].message_type, webrtc::RtcpFeedbackMessageType::PLI);
  ASSERT_EQ(w.header_extensions.size(), 2u);
  EXPECT_EQ(w.header_extensions[1].id, 4);
  EXPECT_TRUE(w.header_extensions[1].encrypt);
  EXPECT_EQ(w.encodings[1].rid, "b");
  EXPECT_EQ(w.rtcp.ssrc, 99u);
  EXPECT_TRUE(w.rtcp.reduced_size);
  // The number 2 maps to MAINTAIN_RESOLUTION and has to come back as 2 below.
  EXPECT_EQ(w.degradation_preference, webrtc::DegradationPreference::MAINTAIN_RESOLUTION);

  auto r = to_record(w);
  EXPECT_EQ(r.transaction_id, "t1");
  // Equal as a list because the input was already sorted by key; in another order the library's
  // map would have rearranged it.
  EXPECT_EQ(r.codecs[0].parameters, p.codecs[0].parameters);
  EXPECT_EQ(r.codecs[0].rtcp_feedback, p.codecs[0].rtcp_feedback);
  EXPECT_EQ(r.header_extensions[0].uri, p.header_extensions[0].uri);
  EXPECT_EQ(r.encodings[0].rid, "a");
  EXPECT_TRUE(r.rtcp.has_ssrc);
  EXPECT_TRUE(r.has_degradation_preference);
  EXPECT_EQ(r.degradation_preference, 2u);

  // Just the flags are cleared, while the values 2 and 99 stay in the record. Both optionals must
  // come out empty, since the flag outranks the value.
  p.has_degradation_preference = false;
  p.rtcp.has_ssrc = false;
  w = to_webrtc(p);
  EXPECT_FALSE(w.degradation_preference.has_value());
  EXPECT_FALSE(w.rtcp.ssrc.has_value());
}

// Capabilities are converted here from the library's type to the record, with one codec and two
// header extensions that differ in how much they state.
TEST(RtpParameters, CapabilitiesFromTheLibrary) {
  webrtc::RtpCapabilities caps;
  webrtc::RtpCodecCapability codec;
  codec.name = "H264";
  codec.kind = cricket::MEDIA_TYPE_VIDEO;
  codec.clock_rate = 90000;
  codec.preferred_payload_type = 102;
  codec.parameters = {{"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}};
  codec.rtcp_feedback.emplace_back(webrtc::RtcpFeedbackType::NACK, webrtc::RtcpFeedbackMessageType::PLI);
  caps.codecs.push_back(codec);
  caps.header_extensions.emplace_back("urn:3gpp:video-orientation", 7, webrtc::RtpTransceiverDirection::kSendOnly);
  // Built from a URI alone, so it has no preferred id, and the record shows a false flag and 0 for
  // it.
  caps.header_extensions.emplace_back("urn:x");
  auto r = to_record(caps);
  ASSERT_EQ(r.codecs.size(), 1u);
  EXPECT_EQ(r.codecs[0].mime_type, "video/H264");
  EXPECT_TRUE(r.codecs[0].has_preferred_payload_type);
  EXPECT_EQ(r.codecs[0].preferred_payload_type, 102);
  EXPECT_FALSE(r.codecs[0].has_num_channels);
  // The map puts "level-asymmetry-allowed" before "packetization-mode", whatever order they were
  // written in.
  EXPECT_EQ(r.codecs[0].parameters[0].key, "level-asymmetry-allowed");
  // NACK is 2 and PLI is 1 in the record's numbering, with the flag between them saying that a
  // message type is present.
  EXPECT_EQ(r.codecs[0].rtcp_feedback[0], (RtcpFeedback{2, true, 1}));
  ASSERT_EQ(r.header_extensions.size(), 2u);
  EXPECT_TRUE(r.header_extensions[0].has_preferred_id);
  EXPECT_EQ(r.header_extensions[0].preferred_id, 7);
  // Direction 1 is the library's send-only.
  EXPECT_EQ(r.header_extensions[0].direction, 1u);
  EXPECT_FALSE(r.header_extensions[1].has_preferred_id);
  EXPECT_EQ(r.header_extensions[1].preferred_id, 0);
  EXPECT_TRUE(r.fec.empty());
  // Filled after the first conversion, so both the empty and the filled list are covered. RED
  // comes out as 0 and FLEXFEC as 2, in the order given.
  caps.fec = {webrtc::FecMechanism::RED, webrtc::FecMechanism::FLEXFEC};
  EXPECT_EQ(to_record(caps).fec, (std::vector<uint32_t>{0, 2}));
}

}  // namespace
