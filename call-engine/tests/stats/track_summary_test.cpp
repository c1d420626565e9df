// The summary of one video track's statistics, on saved reports.
#include <gtest/gtest.h>

#include "saved_reports.h"
#include "session/track_summary.h"

namespace zorv_call::session {
namespace {

using stats_test::report;

// Three layers of a simulcast camera, the largest inactive, with their codec, media source,
// the server's receive reports and the connection's candidate pairs.
const char* kThreeLayers = R"([
  {"type":"codec","id":"c1","mimeType":"video/VP8"},
  {"type":"media-source","id":"m1","kind":"video","width":1280,"height":720,"framesPerSecond":29.6},
  {"type":"outbound-rtp","id":"q","kind":"video","rid":"q","codecId":"c1","mediaSourceId":"m1","active":true,
   "frameWidth":320,"frameHeight":180,"framesPerSecond":15,"framesSent":100,"bytesSent":1000,"packetsSent":10,
   "targetBitrate":100000,"keyFramesEncoded":1,"nackCount":1,"pliCount":1,"firCount":0,"retransmittedPacketsSent":2,
   "qualityLimitationReason":"bandwidth","qualityLimitationDurations":{"none":1.5,"bandwidth":0.5},
   "framesEncoded":100,"totalEncodeTime":0.5,"encoderImplementation":"libvpx"},
  {"type":"outbound-rtp","id":"h","kind":"video","rid":"h","codecId":"c1","mediaSourceId":"m1","active":true,
   "frameWidth":640,"frameHeight":360,"framesPerSecond":15,"framesSent":90,"bytesSent":3000,"packetsSent":30,
   "targetBitrate":400000,"keyFramesEncoded":2,"nackCount":2,"pliCount":1,"firCount":1,"retransmittedPacketsSent":3,
   "qualityLimitationReason":"cpu","qualityLimitationDurations":{"none":1.0,"cpu":1.0},
   "framesEncoded":90,"totalEncodeTime":0.9,"encoderImplementation":"libvpx"},
  {"type":"outbound-rtp","id":"f","kind":"video","rid":"f","codecId":"c1","mediaSourceId":"m1","active":false,
   "frameWidth":1280,"frameHeight":720,"framesPerSecond":0,"framesSent":5,"bytesSent":9000,"packetsSent":60,
   "targetBitrate":0,"keyFramesEncoded":1,"nackCount":0,"pliCount":0,"firCount":0,"retransmittedPacketsSent":0,
   "framesEncoded":0,"totalEncodeTime":0},
  {"type":"remote-inbound-rtp","id":"rq","kind":"video","localId":"q","packetsLost":-3},
  {"type":"remote-inbound-rtp","id":"rh","kind":"video","localId":"h","packetsLost":4},
  {"type":"remote-inbound-rtp","id":"ra","kind":"audio","localId":"a","packetsLost":50},
  {"type":"candidate-pair","id":"p0","nominated":false,"availableOutgoingBitrate":9000000},
  {"type":"candidate-pair","id":"p1","nominated":true,"availableOutgoingBitrate":0},
  {"type":"candidate-pair","id":"p2","nominated":true,"availableOutgoingBitrate":2500000}
])";

// The summary mixes two views. What describes one picture, such as size, codec, encode time,
// limitation and frames, comes from the best layer, while traffic is summed over all layers, the
// inactive one included, since its bytes were sent too.
TEST(TrackSummary, ASentTrackShowsItsBestActiveLayerAndSumsAllLayers) {
  auto s = summarize_track_stats(report(kThreeLayers), std::nullopt, "camera");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->identity);
  EXPECT_EQ(s->source, "camera");
  // Active before large: the 640x360 layer is the best one.
  EXPECT_EQ(s->width, 640u);
  // Height comes from the same layer as width; the inactive 1280x720 layer must not win by its
  // size.
  EXPECT_EQ(s->height, 360u);
  EXPECT_EQ(s->codec, "VP8");
  EXPECT_EQ(s->implementation, "libvpx");
  EXPECT_EQ(s->limitation, "cpu");
  // 0.9 s over 90 encoded frames is 10 ms. The smallest layer would give 5 ms, so this also shows
  // which layer was read.
  EXPECT_DOUBLE_EQ(*s->encode_ms, 10.0);
  // Not a sum: the three layers together sent 195 frames, but each layer encodes the same pictures
  // again.
  EXPECT_EQ(s->counters.frames, 90u);
  // The durations also belong to the best layer alone, so the bandwidth time of the smallest one
  // does not appear.
  EXPECT_EQ(s->counters.limited_seconds, (std::map<std::string, double>{{"none", 1.0}, {"cpu", 1.0}}));
  // Sums over all three layers.
  EXPECT_EQ(s->bytes, 13000u);
  // The inactive layer has a target of 0, so it adds nothing: 100000 + 400000.
  EXPECT_DOUBLE_EQ(*s->target_bitrate, 500000);
  EXPECT_EQ(s->counters.packets, 100u);
  EXPECT_EQ(s->counters.key_frames, 4u);
  EXPECT_EQ(s->counters.nacks, 3u);
  EXPECT_EQ(s->counters.plis, 2u);
  EXPECT_EQ(s->counters.firs, 1u);
  EXPECT_EQ(s->counters.retransmitted, 5u);
  // Lost at the server: the video layers' reports only, a negative count as 0.
  EXPECT_EQ(s->counters.remote_lost, 4);
  // This counter is for packets lost on the way to us. It stays 0 for a sent track, whose losses
  // go to remote_lost.
  EXPECT_EQ(s->counters.packets_lost, 0);
  EXPECT_FALSE(s->counters.jitter_ms);
  // The media source: nine characters with the multiplication sign; 29.6 a second rounds to 30.
  EXPECT_EQ(s->capture_size, "1280\u00D7720");
  EXPECT_EQ(s->captured_framerate, 30u);
  // The first nominated pair with a rate above 0.
  EXPECT_EQ(s->estimate, 2500000.0);
  // Nothing in this report yields these values, so they stay unknown. For hardware that matters:
  // unset is not the same as a known software encoder.
  EXPECT_FALSE(s->buffer_ms);
  EXPECT_FALSE(s->hevc_held);
  EXPECT_FALSE(s->target_framerate);
  EXPECT_FALSE(s->counters.hardware);
}

// One set of records and what the summary must read from it. In the optional fields, no value
// means unknown and must not be confused with 0; several cases differ in just that.
struct LayerCase {
  const char* name;
  // Written without the array's brackets, which the test adds.
  const char* layers;  // outbound-rtp records after the codec and media-source records
  uint32_t width, height;
  std::optional<std::string> capture_size;
  std::optional<uint32_t> captured_framerate;
  std::optional<int64_t> remote_lost;
  std::optional<double> encode_ms;
  std::string limitation = "none";  // also when the layer gives no reason: it is not limited then
};

class Layers : public ::testing::TestWithParam<LayerCase> {};

// One body checks every field for every case, so a case about the choice of layer also shows that
// its other values did not change.
TEST_P(Layers, ChooseAndRead) {
  const auto& c = GetParam();
  auto s = summarize_track_stats(report(std::string("[") + c.layers + "]"), std::nullopt, "camera");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, c.width);
  EXPECT_EQ(s->height, c.height);
  EXPECT_EQ(s->capture_size, c.capture_size);
  EXPECT_EQ(s->captured_framerate, c.captured_framerate);
  EXPECT_EQ(s->counters.remote_lost, c.remote_lost);
  EXPECT_EQ(s->encode_ms, c.encode_ms);
  EXPECT_EQ(s->limitation, c.limitation);
}

// In the first case both layers have the same size, so only the media source tells which was
// taken: 320x180 belongs to the later one. Its source gives no rate, which reads as 0, while a
// source that is not found leaves the rate unknown. A rate of -4 is raised to 0, and 0.02 s over 4
// frames is 5 ms. In the case with the inactive layer, the report for that layer still counts; its
// -2 becomes a known 0, where the cases without a receive report expect no value.
INSTANTIATE_TEST_SUITE_P(
    TrackSummary, Layers,
    ::testing::Values(
        LayerCase{"the later of two equal layers wins",
                  R"({"type":"media-source","id":"m1","width":640,"height":360},
                     {"type":"media-source","id":"m2","width":320,"height":180},
                     {"type":"outbound-rtp","id":"a","kind":"video","active":true,"frameWidth":640,"frameHeight":360,"mediaSourceId":"m1"},
                     {"type":"outbound-rtp","id":"b","kind":"video","active":true,"frameWidth":640,"frameHeight":360,"mediaSourceId":"m2"})",
                  640, 360, "320\u00D7180", 0u, std::nullopt, std::nullopt},
        LayerCase{"every member missing reads as 0",
                  R"({"type":"outbound-rtp","id":"a","kind":"video"})", 0, 0, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt},
        LayerCase{"a media source of width 0 has no size but its rate",
                  R"({"type":"media-source","id":"m","width":0,"height":0,"framesPerSecond":-4},
                     {"type":"outbound-rtp","id":"a","kind":"video","mediaSourceId":"m","framesEncoded":4,"totalEncodeTime":0.02})",
                  0, 0, std::nullopt, 0u, std::nullopt, 5.0},
        LayerCase{"a media source the layer does not name is not its",
                  R"({"type":"media-source","id":"m","width":640,"height":360},
                     {"type":"outbound-rtp","id":"a","kind":"video","mediaSourceId":"other","active":true,"frameWidth":2})",
                  2, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        LayerCase{"an inactive larger layer loses to an active one, whatever the order",
                  R"({"type":"outbound-rtp","id":"f","kind":"video","active":false,"frameWidth":1280,"frameHeight":720},
                     {"type":"outbound-rtp","id":"q","kind":"video","active":true,"frameWidth":320,"frameHeight":180},
                     {"type":"remote-inbound-rtp","id":"r","kind":"video","localId":"f","packetsLost":-2})",
                  320, 180, std::nullopt, std::nullopt, 0, std::nullopt},
        LayerCase{"a reason in capitals reads in lower case",
                  R"({"type":"outbound-rtp","id":"a","kind":"video","qualityLimitationReason":"Bandwidth"})", 0, 0,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, "bandwidth"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // The names are plain sentences, but gtest takes only letters, digits and underscores. Each
      // other character becomes an underscore, so two names must differ in more than punctuation.
      // The cast is needed because isalnum is undefined for a negative char.
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Two other inbound streams surround the right one: audio before it, which must be passed over,
// and a second video after it, which must not be added.
TEST(TrackSummary, AReceivedTrackShowsItsStream) {
  auto s = summarize_track_stats(report(R"([
    {"type":"codec","id":"c","mimeType":"video/H265/extra"},
    {"type":"inbound-rtp","id":"i1","kind":"audio","bytesReceived":77},
    {"type":"inbound-rtp","id":"i2","kind":"video","codecId":"c","frameWidth":1280,"frameHeight":720,
     "framesPerSecond":24.5,"bytesReceived":5000,"packetsReceived":40,"packetsLost":-3,"jitter":0.0025,
     "framesDecoded":100,"framesDropped":2,"keyFramesDecoded":3,"nackCount":4,"pliCount":5,"firCount":6,
     "freezeCount":1,"totalFreezesDuration":0.75,"retransmittedPacketsReceived":7,"jitterBufferDelay":2.0,
     "jitterBufferEmittedCount":100,"decoderImplementation":"libvpx","powerEfficientDecoder":true},
    {"type":"inbound-rtp","id":"i3","kind":"video","bytesReceived":1}
  ])"),
                                 "bob", "camera");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->identity, "bob");
  // Only the part between the first and second slash is the name.
  EXPECT_EQ(s->codec, "H265");
  EXPECT_EQ(s->implementation, "libvpx");
  EXPECT_EQ(s->width, 1280u);
  // The stream's own rate keeps its fraction, unlike the capture rate of a sent track, which is
  // rounded.
  EXPECT_DOUBLE_EQ(s->framerate, 24.5);
  EXPECT_EQ(s->bytes, 5000u);  // the first video stream only
  // 2.0 s of delay over 100 emitted frames is 0.02 s, or 20 ms.
  EXPECT_DOUBLE_EQ(*s->buffer_ms, 20.0);
  // These six describe sending, so a received track leaves them unset instead of showing 0.
  EXPECT_FALSE(s->target_bitrate);
  EXPECT_FALSE(s->limitation);
  EXPECT_FALSE(s->encode_ms);
  EXPECT_FALSE(s->capture_size);
  EXPECT_FALSE(s->estimate);
  EXPECT_FALSE(s->captured_framerate);
  const auto& c = s->counters;
  EXPECT_EQ(c.packets, 40u);
  EXPECT_EQ(c.packets_lost, -3);  // signed here, unlike a participant's sound
  // Jitter keeps its fraction here; a participant's sound rounds the same 0.0025 s to 3 ms.
  EXPECT_DOUBLE_EQ(*c.jitter_ms, 2.5);
  EXPECT_FALSE(c.remote_lost);
  EXPECT_EQ(c.frames, 100u);
  EXPECT_EQ(c.frames_dropped, 2u);
  EXPECT_EQ(c.key_frames, 3u);
  EXPECT_EQ(c.nacks, 4u);
  EXPECT_EQ(c.plis, 5u);
  EXPECT_EQ(c.firs, 6u);
  EXPECT_EQ(c.freezes, 1u);
  EXPECT_DOUBLE_EQ(c.freeze_seconds, 0.75);
  EXPECT_EQ(c.retransmitted, 7u);
  // This total and the count after it are the raw numbers behind the 20 ms average above.
  EXPECT_DOUBLE_EQ(c.buffer_seconds, 2.0);
  EXPECT_EQ(c.buffer_emitted, 100u);
  EXPECT_TRUE(c.limited_seconds.empty());
  // Taken from powerEfficientDecoder, the report's sign of a hardware decoder.
  EXPECT_EQ(c.hardware, true);
}

// The stream has a delay but no emitted count, so an average would divide by 0; the buffer time
// stays unknown instead. The rest of the summary is still made, since one video record is enough
// for it.
TEST(TrackSummary, NoBufferTimeWithoutEmittedFramesAndNoSummaryWithoutVideo) {
  auto s = summarize_track_stats(report(R"([{"type":"inbound-rtp","id":"i","kind":"video","jitterBufferDelay":1.0}])"),
                                 "bob", "camera");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->buffer_ms);
  EXPECT_FALSE(s->codec);  // no codec record
  // Both directions are present, but as audio, so there is nothing to summarize even with an
  // identity given. An empty report ends the same way.
  EXPECT_FALSE(summarize_track_stats(report(R"([{"type":"inbound-rtp","id":"i","kind":"audio"},
                                               {"type":"outbound-rtp","id":"o","kind":"audio"}])"),
                                     "bob", "microphone"));
  EXPECT_FALSE(summarize_track_stats({}, std::nullopt, "camera"));
}

// The name is what follows the slash, with its case kept. A type without a slash gives no name,
// just like an id the report does not hold, so callers cannot tell the two apart.
TEST(TrackSummary, CodecNamesComeFromTheMimeType) {
  auto records = report(R"([{"type":"codec","id":"a","mimeType":"audio/opus"},{"type":"codec","id":"b","mimeType":"opus"},
                            {"type":"codec","id":"c","mimeType":"video/H265"}])");
  EXPECT_EQ(codec_name(records, "a"), "opus");
  EXPECT_EQ(codec_name(records, "b"), std::nullopt);
  EXPECT_EQ(codec_name(records, "c"), "H265");
  EXPECT_EQ(codec_name(records, "missing"), std::nullopt);
}

}  // namespace
}  // namespace zorv_call::session
