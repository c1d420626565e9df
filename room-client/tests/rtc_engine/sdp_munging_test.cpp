/*
 * Checks the SDP rewriters and the start bitrate calculation on fixed strings and numbers, without
 * a peer connection. Each rewriter takes a whole description and returns a new one, so comparing
 * full outputs also pins down what must stay as it was: other sections, other codecs and the line
 * ends.
 */
#include <gtest/gtest.h>

#include "rtc_engine/sdp_munging.h"

namespace livekit::rtc_engine {
namespace {

using namespace std::chrono_literals;

TEST(SdpMungingTest, RecvonlyOnlyInRtpSections) {
  // The inactive lines before the first m= line and in the data channel section stay. The last one
  // is matched despite the spaces around it, and its replacement drops them.
  const std::string sdp =
      "v=0\r\na=inactive\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=inactive\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=inactive\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n  a=inactive \r\n";
  EXPECT_EQ(munge_recvonly(sdp),
            "v=0\r\na=inactive\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=inactive\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n");
}

TEST(SdpMungingTest, LineEndsAreKept) {
  // A last line without an end gets one, in the style the text already uses.
  EXPECT_EQ(munge_recvonly("v=0\nm=audio 9 RTP/AVP 0\na=inactive"), "v=0\nm=audio 9 RTP/AVP 0\na=recvonly\n");
  EXPECT_EQ(munge_recvonly("v=0\r\nm=x\r\n"), "v=0\r\nm=x\r\n");
}

TEST(SdpMungingTest, OpusStereoOncePerFormatLine) {
  // Format 111 gains stereo=1, 63 keeps its explicit stereo=0, and 0 is not Opus.
  const std::string sdp =
      "m=audio 9 RTP/SAVPF 111 63 0\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:63 opus/48000/2\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=fmtp:63 stereo=0\r\na=fmtp:0 x=1\r\n";
  EXPECT_EQ(munge_opus_stereo(sdp),
            "m=audio 9 RTP/SAVPF 111 63 0\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:63 opus/48000/2\r\n"
            "a=rtpmap:0 PCMU/8000\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\na=fmtp:63 stereo=0\r\na=fmtp:0 x=1\r\n");
  EXPECT_EQ(munge_opus_stereo("m=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n"), "m=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n");
}

TEST(SdpMungingTest, StartBitrateReplacedAppendedOrAdded) {
  // One format per case: 96 has no fmtp line and gets one right after its rtpmap, 98 has its value
  // 5 replaced in place, 100 gets the parameter appended, and 102 (rtx) is left alone.
  const std::string sdp =
      "m=video 9 RTP/SAVPF 96 98 100 102\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:98 VP9/90000\r\n"
      "a=rtpmap:100 H264/90000\r\na=rtpmap:102 rtx/90000\r\n"
      "a=fmtp:98 profile-id=0;x-google-start-bitrate=5;max-fr=30\r\na=fmtp:100 level-asymmetry-allowed=1\r\n"
      "a=fmtp:102 apt=96\r\n";
  EXPECT_EQ(munge_start_bitrate(sdp, 825),
            "m=video 9 RTP/SAVPF 96 98 100 102\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=825\r\n"
            "a=rtpmap:98 VP9/90000\r\na=rtpmap:100 H264/90000\r\na=rtpmap:102 rtx/90000\r\n"
            "a=fmtp:98 profile-id=0;x-google-start-bitrate=825;max-fr=30\r\n"
            "a=fmtp:100 level-asymmetry-allowed=1;x-google-start-bitrate=825\r\na=fmtp:102 apt=96\r\n");
  EXPECT_TRUE(has_video_codec(sdp));
  EXPECT_FALSE(has_video_codec("a=rtpmap:111 opus/48000/2"));
}

TEST(SdpMungingTest, StartBitrateValues) {
  struct Case {
    uint64_t bps;
    std::optional<std::chrono::nanoseconds> setup;
    bool uncapped;
    std::optional<uint32_t> start;
  };
  // Uncapped, 2500 kbps gives 90 %, which is 2250. Capped, it gives 1000 with a setup time of 1 s
  // or none, 825 after 2 s and 300 after 10 s. A target of 300 kbps gives its 90 %, 270, even
  // though that is below 300; one bit per second less gives no value at all.
  for (const auto& c : std::vector<Case>{
           {2'500'000, 2s, false, 825},
           {2'500'000, 1s, false, 1000},
           {2'500'000, std::nullopt, false, 1000},
           {2'500'000, 2s, true, 2250},
           {2'500'000, 10s, false, 300},
           {300'000, 2s, false, 270},
           {300'000, std::nullopt, false, 270},
           {299'999, std::nullopt, false, std::nullopt},
       }) {
    EXPECT_EQ(start_bitrate_kbps(c.bps, c.setup, c.uncapped), c.start) << c.bps;
  }
}

}  // namespace
}  // namespace livekit::rtc_engine
