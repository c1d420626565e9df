// The steps of the call's statistics on saved reports: our microphone, the round trip, a remote
// participant's sound, and why the own screen is held off H.265.
#include <gtest/gtest.h>

#include "saved_reports.h"
#include "session/call_stats.h"

namespace zorv_call::session {
namespace {

using stats_test::report;

// The two local candidates differ in protocol and type, so the udp and relay expected below can
// only come from following the nominated pair's localCandidateId to l2. Taking the first candidate
// in the report would give tcp and a connection that is not relayed.
TEST(CallStatsSteps, OurMicrophoneGivesItsCountersLossRoundTripAndConnection) {
  CallStats s;
  read_microphone_stats(report(R"([
    {"type":"candidate-pair","id":"p1","nominated":true,"currentRoundTripTime":0.2,"localCandidateId":"l2"},
    {"type":"local-candidate","id":"l1","protocol":"tcp","candidateType":"host"},
    {"type":"local-candidate","id":"l2","protocol":"udp","candidateType":"relay"},
    {"type":"codec","id":"c","mimeType":"audio/opus"},
    {"type":"outbound-rtp","id":"o","kind":"audio","codecId":"c","bytesSent":1234,"packetsSent":56},
    {"type":"remote-inbound-rtp","id":"r","kind":"audio","fractionLost":0.25,"packetsLost":-2,"roundTripTime":0.0125}
  ])"),
                        s);
  EXPECT_EQ(s.sent_bytes, 1234u);
  EXPECT_EQ(s.sent_packets, 56u);
  EXPECT_EQ(s.sent_codec, "opus");
  EXPECT_EQ(s.sent_loss, 0.25);
  // The loss count is signed and passes through as it stands. RTCP counts duplicates as received,
  // so the total can fall below zero; a participant's sound, tested further down, shows such a
  // count as 0 instead.
  EXPECT_EQ(s.sent_lost, -2);
  // The server's round trip wins over the pair's listed before it; 12.5 ms rounds up.
  EXPECT_EQ(s.rtt_ms, 13u);
  EXPECT_EQ(s.protocol, "udp");
  EXPECT_EQ(s.relayed, true);
}

// One report and the round trip it must give. The name becomes part of the test's name, where
// gtest takes letters, digits and underscores, so it is written without spaces or dots.
struct RoundTripCase {
  const char* name;
  const char* records;
  // In whole milliseconds; no value means the round trip must stay unknown, which is not the same
  // as 0.
  std::optional<uint32_t> rtt_ms;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Each case starts from fresh statistics, so a round trip can only come from the case's own
// records.
TEST_P(RoundTrip, OfTheMicrophone) {
  CallStats s;
  read_microphone_stats(report(GetParam().records), s);
  EXPECT_EQ(s.rtt_ms, GetParam().rtt_ms);
}

// The order under test: an audio receive report above 0 comes first, then the first nominated pair
// above 0. With four pairs, p0 is not nominated and p1 has 0, so p2 gives 0.03 s = 30 ms and p3
// does not count. The huge case is 1e15 ms, beyond what 32 bits hold; converting such a double to
// uint32_t without a clamp is undefined in C++.
INSTANTIATE_TEST_SUITE_P(
    CallStatsSteps, RoundTrip,
    ::testing::Values(
        RoundTripCase{"server_0_0123_s_gives_12",
                      R"([{"type":"remote-inbound-rtp","id":"r","kind":"audio","roundTripTime":0.0123}])", 12u},
        RoundTripCase{"server_0_keeps_the_pairs",
                      R"([{"type":"candidate-pair","id":"p","nominated":true,"currentRoundTripTime":0.04},
                          {"type":"remote-inbound-rtp","id":"r","kind":"audio","roundTripTime":0}])",
                      40u},
        RoundTripCase{"first_nominated_pair_with_one",
                      R"([{"type":"candidate-pair","id":"p0","nominated":false,"currentRoundTripTime":0.09},
                          {"type":"candidate-pair","id":"p1","nominated":true,"currentRoundTripTime":0},
                          {"type":"candidate-pair","id":"p2","nominated":true,"currentRoundTripTime":0.03},
                          {"type":"candidate-pair","id":"p3","nominated":true,"currentRoundTripTime":0.05}])",
                      30u},
        RoundTripCase{"video_reports_say_nothing",
                      R"([{"type":"remote-inbound-rtp","id":"r","kind":"video","roundTripTime":0.5}])", std::nullopt},
        RoundTripCase{"huge_is_clamped",
                      R"([{"type":"remote-inbound-rtp","id":"r","kind":"audio","roundTripTime":1e12}])", 4294967295u}),
    [](const auto& info) { return std::string(info.param.name); });

// The outbound record is video, so its 9 bytes must not pass for the microphone's. The pair is
// nominated but carries no round trip and names a candidate that the report lacks, so it adds
// nothing either.
TEST(CallStatsSteps, WithoutAMicrophoneReportEverySoundValueStaysUnknown) {
  CallStats s;
  read_microphone_stats(report(R"([{"type":"outbound-rtp","id":"o","kind":"video","bytesSent":9},
                                   {"type":"candidate-pair","id":"p","nominated":true,"localCandidateId":"x"}])"),
                        s);
  // On an optional, EXPECT_FALSE checks that no value is set. A known 0, or a known false for
  // relayed, would fail here.
  EXPECT_FALSE(s.sent_bytes);
  EXPECT_FALSE(s.sent_codec);
  EXPECT_FALSE(s.sent_loss);
  EXPECT_FALSE(s.rtt_ms);
  EXPECT_FALSE(s.protocol);  // no local candidate to find
  EXPECT_FALSE(s.relayed);
}

// The same report is read twice: into empty statistics it writes 0.021 s as 21 ms, but over a
// value already there it changes nothing. That way a video's report cannot replace a round trip
// found earlier.
TEST(CallStatsSteps, OurVideosGiveTheRoundTripOnlyWhenNoneIsKnown) {
  const auto video = report(R"([{"type":"candidate-pair","id":"p","nominated":true,"currentRoundTripTime":0.021}])");
  CallStats s;
  read_round_trip(video, s);
  EXPECT_EQ(s.rtt_ms, 21u);
  s.rtt_ms = 7;
  read_round_trip(video, s);
  EXPECT_EQ(s.rtt_ms, 7u);
}

// The video record stands first with 999 bytes, so taking the first inbound record without
// checking its kind would fail. A jitter of 0.0025 s is 2.5 ms and must give 3; rounding halves to
// even would give 2.
TEST(CallStatsSteps, AParticipantsSoundShowsNoNegativeLossAndRoundsItsJitter) {
  ParticipantAudioStats p;
  read_participant_audio(report(R"([
    {"type":"inbound-rtp","id":"v","kind":"video","bytesReceived":999},
    {"type":"inbound-rtp","id":"a","kind":"audio","bytesReceived":100,"packetsReceived":10,"packetsLost":-3,
     "jitter":0.0025,"totalSamplesReceived":48000,"concealedSamples":480}
  ])"),
                         p);
  EXPECT_EQ(p.bytes, 100u);
  EXPECT_EQ(p.packets_received, 10u);
  EXPECT_EQ(p.packets_lost, 0u);
  EXPECT_EQ(p.jitter_ms, 3u);  // 2.5 ms rounds away from zero
  EXPECT_EQ(p.samples, 48000u);
  EXPECT_EQ(p.concealed, 480u);

  // With no audio record the fields stay unset, so a missing stream can be told from one that has
  // received 0 bytes.
  ParticipantAudioStats none;
  read_participant_audio(report(R"([{"type":"inbound-rtp","id":"v","kind":"video"}])"), none);
  EXPECT_FALSE(none.bytes);
  EXPECT_FALSE(none.jitter_ms);
}

// The four arguments of hevc_hold in their order, then the hold expected. No value in held means
// that nothing keeps the share off H.265.
struct HoldCase {
  const char* name;
  std::optional<ShareFacts> share;
  // Three states: the encoder can, it cannot, or it is not known yet. The last must not be taken
  // for a no.
  std::optional<bool> possible;
  bool alone;
  std::vector<std::string> not_reading;
  std::optional<HevcHold> held;
};

class Hold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(Hold, Reason) {
  const auto& c = GetParam();
  EXPECT_EQ(hevc_hold(c.share, c.possible, c.alone, c.not_reading), c.held);
}

// A share that can be switched, does not go as H.265 now and has not stalled. With these facts
// fixed, the encoder, the company in the call and the readers decide the result.
const ShareFacts kH264{true, false, false};
using By = HevcHold::By;

// Several cases give more than one reason at once to fix which one wins. No share, one that cannot
// switch and one already going as H.265 are never held here, even with bob unable to read. After
// that a stall beats the encoder, the encoder beats being alone, and being alone comes before the
// readers. In encoder_cannot, for example, the user is alone and bob is listed, yet the answer is
// Encoder with an empty list; names come back only with Readers.
INSTANTIATE_TEST_SUITE_P(
    CallStatsSteps, Hold,
    ::testing::Values(
        HoldCase{"no_share", std::nullopt, true, false, {"bob"}, std::nullopt},
        HoldCase{"not_switchable", ShareFacts{false, false, false}, true, false, {"bob"}, std::nullopt},
        HoldCase{"goes_as_h265", ShareFacts{true, true, false}, true, false, {"bob"}, std::nullopt},
        HoldCase{"goes_as_h265_while_failing", ShareFacts{true, true, true}, true, false, {}, std::nullopt},
        HoldCase{"stalled_before_all", ShareFacts{true, false, true}, false, true, {"bob"}, HevcHold{By::Stalled, {}}},
        HoldCase{"encoder_cannot", kH264, false, true, {"bob"}, HevcHold{By::Encoder, {}}},
        HoldCase{"encoder_not_known_yet", kH264, std::nullopt, true, {}, HevcHold{By::Nobody, {}}},
        HoldCase{"nobody_else", kH264, true, true, {}, HevcHold{By::Nobody, {}}},
        HoldCase{"readers", kH264, true, false, {"carol"}, HevcHold{By::Readers, {"carol"}}},
        HoldCase{"everyone_reads", kH264, true, false, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv_call::session
