// The statistics watcher's lines on saved reports.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "saved_reports.h"
#include "watch_stats/stats_lines.h"

namespace zorv_call::watch_stats {
namespace {

using stats_test::report;

// One outbound-rtp layer at a moment: `n` seconds after the track began at `fps` pictures a second.
std::string layer(const char* rid, int width, int fps, int n, double bandwidth_seconds = 0) {
  // Every total grows evenly with n, so a second's growth is easy to work out: width * 10 bytes,
  // which for 320 is 25.6 kbit. The send delay is 0.002 s for each packet, hence 2.0 ms in every
  // line. Doubled braces are fmt's way to print a single one, and {0} fills both the id and the
  // rid.
  return fmt::format(
      R"({{"type":"outbound-rtp","id":"o{0}","kind":"video","rid":"{0}","ssrc":1,"codecId":"c","frameWidth":{1},
          "frameHeight":{2},"framesSent":{3},"bytesSent":{4},"packetsSent":{5},"totalPacketSendDelay":{6},
          "keyFramesEncoded":1,"nackCount":0,"pliCount":0,"firCount":0,"retransmittedPacketsSent":0,
          "targetBitrate":{7},"qualityLimitationReason":"{8}",
          "qualityLimitationDurations":{{"none":{9},"bandwidth":{10}}}}})",
      rid, width, width * 9 / 16, fps * n, width * 10 * n, width / 10 * n, 0.002 * (width / 10) * n, width * 1000,
      bandwidth_seconds > 0 ? "bandwidth" : "none", n - bandwidth_seconds, bandwidth_seconds);
}

// The three layers share one codec and one connection. The available bitrate ends in 999 to show
// that kilobits are cut, not rounded: 2500999 must print as 2500.
std::vector<StatsRecord> three_layers(int n) {
  return report(fmt::format(R"([{{"type":"codec","id":"c","mimeType":"video/VP8"}},{},{},{},
                                 {{"type":"candidate-pair","id":"p","nominated":true,"availableOutgoingBitrate":2500999}}])",
                            layer("q", 320, 7, n), layer("h", 640, 15, n), layer("f", 1280, 15, n)));
}

// Out lines of one tick, each layer against the record its key names.
std::vector<std::string> tick(std::map<std::string, PreviousStats>& records, int n) {
  // The whole report goes along with each record, because the codec and the available bitrate
  // stand in other records. Indexing the map creates empty previous totals for a layer seen for
  // the first time, and out_line then stores the new totals there for the next tick.
  auto r = three_layers(n);
  std::vector<std::string> lines;
  for (const auto& rec : r)
    if (rec.type == "outbound-rtp") lines.push_back(out_line("room", rec, r, available_kbps(r), records[out_key("TR_1", rec)]));
  return lines;
}

// The layers of one track have very different totals. With one shared set of previous totals, h
// would be measured against q and the growth would be wrong, so the key must keep them apart.
TEST(StatsLines, EachLayerOfASimulcastTrackIsComparedWithItself) {
  std::map<std::string, PreviousStats> records;
  // With nothing stored yet, growth is measured from zero and printed as if for one second: 7 * 10
  // = 70 pictures, and 32000 bytes make 256 kbit.
  auto first = tick(records, 10);  // the totals since the track began
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0],
            "room out 320x180 video/VP8 fps=70 kbps=256 target=320 available=2500 keys=1 nack=0 pli=0 fir=0 rtx=0 "
            "send_delay_ms=2.0 limited=None []");
  // One second on, only the growth counts: 7 pictures, and 3200 bytes are 25.6 kbit, cut to 25.
  // The key frame total is still 1, so keys falls to 0, while target is a current value and stays
  // at 320.
  auto second = tick(records, 11);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0],
            "room out 320x180 video/VP8 fps=7 kbps=25 target=320 available=2500 keys=0 nack=0 pli=0 fir=0 rtx=0 "
            "send_delay_ms=2.0 limited=None []");
  EXPECT_NE(second[1].find("640x360 video/VP8 fps=15 kbps=51 "), std::string::npos) << second[1];
  EXPECT_NE(second[2].find("1280x720 video/VP8 fps=15 kbps=102 "), std::string::npos) << second[2];
  // The second tick must find the records of the first; a key that changed between ticks would
  // leave more than three.
  EXPECT_EQ(records.size(), 3u);
  EXPECT_TRUE(records.contains("out:TR_1:q") && records.contains("out:TR_1:h") && records.contains("out:TR_1:f"));
}

// Without simulcast there may be no rid; the ssrc then tells the streams of a track apart.
TEST(StatsLines, ALayerWithoutRidIsKeptByItsSsrc) {
  auto r = report(R"([{"type":"outbound-rtp","id":"o","kind":"video","ssrc":4242}])");
  EXPECT_EQ(out_key("TR_x", r[0]), "out:TR_x:4242");
}

// Each duration shows one rule: none grew by 0.2 s but is left out, bandwidth grew from 1.0 to
// 1.8, cpu stood still, and other has no earlier value, so it counts from 0.
TEST(StatsLines, OnlyLimitationsThatGrewAreListedAndNoneNever) {
  PreviousStats previous;
  previous.limited = {{"none", 3.0}, {"bandwidth", 1.0}, {"cpu", 0.5}};
  auto r = report(R"([{"type":"outbound-rtp","id":"o","kind":"video","qualityLimitationReason":"bandwidth",
                       "qualityLimitationDurations":{"none":3.2,"bandwidth":1.8,"cpu":0.5,"other":0.25}}])");
  // The report has no candidate pair, so the available bitrate is unknown and prints as -1, not as
  // 0.
  const auto line = out_line("r", r[0], r, available_kbps(r), previous);
  EXPECT_TRUE(line.ends_with(" available=-1 keys=0 nack=0 pli=0 fir=0 rtx=0 send_delay_ms=0.0 limited=Bandwidth "
                             "[bandwidth=0.80s other=0.25s]"))
      << line;
  // The new totals replace the old ones, so the next line would measure from 1.8.
  EXPECT_EQ(previous.limited.at("bandwidth"), 1.8);
}

// The first line is made only to store its totals, and its text is dropped. The second report is
// lower, 20 pictures after 500, as when a stream starts over; the growth must be 0, not -480 or a
// wrapped unsigned number.
TEST(StatsLines, ACounterThatWentBackGrewByNothing) {
  PreviousStats previous;
  auto before = report(R"([{"type":"inbound-rtp","id":"i","kind":"video","framesDecoded":500,"bytesReceived":90000}])");
  (void)in_line("r", "bob", before[0], before, previous);
  auto after = report(R"([{"type":"inbound-rtp","id":"i","kind":"video","framesDecoded":20,"bytesReceived":1000}])");
  const auto line = in_line("r", "bob", after[0], after, previous);
  EXPECT_NE(line.find(" decoded=0 dropped=0 kbps=0 "), std::string::npos) << line;
}

// Averages divide the growth of a sum by the growth of its count: 1.5 s over 30 emitted frames is
// a 50 ms buffer, 0.06 s over 30 decoded is 2.0 ms, and a qpSum of 900 over 30 is 30.0. The same
// report a second time makes each divisor 0, which must print 0 and not nan. lost stays at -1
// because this line prints the total, not its growth.
TEST(StatsLines, TheInLineAveragesOnlyOverWhatGrew) {
  PreviousStats previous;
  auto first = report(R"([
    {"type":"codec","id":"c","mimeType":"video/VP8"},
    {"type":"inbound-rtp","id":"i","kind":"video","codecId":"c","frameWidth":1280,"frameHeight":720,
     "decoderImplementation":"libvpx","framesDecoded":30,"framesDropped":1,"bytesReceived":125000,"keyFramesDecoded":1,
     "nackCount":2,"freezeCount":1,"totalFreezesDuration":0.25,"jitterBufferDelay":1.5,"jitterBufferEmittedCount":30,
     "packetsLost":-1,"retransmittedPacketsReceived":3,"rtxSsrc":77,"totalDecodeTime":0.06,"totalProcessingDelay":0.3,
     "jitterBufferTargetDelay":1.2,"qpSum":900}])");
  EXPECT_EQ(in_line("r", "bob", first[1], first, previous),
            "r in bob 1280x720 video/VP8 libvpx decoded=30 dropped=1 kbps=1000 keys=1 nack=2 freezes=1 freeze_ms=250 "
            "buffer_ms=50 lost=-1 rtx=3 rtx_ssrc=77 decode_ms=2.0 processing_ms=10.0 target_ms=40 qp=30.0");
  // Nothing decoded or emitted since: the averages are 0.
  EXPECT_EQ(in_line("r", "bob", first[1], first, previous),
            "r in bob 1280x720 video/VP8 libvpx decoded=0 dropped=0 kbps=0 keys=0 nack=0 freezes=0 freeze_ms=0 "
            "buffer_ms=0 lost=-1 rtx=0 rtx_ssrc=77 decode_ms=0.0 processing_ms=0.0 target_ms=0 qp=0.0");
}

// At 48 kHz, 240000 samples are five seconds, the span one voice line covers.
TEST(StatsLines, TheVoiceLineCoversFiveSecondsAndItsLossMayGoBack) {
  PreviousStats previous;
  // Everything but the loss follows from the sample count, so the ratios are the same in both
  // reports: a hundredth concealed, a fiftieth inserted, 40 ms of buffer and 960 samples to a
  // packet.
  auto at = [](int lost, int samples) {
    return report(fmt::format(R"([{{"type":"codec","id":"a","mimeType":"audio/opus"}},
      {{"type":"inbound-rtp","id":"i","kind":"audio","codecId":"a","bytesReceived":{0},"audioLevel":0.12345,
        "totalSamplesReceived":{1},"concealedSamples":{2},"concealmentEvents":2,"insertedSamplesForDeceleration":{3},
        "removedSamplesForAcceleration":0,"jitterBufferDelay":{4},"jitterBufferEmittedCount":{1},"packetsReceived":{5},
        "packetsLost":{6},"fecPacketsReceived":1}}])",
                              samples / 8, samples, samples / 100, samples / 50, samples * 0.04, samples / 960, lost));
  };
  // 30000 bytes are 240 kbit, divided by five seconds to 48 kbps; 240000 / 960 gives the 250
  // packets.
  auto first = at(5, 240000);
  EXPECT_EQ(voice_line("r", "bob", first[1], first, previous),
            "r voice bob audio/opus kbps=48 level=0.123 concealed=1.0% events=2 slower=2.0% faster=0.0% buffer_ms=40 "
            "lost=5 of 250 fec=1");
  // The samples double, so the growth is again 250 packets, while the loss total falls from 5 to
  // 3. The line shows -2: this loss is signed, unlike the counters held at 0 when they go back.
  auto second = at(3, 480000);
  const auto line = voice_line("r", "bob", second[1], second, previous);
  EXPECT_NE(line.find(" lost=-2 of 250 "), std::string::npos) << line;
}

// The record names a codec that the report does not hold. The empty name keeps its place, hence
// the two spaces after 0x0, and the missing sizes read as 0.
TEST(StatsLines, AReportWithoutTheCodecPrintsAnEmptyCodec) {
  PreviousStats previous;
  auto r = report(R"([{"type":"inbound-rtp","id":"i","kind":"video","codecId":"gone","decoderImplementation":"x"}])");
  EXPECT_TRUE(in_line("r", "bob", r[0], r, previous).starts_with("r in bob 0x0  x decoded=0"));
}

}  // namespace
}  // namespace zorv_call::watch_stats
